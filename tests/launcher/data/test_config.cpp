/*
 * Runs the launcher's config, marker and atomic-write functions against real files and checks
 * bytes, file names and permission bits. The config and marker functions take no path: they work
 * in the folder that TempDataDir sets up or that NESTARI_ORVO_DIR names, so the order in a test is
 * folder first, then planted files, then the call. That folder, the environment variable and the
 * umask are state of the whole process, which is why tests that depend on a mode set the umask
 * first. Later tests fork real processes, because cleaning up temporaries depends on whether the
 * process id in a file name is still in use.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "launcher/data/config.hpp"
#include "launcher/data/config_backups.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/disk/atomic_file.hpp"
#include "launcher/support/text.hpp"
#include "tests/support/scoped_umask.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using orvo::DEFAULT_SERVER_URL;
using testsupport::TempDataDir;

namespace {

// Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
// Dot files are listed too, which lets a leftover temporary show up; subfolders are not entered.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A depth of 3 gives "[[[]]]". The result is valid JSON at any depth, so a reader that refuses it
// does so for its nesting alone.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// symlink_status does not follow a link, so this gives the mode of the entry itself. The mask
// keeps the set-id and sticky bits, so a stray one would also fail a comparison.
fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

constexpr fs::perms OWNER_RW = fs::perms::owner_read | fs::perms::owner_write;

using testsupport::ScopedUmask;

// A process id that belonged to a real child and now belongs to no process.
pid_t reaped_child_pid() {
    // The child leaves through _exit, which skips exit handlers and stdio flushing; a plain exit
    // could print the test output buffered before the fork a second time.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // An ended child stays a zombie that still holds its pid until it is waited for, so a check
    // for a live process would find it before this wait.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Looks at the suffix alone, so it finds leftovers of any target file and any writer.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    auto names = entries_of(folder);
    std::erase_if(names, [](const std::string& name) { return !name.ends_with(".tmp"); });
    return names;
}

// ---- text rules -------------------------------------------------------------------------

TEST(Text, StrictUtf8) {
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
    // Several literals are split in two because a hex escape takes every hex digit after it:
    // joined, "\xA0" and "1.4.2" would begin with the single escape \xA01. The last case shows
    // that an invalid byte ends the trimming and stays in the result.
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
    // The outer blanks go first, then both slashes they hid, while the slash before "base" stays.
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
    // nullopt means that no file is written, which differs from the empty string, an existing file
    // of zero bytes. The last content is valid JSON of about 200,000 bytes, well below the 1 MiB
    // read limit, so its depth is the reason it counts as no object.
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
        // A new folder for each content keeps the backup made for one case from affecting the
        // next.
        TempDataDir dir;
        if (content) dir.write("orvo.json", *content);
        EXPECT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
        EXPECT_EQ(*dir.read("orvo.json"), "{\n  \"server_url\": \"https://a.example\"\n}")
            << content.value_or("<none>").substr(0, 40);
    }
}

TEST(SaveServerUrl, CreatesTheMissingDataFolderAndTheFileOwnerOnly) {
    // Under this umask a default folder would get mode 0755 and a default file 0644, so the
    // owner-only modes below must be asked for by the code itself.
    ScopedUmask umask(022);
    TempDataDir dir;
    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "a" / "b").c_str(), 1);
    // Two levels are missing here, so the save has to create both, and both are checked: a private
    // inner folder under an open outer one would fail.
    EXPECT_EQ(orvo::save_server_url("http://127.0.0.1:8080"), orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(*dir.read("a/b/orvo.json"), "{\n  \"server_url\": \"http://127.0.0.1:8080\"\n}");
    EXPECT_EQ(mode_of(dir.path() / "a"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "orvo.json"), OWNER_RW);

    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "c").c_str(), 1);
    // Writing the marker creates its folder by the same rule. A marker that did not exist before
    // starts owner-only, although it holds no token.
    ASSERT_TRUE(orvo::write_current_version("1.0.0"));
    EXPECT_EQ(mode_of(dir.path() / "c"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(dir.path() / "c" / "orvo-cli-current"), OWNER_RW);
}

// orvo.json holds the token: it is written owner-only whatever was there; the marker keeps the
// bits the user gave it.
TEST(SaveServerUrl, TheFolderKeepsItsPermissionsAndOrvoJsonIsOwnerOnly) {
    // With group and others masked off, a newly created file can't be readable by them unless its
    // mode is set on purpose. The marker ending with its old 0644 therefore shows that the bits
    // were carried over.
    ScopedUmask umask(077);
    TempDataDir dir;
    const auto folder_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    const auto file_mode = OWNER_RW | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(dir.path(), folder_mode);
    dir.write("orvo.json", "{}");
    fs::permissions(dir.path() / "orvo.json", file_mode);
    dir.write("orvo-cli-current", "1.0.0");
    fs::permissions(dir.path() / "orvo-cli-current", file_mode);
    EXPECT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    ASSERT_TRUE(orvo::write_current_version("1.0.1"));
    EXPECT_EQ(mode_of(dir.path()), folder_mode);
    EXPECT_EQ(mode_of(dir.path() / "orvo.json"), OWNER_RW);
    EXPECT_EQ(mode_of(dir.path() / "orvo-cli-current"), file_mode);
}

// A link at orvo.json is read through only to a file of the user's own; another user's file
// (or root's) is neither read nor kept in a backup. Saving replaces the link with a file of
// its own, owner-only, and leaves the target as it was.
TEST(SaveServerUrl, ALinkIsReadOnlyToTheUsersOwnFileAndIsReplaced) {
    ScopedUmask umask(022);
    TempDataDir outside;
    const auto wide = OWNER_RW | fs::perms::group_read | fs::perms::others_read;
    const std::string mine = R"({"server_url": "https://mine.example", "token": "t"})";
    outside.write("mine.json", mine);
    fs::permissions(outside.path() / "mine.json", wide);
    // Not JSON: were it read, its bytes would go into a backup.
    fs::path others = "/etc/passwd";
    // For root, /etc/passwd would be a file of the user's own. A file given to another id takes
    // its place, which works because root may change owners.
    if (::geteuid() == 0) {
        outside.write("others", "root:x:0:0:root:/root:/bin/sh\n");
        others = outside.path() / "others";
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        fs::permissions(others, wide);
    }
    // TempDataDir reads by a path relative to its folder, so an outside path is rewritten: seen
    // from /tmp/x, /etc/passwd becomes ../../etc/passwd.
    const std::string others_bytes = *outside.read(others.lexically_relative(outside.path()));
    struct Case {
        fs::path target;
        bool read;
    };
    for (const auto& [target, read] :
         {Case{outside.path() / "mine.json", true}, Case{others, false}}) {
        SCOPED_TRACE(target.string());
        TempDataDir dir;
        fs::create_symlink(target, dir.path() / "orvo.json");
        EXPECT_EQ(orvo::has_token(), read);
        EXPECT_EQ(orvo::load_server_url(), read ? "https://mine.example" : DEFAULT_SERVER_URL);
        EXPECT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
        // symlink_status is needed here, as following a link that was still there would also
        // report a regular file.
        EXPECT_EQ(fs::symlink_status(dir.path() / "orvo.json").type(), fs::file_type::regular);
        EXPECT_EQ(mode_of(dir.path() / "orvo.json"), OWNER_RW);
        // The token read through the link must now be in the new file. For the other user's file
        // there was none to carry over, so the answer stays false.
        EXPECT_EQ(orvo::has_token(), read);
        EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"orvo.json"});
        // Guards against a mode change that went through the link. For /etc/passwd it also relies
        // on the system's own file having mode 0644.
        EXPECT_EQ(mode_of(target), wide);
    }
    EXPECT_EQ(*outside.read("mine.json"), mine);
    EXPECT_EQ(*outside.read(others.lexically_relative(outside.path())), others_bytes);
}

// Whatever the reader cannot take is replaced, as the saved address needs an object, but its
// bytes stay beside it, owner-only whatever the umask: they may hold the device's token.
TEST(SaveServerUrl, UnreadableContentIsKeptInABackupBeforeItIsReplaced) {
    // A umask of 0 removes no bits, so an owner-only backup can't be a side effect of the
    // environment.
    ScopedUmask umask(0);
    // One kind of refusal per case: a trailing comma, a comment, a number beyond the range of a
    // double, nesting 200 deep, a second document after the first, and valid JSON that is an array
    // instead of an object.
    const std::string cases[] = {
        R"({"token": "t1", "server_url": "https://old.example",})",
        "{\"token\": \"t2\" /* paired */}",
        R"({"token": "t3", "n": 1e400})",
        "{\"token\": \"t4\", \"deep\": " + nested_arrays(200) + "}",
        R"({"token": "t5"} {"token": "t6"})",
        R"(["token", "t7"])",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content.substr(0, 60));
        TempDataDir dir;
        dir.write("orvo.json", content);
        // The damaged file is readable by the group, so a backup that copied its mode would fail
        // the check below.
        fs::permissions(dir.path() / "orvo.json", OWNER_RW | fs::perms::group_read);
        // This takes the plain backup name, so the new backup has to move on to ".bak.1" and leave
        // these bytes alone.
        dir.write("orvo.json.bak", "an older backup");
        EXPECT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
        EXPECT_EQ(*dir.read("orvo.json"), "{\n  \"server_url\": \"https://a.example\"\n}");
        EXPECT_EQ(*dir.read("orvo.json.bak"), "an older backup");
        EXPECT_EQ(*dir.read("orvo.json.bak.1"), content);
        EXPECT_EQ(mode_of(dir.path() / "orvo.json.bak.1"), OWNER_RW);
        EXPECT_EQ(entries_of(dir.path()),
                  (std::vector<std::string>{"orvo.json", "orvo.json.bak", "orvo.json.bak.1"}));
    }
}

// Returns contents, not names, so a test can state what survived without knowing the numbers.
// is_regular_file follows links, and a dangling link or a folder under a backup name is left out.
std::vector<std::string> backups_of(const TempDataDir& dir) {
    std::vector<std::string> kept;
    for (const auto& name : entries_of(dir.path()))
        if (name.starts_with("orvo.json.bak") && fs::is_regular_file(dir.path() / name))
            kept.push_back(*dir.read(name));
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Takes its argument by value, so a braced list can be passed and sorted in place to match the
// order of backups_of.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// A file damaged again, even emptied, must not cost the backup of an earlier rescue, and a new
// backup neither follows nor replaces what already holds its name.
TEST(SaveServerUrl, ALaterRescueNeverDestroysAnEarlierOne) {
    TempDataDir dir;
    const fs::path outside = dir.path() / "outside";
    // The link's target does not exist. Opening the name for writing without exclusive creation
    // would follow the link and create a file there.
    fs::create_directory_symlink(outside, dir.path() / "orvo.json.bak.1");
    dir.write("orvo.json.bak.2/inner", "not a backup");
    // Six saves, three backups: the empty and the blank content hold nothing, and the last repeats
    // the first, which is already kept.
    const std::string saves[] = {
        R"({"token": "first",})", "", R"({"token": "second" // paired)", "{,", " \n",
        R"({"token": "first",})",
    };
    for (const auto& content : saves) {
        dir.write("orvo.json", content);
        ASSERT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    }
    // Blank bytes hold nothing to keep, and bytes already kept need no second copy.
    EXPECT_EQ(backups_of(dir), sorted({saves[0], saves[2], saves[3]}));
    // Numbering goes past the highest number in use, even where a link or a folder holds it: with
    // 1 and 2 taken the first rescue gets 3, although plain "orvo.json.bak" is free.
    EXPECT_EQ(dir.read("orvo.json.bak.3"), saves[0]);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "orvo.json.bak.1"));
    // Nothing was created through the dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_EQ(*dir.read("orvo.json.bak.2/inner"), "not a backup");
}

// The newest few stay whatever they hold; an older one goes only when each token in it is in a
// newer one that stays, and one whose tokens cannot be told for sure stays.
TEST(SaveServerUrl, BackupsAreBoundedWithoutLosingAToken) {
    TempDataDir dir;
    std::vector<std::string> saves = {
        R"({"token": "A",})",                      // 0: covered by 3
        R"({"token": "B" /* x */})",               // 1: B is nowhere newer
        "{,",                                      // 2: no token
        R"({"server_url": "u", "token": "A" x})",  // 3: A is nowhere newer
        R"({"tok\u0065n": "C",})",                 // 4: a token in a form not read here
        R"({"note": "token", "token": "D"} x)",    // 5: a mention that is not a key
    };
    // These take indexes 6 to 11 and hold no token. The trailing comma makes them unreadable, so
    // each save has something to back up.
    for (int i = 0; i < 6; ++i) saves.push_back("{\"n\": " + std::to_string(i) + ",}");
    for (const auto& content : saves) {
        dir.write("orvo.json", content);
        ASSERT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    }
    // The expected list below is worked out for five. If the constant changes, this stops the test
    // before it gives a misleading comparison.
    ASSERT_EQ(orvo::KEEP_BACKUPS, 5u);
    // Indexes 7 to 11 are the newest five. Of the older ones, 0 goes because 3 also holds A, and 2
    // and 6 go because they hold no token; 1, 3, 4 and 5 stay, which makes nine.
    EXPECT_EQ(backups_of(dir), sorted({saves[1], saves[3], saves[4], saves[5], saves[7], saves[8],
                                       saves[9], saves[10], saves[11]}));
}

TEST(SaveServerUrl, NoBackupOfAnObjectAndNoReplacementWithoutTheBackup) {
    TempDataDir dir;
    dir.write("orvo.json", R"({"token": "t"})");
    EXPECT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    // A readable object is updated in place with its members kept, so nothing is lost that a
    // backup would need to hold.
    EXPECT_FALSE(fs::exists(dir.path() / "orvo.json.bak"));

    const std::string damaged = R"({"token": "t",})";
    dir.write("orvo.json", damaged);
    // As numbering continues from the highest number, this name leaves no next one, and the free
    // lower names are not used instead.
    dir.write("orvo.json.bak.999999999", "the last name a backup may take");
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Failed to back up config: no free backup name"}});
    // The backup comes before the replacement, so a failed backup leaves the damaged bytes as the
    // one copy, untouched.
    EXPECT_EQ(*dir.read("orvo.json"), damaged);
}

// A FIFO would block the window at start-up, a huge file would fill memory: neither is read.
TEST(SaveServerUrl, OnlyRegularFilesOfAtMostOneMibAreRead) {
    // The make function plants the entry that must be refused, and save_error is the whole message
    // the save has to return for it.
    struct Case {
        const char* name;
        std::function<void(const TempDataDir&)> make;
        std::string save_error;
    };
    const std::string object = R"({"server_url": "https://big.example", "token": "t"})";
    const Case cases[] = {
        {"fifo", [](const TempDataDir& d) { ::mkfifo((d.path() / "orvo.json").c_str(), 0600); },
         "Failed to read config: not a regular file"},
        {"too large",
         [&](const TempDataDir& d) {
             // Spaces after the object are valid JSON, so the size is the sole reason to refuse
             // this file. If it were read, the readers would return its address and token.
             d.write("orvo.json", object + std::string(orvo::MAX_READ_BYTES, ' '));
         },
         "Failed to read config: file is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataDir dir;
        c.make(dir);
        const auto before = fs::status(dir.path() / "orvo.json");
        // A read stuck on a FIFO can't be cancelled from its own thread, so the calls run in
        // another one while this thread watches the clock.
        auto results = std::async(std::launch::async, [] {
            return std::tuple(orvo::load_server_url(), orvo::has_server_url(), orvo::has_token(),
                              orvo::save_server_url("https://a.example"));
        });
        auto limit = std::chrono::seconds(20);
        // Four calls run in turn and each could block on its own, so a single release may not be
        // enough. Ten rounds leave room for repeated blocking within one call.
        for (int round = 0; round < 10 && results.wait_for(limit) != std::future_status::ready;
             ++round) {
            // Release a read stuck on the FIFO, so the test fails instead of hanging.
            ADD_FAILURE() << "a read blocked";
            ::close(::open((dir.path() / "orvo.json").c_str(), O_WRONLY | O_NONBLOCK));
            // The first wait is long to allow for a slow machine; once a read is known to block,
            // short waits are enough.
            limit = std::chrono::seconds(2);
        }
        EXPECT_EQ(results.get(), std::tuple(std::string(DEFAULT_SERVER_URL), false, false,
                                            orvo::SaveOutcome{orvo::SaveFailed{c.save_error}}));
        // A refused entry must stay what it was: the FIFO is still a FIFO, with no new file in its
        // place.
        EXPECT_EQ(fs::status(dir.path() / "orvo.json").type(), before.type());
        EXPECT_FALSE(fs::exists(dir.path() / "orvo.json.bak"));
    }

    TempDataDir dir;
    // Padded to exactly MAX_READ_BYTES, the largest size still accepted, so the limit itself is
    // included.
    dir.write("orvo.json", object + std::string(orvo::MAX_READ_BYTES - object.size(), ' '));
    EXPECT_EQ(orvo::load_server_url(), "https://big.example");
    EXPECT_TRUE(orvo::has_token());
}

TEST(SaveServerUrl, BlanksAndSlashesAloneAreNothingToSave) {
    for (const char* typed : {"", "   ", "/", " /// ", "\xE3\x80\x80//\t", " / / ", "/ /"}) {
        TempDataDir dir;
        ::setenv("NESTARI_ORVO_DIR", (dir.path() / "never").c_str(), 1);
        // The check comes before any disk work, so the missing folder is not created for an
        // address that is blank after trimming.
        EXPECT_EQ(orvo::save_server_url(typed), orvo::SaveOutcome{orvo::NothingToSave{}}) << typed;
        EXPECT_FALSE(fs::exists(dir.path() / "never")) << typed;
    }
}

TEST(SaveServerUrl, SlashesAndBlanksInterleavedAtTheEndAreAllRemoved) {
    TempDataDir dir;
    EXPECT_EQ(orvo::save_server_url(" https://vendor.example/ / "),
              orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(*dir.read("orvo.json"), "{\n  \"server_url\": \"https://vendor.example\"\n}");
}

TEST(SaveServerUrl, FailuresNameTheStepAndTheOsReason) {
    TempDataDir dir;
    // Invalid UTF-8 is handled differently from broken JSON: the save fails and the file stays,
    // with no backup and no replacement.
    const std::string damaged = "{\"token\": \"t\xFF\"}";

    // Writing a file below orvo.json turns that name into a folder, so it is removed as a tree
    // before the next step can use it as a file.
    dir.write("orvo.json/inner", "x");
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Failed to read config: Is a directory"}});

    fs::remove_all(dir.path() / "orvo.json");
    dir.write("orvo.json", damaged);
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Failed to read config: invalid UTF-8"}});
    EXPECT_EQ(*dir.read("orvo.json"), damaged);

    // A regular file in the middle of the path makes creating the folder fail, which gives the
    // third step its own message.
    dir.write("plain-file", "x");
    ::setenv("NESTARI_ORVO_DIR", (dir.path() / "plain-file" / "data").c_str(), 1);
    EXPECT_EQ(orvo::save_server_url("https://a.example"),
              orvo::SaveOutcome{orvo::SaveFailed{"Create dir failed: Not a directory"}});
}

// ---- reading orvo.json --------------------------------------------------------------------

struct ReadCase {
    std::optional<std::string> file;
    std::string url;
    // Can be true while url is the default: has_server_url looks for text that is not blank, and
    // load_server_url also needs something left once the slashes are gone.
    bool has_url;
    bool has_token;
};

TEST(ConfigReaders, AnythingUnusableReadsAsAbsent) {
    const std::string def(DEFAULT_SERVER_URL);
    // The value "/" shows that difference: it is not blank, so has_url is true, but without its
    // slash nothing remains and the default is returned. An invalid byte in server_url also hides
    // a good token, since the whole file is refused.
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
    // The readers treat as absent the same folder for which a save reports "Is a directory".
    EXPECT_EQ(orvo::load_server_url(), DEFAULT_SERVER_URL);
    EXPECT_FALSE(orvo::has_server_url());
    EXPECT_FALSE(orvo::has_token());
}

// ---- current-version marker ---------------------------------------------------------------

TEST(CurrentVersion, MarkerIsTrimmedAndBlankMeansNone) {
    // The first optional is the file, with nullopt for no file, and the second is the result.
    // Invalid UTF-8 gives the same answer as a blank marker.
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
    // The marker's error is the system's reason alone, without the step name that a failed save
    // puts in front.
    EXPECT_EQ(blocked.error(), "Not a directory");
}

// ---- atomic replacement -------------------------------------------------------------------

TEST(WriteFileAtomically, FailureLeavesNoTemporaryAndTheTargetAsItWas) {
    TempDataDir dir;
    dir.write("target/keep", "kept");  // a non-empty folder cannot be replaced by a file
    // The new bytes can't take the place of this folder, so the failure has to clean up whatever
    // was written beside it.
    auto written = orvo::write_file_atomically(dir.path() / "target", "new bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(*dir.read("target/keep"), "kept");

    // The parent folder is not created at this level; save_server_url and write_current_version do
    // that for their own files.
    auto missing_folder = orvo::write_file_atomically(dir.path() / "absent" / "f", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "No such file or directory");
}

// A process that lives until the object ends, then is killed and reaped.
class LiveChild {
  public:
    LiveChild() : pid_(::fork()) {
        if (pid_ == 0) {
            // pause returns after a handled signal, so the loop keeps the child here. It must not
            // leave the constructor, or it would run the rest of the test as a second process.
            for (;;) ::pause();
        }
    }
    ~LiveChild() {
        ::kill(pid_, SIGKILL);
        // Waiting after the kill reaps the child, so no zombie holds the pid after the object
        // ends.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

TEST(WriteFileAtomically, RemovesOnlyTheTemporariesOfWritersThatAreGone) {
    TempDataDir dir;
    LiveChild live;
    const std::string dead = std::to_string(reaped_child_pid());
    // Names with the target's name, a pid and a number are recognised as temporaries. The second
    // uses 4294967295, the largest unsigned 32-bit value, to show that the number is accepted up
    // to there.
    const std::vector<std::string> stale = {".orvo.json." + dead + "-0.tmp",
                                            ".orvo.json." + dead + "-4294967295.tmp"};
    // Past the first three, each name misses the pattern in one place: no number, a letter before
    // the pid, text after ".tmp", no leading dot, pid 0, which names no single process, and a pid
    // too large for 64 bits.
    const std::vector<std::string> kept = {
        ".orvo.json." + std::to_string(live.pid()) + "-0.tmp",    // its writer may be at work
        ".orvo.json." + std::to_string(::getpid()) + "-999.tmp",  // this process's own
        ".orvo-cli-current." + dead + "-0.tmp",                   // another file's
        ".orvo.json." + dead + ".tmp",
        ".orvo.json.x" + dead + "-0.tmp",
        ".orvo.json." + dead + "-0.tmp.part",
        "orvo.json." + dead + "-0.tmp",
        ".orvo.json.0-0.tmp",
        ".orvo.json.99999999999999999999-0.tmp",
    };
    for (const auto& name : stale) dir.write(name, "{\"token\": \"copy\"}");
    for (const auto& name : kept) dir.write(name, "{\"token\": \"copy\"}");
    dir.write(".orvo.json." + dead + "-1.tmp/inner", "a folder is never a temporary of ours");

    // There is no separate cleaning call: writing orvo.json removes the stale temporaries of that
    // same file.
    ASSERT_TRUE(orvo::write_file_atomically(dir.path() / "orvo.json", "{}"));
    // Everything planted must still be there except the two stale names, plus the folder and the
    // file just written.
    auto expected = kept;
    expected.push_back(".orvo.json." + dead + "-1.tmp");
    expected.push_back("orvo.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(dir.path()), expected);
}

// kill -9 at any moment of a save: orvo.json stays whole, and the temporary a killed writer
// leaves (owner-only, like the file) is gone after the next save.
TEST(WriteFileAtomically, KilledWritersLeaveNothingBehindTheNextSave) {
    ScopedUmask umask(022);
    TempDataDir dir;
    dir.write("orvo.json", R"({"token": "secret"})");
    fs::permissions(dir.path() / "orvo.json", OWNER_RW);
    // The fixed seed repeats the same series of delays in each run, though where a kill lands
    // still depends on scheduling.
    std::mt19937 random(20261216);
    int rounds_with_leftovers = 0;
    // Stops after five rounds that left a temporary, which is enough evidence; 500 rounds bound
    // the time when kills keep missing a save.
    for (int round = 0; round < 500 && rounds_with_leftovers < 5; ++round) {
        // The child says when its first save is done, so the kill lands among saves even where
        // forking is slow (sanitizers, a loaded machine) rather than before the first one.
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(started[0]);
            // The child never leaves this loop, so it can't run the parent's checks.
            for (unsigned i = 0;; ++i) {
                orvo::save_server_url(i % 2 ? "https://a.example" : "https://b.example");
                if (i == 0) {
                    (void)!::write(started[1], "x", 1);
                    ::close(started[1]);
                }
            }
        }
        ::close(started[1]);
        // The parent has closed its own write end by now; otherwise a child that died early would
        // leave this read waiting instead of giving end of file.
        char byte = 0;
        (void)!::read(started[0], &byte, 1);  // EOF too, should the child die first
        ::close(started[0]);
        // A delay of 0 to 3999 microseconds spreads the kills over the different steps of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
        // After this wait the child can't change the folder any more, and its pid is free, so a
        // later save can tell that the temporary's writer is gone.
        int status = 0;
        ::waitpid(child, &status, 0);

        const auto leftovers = temporaries_in(dir.path());
        rounds_with_leftovers += leftovers.empty() ? 0 : 1;
        for (const auto& name : leftovers) EXPECT_EQ(mode_of(dir.path() / name), OWNER_RW) << name;
        // With exceptions off, a half-written file gives a discarded value, which fails the object
        // check with the round number instead of throwing.
        auto config = nlohmann::json::parse(*dir.read("orvo.json"), nullptr, false);
        ASSERT_TRUE(config.is_object()) << "round " << round;
        // Each save reads the file and writes it back, so a single bad read in any round would
        // have lost the token for good.
        ASSERT_EQ(config["token"], "secret");
    }
    // Without a leftover the clean folder below would prove nothing, so the test fails instead of
    // passing empty.
    ASSERT_GT(rounds_with_leftovers, 0) << "no kill landed inside a save";

    EXPECT_EQ(orvo::save_server_url("https://c.example"), orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"orvo.json"});
    EXPECT_EQ(mode_of(dir.path() / "orvo.json"), OWNER_RW);
}

TEST(WriteFileAtomically, ReplacementKeepsTheOldFilesPermissions) {
    TempDataDir dir;
    const fs::path file = dir.path() / "orvo.json";
    dir.write("orvo.json", "{\"token\": \"secret\"}");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // Called directly, the atomic write takes the mode from the file it replaces. Forcing
    // orvo.json to owner-only is done by save_server_url, not at this level.
    ASSERT_TRUE(orvo::write_file_atomically(file, "{}"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(*dir.read("orvo.json"), "{}");
}

}  // namespace
