#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/atomic_file.hpp"
#include "launcher/config.hpp"
#include "launcher/text.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using orvo::DEFAULT_SERVER_URL;
using testsupport::TempDataDir;

namespace {

// Sorted because directory_iterator promises no order. Dot-named entries are listed too, so a
// leftover temporary makes an exact comparison fail.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// nested_arrays(2) gives "[[]]": well-formed JSON at any depth, which the reader still treats as
// unusable at the depths of 200 and 100000 used below.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// ---- text rules -------------------------------------------------------------------------

TEST(Text, StrictUtf8) {
    // The rejected cases break different rules: C0 AF would decode to 2F, which fits in one byte;
    // ED A0 80 to D800; F4 90 80 80 to 110000, one past the last code point. E4 B8 starts a
    // three-byte sequence but lacks its third byte.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"中文 ü \xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE4\xB8", false},          // cut short
        {"a\xFF", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(orvo::is_valid_utf8(text), valid) << text;
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    // The escaped bytes include U+0085, U+00A0, U+2028 and U+3000, so trimming has to match whole
    // multi-byte characters. A blank inside the text stays, as in "x y", and a stray FF byte is
    // kept as text.
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n\v\fx y\n", "x y"},
        {"\xC2\x85\xC2\xA0"
         "1.4.2"
         "\xE3\x80\x80\xE2\x80\xA8\xE2\x80\xAF",
         "1.4.2"},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x81\x9F"
         "a",
         "a"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // zero-width space is not white space
        {"  \xE3\x80\x80 ", ""},
        {" \xFF ", "\xFF"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(orvo::trim_unicode_space(text), trimmed);
}

// ---- writing orvo.json --------------------------------------------------------------------

TEST(SaveServerUrl, KeepsOtherMembersSortedIndentedWithoutFinalLineBreak) {
    TempDataDir dir;
    dir.write("orvo.json",
              R"({"zeta": [1, {"b": true, "a": null}], "token": "tök-\u00e9", "server_url": 5,)"
              R"( "Alpha": {}, "empty": [], "n": 1.5, "esc": "a\"b\\c\n"})");
    EXPECT_EQ(orvo::save_server_url(" \thttps://例え.example/base// \n"),
              orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(*dir.read("orvo.json"),
              "{\n"
              "  \"Alpha\": {},\n"
              "  \"empty\": [],\n"
              "  \"esc\": \"a\\\"b\\\\c\\n\",\n"
              "  \"n\": 1.5,\n"
              "  \"server_url\": \"https://例え.example/base\",\n"
              "  \"token\": \"tök-é\",\n"
              "  \"zeta\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": null,\n"
              "      \"b\": true\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"orvo.json"});  // no temporary left
}

TEST(SaveServerUrl, StartsFromAnEmptyObjectWhenTheFileHoldsNoObject) {
    // All of these end in the same file holding server_url alone. Valid JSON that is not an object
    // counts like broken JSON, the token of the cut-off object is not carried over, and 100000
    // levels must not exhaust the stack.
    const std::optional<std::string> contents[] = {
        std::nullopt,  // no file
        std::string("{\"token\": \"lost\""),
        std::string("null"),
        std::string("[{\"token\": \"t\"}]"),
        std::string("42"),
        std::string("\"text\""),
        std::string("true"),
        std::string(""),
        "{\"token\": " + nested_arrays(100000) + "}",
    };
    for (const auto& content : contents) {
        TempDataDir dir;
        if (content) dir.write("orvo.json", *content);
        EXPECT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
        EXPECT_EQ(*dir.read("orvo.json"), "{\n  \"server_url\": \"https://a.example\"\n}")
            << content.value_or("<none>").substr(0, 40);
    }
}

TEST(SaveServerUrl, CreatesTheMissingDataFolder) {
    TempDataDir dir;
    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "a" / "b").c_str(), 1);
    EXPECT_EQ(orvo::save_server_url("http://127.0.0.1:8080"), orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(*dir.read("a/b/orvo.json"), "{\n  \"server_url\": \"http://127.0.0.1:8080\"\n}");
}

TEST(SaveServerUrl, BlanksAndSlashesAloneAreNothingToSave) {
    // Blanks and slashes have to be stripped repeatedly: "/ /" loses its last slash, then the
    // blank, then the first slash. With nothing left, the save returns before it creates the data
    // folder.
    for (const char* typed : {"", "   ", "/", " /// ", "\xE3\x80\x80//\t", " / / ", "/ /"}) {
        TempDataDir dir;
        ::setenv("NESTARI_ORVO_DIR", (dir.path() / "never").c_str(), 1);
        EXPECT_EQ(orvo::save_server_url(typed), orvo::SaveOutcome{orvo::NothingToSave{}}) << typed;
        EXPECT_FALSE(fs::exists(dir.path() / "never")) << typed;
    }
}

TEST(SaveServerUrl, SlashesAndBlanksInterleavedAtTheEndAreAllRemoved) {
    TempDataDir dir;
    EXPECT_EQ(orvo::save_server_url(" https://vendor.example/ / "), orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(*dir.read("orvo.json"), "{\n  \"server_url\": \"https://vendor.example\"\n}");
}

TEST(SaveServerUrl, FailuresNameTheStepAndTheOsReason) {
    TempDataDir dir;
    // FF occurs in no valid UTF-8 text. Such a file stops the save and stays in place, whereas
    // valid text that is merely broken JSON is backed up and replaced.
    const std::string damaged = "{\"token\": \"t\xFF\"}";

    dir.write("orvo.json/inner", "x");
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Failed to read config: Is a directory"}});

    fs::remove_all(dir.path() / "orvo.json");
    dir.write("orvo.json", damaged);
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Failed to read config: invalid UTF-8"}});
    EXPECT_EQ(*dir.read("orvo.json"), damaged);

    // A regular file in the place of a parent folder gives ENOTDIR even for root, whom missing
    // permissions would not stop.
    dir.write("plain-file", "x");
    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "plain-file" / "data").c_str(), 1);
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Create dir failed: Not a directory"}});
}

// ---- reading orvo.json --------------------------------------------------------------------

struct ReadCase {
    // No value means no file at all. The address and has_url are separate expectations because "/"
    // counts as a stored address, yet loading it falls back to the default.
    std::optional<std::string> file;
    std::string url;
    bool has_url;
    bool has_token;
};

TEST(ConfigReaders, AnythingUnusableReadsAsAbsent) {
    const std::string def(DEFAULT_SERVER_URL);
    // One bad byte spoils the whole file: with FF in server_url, the valid token beside it is not
    // reported either. Members of the wrong type and blank text, U+00A0 and U+3000 included, count
    // as absent.
    const ReadCase cases[] = {
        {std::nullopt, def, false, false},
        {R"({"server_url": "https://a.example///"})", "https://a.example", true, false},
        // Slashes go before blanks, so a slash followed by a blank stays.
        {R"({"server_url": "https://a.example/ "})", "https://a.example/", true, false},
        {R"({"server_url": "  https://b.example  ", "token": "abc"})", "https://b.example", true,
         true},
        {R"({"server_url": "/"})", def, true, false},
        {R"({"server_url": " \t "})", def, false, false},
        {R"({"server_url": 5, "token": 7})", def, false, false},
        {R"({"server_url": null, "token": null})", def, false, false},
        {"{\"token\": \" \xC2\xA0\xE3\x80\x80\"}", def, false, false},
        {"{\"server_url\": \"https://c.example\xFF\", \"token\": \"t\"}", def, false, false},
        {R"([{"server_url": "https://a.example", "token": "t"}])", def, false, false},
        {R"({"server_url": "https://a.example", "token": "t")", def, false, false},
        {"{\"token\": \"t\", \"deep\": " + nested_arrays(100000) + "}", def, false, false},
    };
    for (const auto& c : cases) {
        TempDataDir dir;
        if (c.file) dir.write("orvo.json", *c.file);
        const std::string label = c.file.value_or("<no file>").substr(0, 60);
        EXPECT_EQ(orvo::load_server_url(), c.url) << label;
        EXPECT_EQ(orvo::has_server_url(), c.has_url) << label;
        EXPECT_EQ(orvo::has_token(), c.has_token) << label;
    }
}

TEST(ConfigReaders, OrvoJsonAsAFolderReadsAsAbsent) {
    TempDataDir dir;
    dir.write("orvo.json/inner", "x");
    EXPECT_EQ(orvo::load_server_url(), DEFAULT_SERVER_URL);
    EXPECT_FALSE(orvo::has_server_url());
    EXPECT_FALSE(orvo::has_token());
}

// ---- current-version marker ---------------------------------------------------------------

TEST(CurrentVersion, MarkerIsTrimmedAndBlankMeansNone) {
    // A marker with an invalid byte is dropped whole, and blank content gives nullopt rather than
    // an empty string.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"1.4.2\n", "1.4.2"},
        {"\r\n \xE3\x80\x80"
         "2.0.0-beta \t",
         "2.0.0-beta"},
        {"  \n\t", std::nullopt},
        {"", std::nullopt},
        {"1.0\xFF", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        TempDataDir dir;
        if (content) dir.write("orvo-cli-current", *content);
        EXPECT_EQ(orvo::read_current_version(), expected) << content.value_or("<none>");
    }
}

TEST(CurrentVersion, WriteCreatesTheFolderAndReplacesTheWholeMarker) {
    TempDataDir dir;
    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "data").c_str(), 1);
    ASSERT_TRUE(orvo::write_current_version("10.20.30-long"));
    ASSERT_TRUE(orvo::write_current_version("2.0.1"));
    EXPECT_EQ(*dir.read("data/orvo-cli-current"), "2.0.1");
    EXPECT_EQ(orvo::read_current_version(), "2.0.1");
    EXPECT_EQ(entries_of(dir.path() / "data"), std::vector<std::string>{"orvo-cli-current"});

    dir.write("blocker", "x");
    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "blocker" / "data").c_str(), 1);
    auto blocked = orvo::write_current_version("3.0.0");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory");
}

// ---- atomic replacement -------------------------------------------------------------------

TEST(WriteFileAtomically, FailureLeavesNoTemporaryAndTheTargetAsItWas) {
    TempDataDir dir;
    dir.write("target/keep", "kept");  // a non-empty folder cannot be replaced by a file
    // Renaming a file over a folder fails with EISDIR, the error expected below; the exact listing
    // then shows that no temporary stayed beside the target.
    auto written = orvo::write_file_atomically(dir.path() / "target", "new bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(*dir.read("target/keep"), "kept");

    auto missing_folder = orvo::write_file_atomically(dir.path() / "absent" / "f", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "No such file or directory");
}

TEST(WriteFileAtomically, ReplacementKeepsTheOldFilesPermissions) {
    TempDataDir dir;
    const fs::path file = dir.path() / "orvo.json";
    dir.write("orvo.json", "{\"token\": \"secret\"}");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(orvo::write_file_atomically(file, "{}"));
    // perms::all limits the comparison to the nine read, write and execute bits.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(*dir.read("orvo.json"), "{}");
}

}  // namespace
