// When install_package continues a download that broke off, and when it must start over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/partial_download.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"

#ifndef _WIN32
#include <unistd.h>

#include "tests/support/other_user.hpp"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string VERSION = "2.0.0";

struct Seen {
    std::string range;
    std::string if_range;
};

// Serves one package at /a.tar.zst and /b.tar.zst with its digest; the first package answer
// can be cut part-way, and every later one is up to the test.
class ResumeTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir data;
    std::string package = testsupport::pad_to_size(
        testsupport::build_tar_zst({testsupport::file_entry(std::string(orvo::AGENT_EXECUTABLE),
                                                            testsupport::agent_program(), 0755)}),
        600000);
    std::mutex mutex;
    std::vector<Seen> seen;
    int checksum_status = 200;
    std::function<void(const httplib::Request&, httplib::Response&)> later;
    testsupport::LoopbackServer server;  // after what its handlers use: it stops before they go

    void SetUp() override {
        server.http.Get(R"(/[ab]\.tar\.zst\.sha256)", [this](const auto&, auto& res) {
            std::lock_guard lock(mutex);
            res.status = checksum_status;
            res.set_content(testsupport::sha256_hex(package), "text/plain");
        });
        server.http.Get(R"(/[ab]\.tar\.zst)", [this](const auto& req, auto& res) {
            std::lock_guard lock(mutex);
            seen.push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
            if (seen.size() > 1) return later(req, res);
            res.set_header("ETag", "\"e1\"");
            res.set_content_provider(package.size(), "application/octet-stream",
                                     cut_answer(package));
        });
        server.start();
    }

    std::size_t cut() const { return package.size() / 2; }

    // The first half of `bytes`, from a copy of its own: a test may replace the package while
    // the server still sends an earlier answer.
    static httplib::ContentProvider cut_answer(const std::string& bytes) {
        return [copy = bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= copy.size() / 2) return false;
            return sink.write(copy.data() + offset, copy.size() / 2);
        };
    }
    std::string url(const char* name = "a") const {
        return server.base_url() + "/" + name + ".tar.zst";
    }

    std::expected<std::string, std::string> install(const std::string& at,
                                                    std::chrono::seconds max_age = 24h,
                                                    const std::string& version = VERSION,
                                                    std::uint64_t max_body = 1 << 30) {
        orvo::InstallSettings settings{.log = nullptr, .partial_max_age = max_age};
        settings.package.slow_window = 5s;
        settings.package.max_body = max_body;
        return orvo::install_package(at, version, nullptr, settings);
    }

    // The first half of the package, then the connection breaks.
    void serve_cut_later() {
        later = [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("ETag", "\"e1\"");
            res.set_content_provider(package.size(), "application/octet-stream",
                                     cut_answer(package));
        };
    }

    std::set<std::string> names_in_versions_folder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(orvo::versions_dir()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The whole package, as httplib serves it (honouring Range) under the given headers; from
    // now on `replaced` when given. The handlers read both under the mutex.
    void serve_later(std::vector<std::pair<std::string, std::string>> headers,
                     std::optional<std::string> replaced = std::nullopt) {
        std::lock_guard lock(mutex);
        if (replaced) package = std::move(*replaced);
        later = [this, headers](const httplib::Request&, httplib::Response& res) {
            for (const auto& [name, value] : headers) res.set_header(name, value);
            res.set_content(package, "application/octet-stream");
        };
    }
};

// On Windows the file takes the data folder's owner-only access list.
TEST_F(ResumeTest, ThePartialIsOwnerOnlyNeverAVersionAndGoneOnceInstalled) {
    EXPECT_FALSE(install(url()));
    const fs::path partial = orvo::partial_path(VERSION);
    ASSERT_TRUE(fs::is_regular_file(partial));
#ifndef _WIN32
    EXPECT_EQ(fs::status(partial).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(partial.parent_path(), orvo::versions_dir());
    EXPECT_FALSE(orvo::is_version_name(partial.filename().string()));

    serve_later({{"ETag", "\"e1\""}});
    EXPECT_EQ(install(url()), VERSION);
    EXPECT_EQ(seen.at(1).range, "bytes=" + std::to_string(cut()) + "-");
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(ResumeTest, KeptBytesAreUsedOnlyWhenTheyCanBeTrusted) {
    struct Case {
        const char* name;
        const char* second_url;
        std::chrono::seconds max_age;
        std::string expected_range;
    };
    const std::vector<Case> cases = {
        {"same URL", "a", 24h, "bytes=300000-"},
        {"another URL", "b", 24h, ""},
        {"older than allowed", "a", 0s, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        EXPECT_FALSE(install(url()));
        serve_later({{"ETag", "\"e1\""}});
        EXPECT_EQ(install(url(c.second_url), c.max_age), VERSION);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].range, c.expected_range);
    }
}

TEST_F(ResumeTest, ValidatorsTheServerGaveDecideWhetherThereIsAnythingToContinue) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> first_headers;
        std::string if_range;  // empty: nothing was kept
    };
    const std::string modified = "Wed, 16 Dec 2026 04:00:00 GMT";
    const std::vector<Case> cases = {
        {{{"ETag", "\"e1\""}, {"Last-Modified", modified}}, "\"e1\""},
        {{{"ETag", "W/\"e1\""}, {"Last-Modified", modified}}, modified},
        {{{"ETag", "W/\"e1\""}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_range);
        seen.clear();
        later = [&](const httplib::Request&, httplib::Response& res) {
            for (const auto& [name, value] : c.first_headers) res.set_header(name, value);
            res.set_content_provider(package.size(), "application/octet-stream",
                                     cut_answer(package));
        };
        seen.push_back({});  // so the cut answer above is the one used
        EXPECT_FALSE(install(url()));
        EXPECT_EQ(fs::exists(orvo::partial_path(VERSION)), !c.if_range.empty());
        serve_later({});
        EXPECT_EQ(install(url()), VERSION);
        EXPECT_EQ(seen.back().if_range, c.if_range);
    }
}

TEST_F(ResumeTest, AnAnswerThatDoesNotContinueTheKeptPartStartsOverInTheSameRun) {
    using Reply = std::function<void(httplib::Response&)>;
    const std::vector<Reply> refusals = {
        [](httplib::Response& res) { res.status = 416; },
        [this](httplib::Response& res) {
            res.status = 206;
            res.set_header("Content-Range", "bytes 10-" + std::to_string(package.size() - 1) + "/" +
                                                std::to_string(package.size()));
            res.set_content(package.substr(10), "application/octet-stream");
        },
    };
    for (const auto& refuse : refusals) {
        seen.clear();
        EXPECT_FALSE(install(url()));
        later = [&](const httplib::Request& req, httplib::Response& res) {
            if (req.has_header("Range")) {
                const_cast<httplib::Request&>(req).ranges.clear();
                return refuse(res);
            }
            res.set_content(package, "application/octet-stream");
        };
        EXPECT_EQ(install(url()), VERSION);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_NE(seen[1].range, "");
        EXPECT_EQ(seen[2].range, "");
    }
}

// A whole package kept from a run that could not verify it is asked about again with its
// validator: while that holds (nothing lies past its end) it is used without a download, and a
// package the server has since replaced comes whole.
TEST_F(ResumeTest, AWholeKeptPackageIsUsedOnlyWhileItsValidatorHolds) {
    const std::string original = package;
    const std::string replaced = testsupport::build_tar_zst({testsupport::file_entry(
        std::string(orvo::AGENT_EXECUTABLE), testsupport::agent_program("# 2\n"), 0755)});
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "replaced on the server" : "unchanged");
        testsupport::TempDataDir fresh;
        {
            std::lock_guard lock(mutex);
            package = original;
            seen.clear();
            seen.push_back({});  // the first answer is whole
        }
        checksum_status = 404;
        serve_later({{"ETag", "\"e1\""}});
        const auto first = install(url());
        EXPECT_TRUE(!first && first.error().starts_with("Read SHA256 failed: "));
        ASSERT_TRUE(fs::exists(orvo::partial_path(VERSION)));

        const std::string etag = changed ? "\"e2\"" : "\"e1\"";
        {
            std::lock_guard lock(mutex);
            if (changed) package = replaced;
            later = [this, etag](const httplib::Request& req, httplib::Response& res) {
                const_cast<httplib::Request&>(req).ranges.clear();
                res.set_header("ETag", etag);
                if (req.has_header("Range") && req.get_header_value("If-Range") == etag) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(package.size()));
                    return;
                }
                res.set_content(package, "application/octet-stream");
            };
        }
        checksum_status = 200;
        EXPECT_EQ(install(url()), VERSION);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].range, "bytes=" + std::to_string(original.size()) + "-");
        EXPECT_EQ(seen[2].if_range, "\"e1\"");
        EXPECT_EQ(*fresh.read(orvo::version_dir(VERSION).lexically_relative(fresh.path()) /
                              orvo::AGENT_EXECUTABLE),
                  testsupport::agent_program(changed ? "# 2\n" : ""));
    }
}

// Only the version in flight keeps a download: each one is up to the package limit.
TEST_F(ResumeTest, StartingAnotherVersionRemovesTheOtherKeptDownloads) {
    EXPECT_FALSE(install(url()));
    data.write(orvo::versions_dir() / ".partial-0.9.0", "left by an older run");
    ASSERT_EQ(names_in_versions_folder(),
              (std::set<std::string>{".partial-0.9.0", ".partial-" + VERSION}));

    serve_cut_later();
    EXPECT_FALSE(install(url(), 24h, "3.0.0"));

    EXPECT_EQ(names_in_versions_folder(), std::set<std::string>{".partial-3.0.0"});
}

// A download that could never be continued is not kept: the next attempt fetches it afresh
// instead of failing on the old bytes.
TEST_F(ResumeTest, WhatCannotBeContinuedIsDropped) {
    const std::string good = package;
    const std::string no_agent = testsupport::pad_to_size(
        testsupport::build_tar_zst({testsupport::file_entry("readme", "no agent here")}), 600000);
    const std::string cap = std::to_string(cut() + 1000);
    struct Case {
        const char* name;
        bool first_cut;             // the first answer breaks off half-way
        std::string first_package;  // what the vendor serves at first
        std::uint64_t max_body;
        std::string failure;
    };
    const Case cases[] = {
        {"verified but does not unpack", false, no_agent, 1 << 30,
         "Extract failed: the package holds no " + std::string(orvo::AGENT_EXECUTABLE)},
        {"over the limit", false, good, cut() + 1000,
         "Read failed: the response body exceeds the limit of " + cap + " bytes"},
        {"over the limit once continued", true, good, cut() + 1000,
         "Read failed: the response body exceeds the limit of " + cap + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        if (c.first_cut) {
            EXPECT_FALSE(install(url()));
        } else {
            seen.push_back({});  // so the first answer is `later`'s
        }
        serve_later({{"ETag", "\"e1\""}}, c.first_package);

        EXPECT_EQ(install(url(), 24h, VERSION, c.max_body), std::unexpected(c.failure));
        EXPECT_FALSE(fs::exists(orvo::partial_path(VERSION)));

        serve_later({{"ETag", "\"e2\""}}, good);  // the vendor mends it, under the same address
        EXPECT_EQ(install(url()), VERSION);
        EXPECT_EQ(seen.back().range, "");
    }
}

// The creation time is read from the file: whatever it says, the age check neither overflows
// nor takes a part from the future or from long ago for a fresh one.
TEST(PartialFileTest, AgeIsJudgedWithoutOverflow) {
    testsupport::TempDataDir data;
    const fs::path path = data.path() / ".partial-1.0.0";
    const std::string url = "http://vendor.example/p.tar.zst";
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t week = 7 * 24 * 3600;
    const std::pair<std::int64_t, bool> cases[] = {
        {now_s - 60, true},
        {now_s, true},
        {now_s + 60, false},
        {now_s - week, false},
        {-1, false},
        {std::numeric_limits<std::int64_t>::min(), false},
        {std::numeric_limits<std::int64_t>::max(), false},
        {std::numeric_limits<std::int64_t>::max() / 1000, false},
    };
    for (const auto& [created, kept] : cases) {
        SCOPED_TRACE(created);
        std::ofstream(path, std::ios::binary)
            << R"({"url":")" << url << R"(","validator":"\"e\"","created":)" << created
            << "}\npackage bytes";
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

        auto opened = orvo::PartialFile::open_kept(path, url, now, std::chrono::seconds(week));

        EXPECT_EQ(opened.has_value(), kept);
        if (opened) {
            EXPECT_EQ(opened->kept(), 13u);
        }
        EXPECT_EQ(fs::exists(path), kept);
    }
}

// Past 2 GiB, where Windows' `long` offsets end, the kept part is measured and continued at its
// end. Its bytes are a hole in the file, so the test writes almost nothing.
TEST(PartialFileTest, AKeptPartPast2GiBIsContinuedAtItsEnd) {
    testsupport::TempDataDir data;
    const fs::path path = data.path() / ".partial-1.0.0";
    const std::string url = "http://vendor.example/p.tar.zst";
    const auto now = std::chrono::system_clock::now();
    const std::string header =
        R"({"url":")" + url + R"(","validator":"\"e\"","created":)" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
        "}\n";
    const std::uint64_t kept = std::uint64_t{5} << 29;  // 2.5 GiB
    std::ofstream(path, std::ios::binary) << header;
    fs::resize_file(path, header.size() + kept);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

    {
        auto opened = orvo::PartialFile::open_kept(path, url, now, std::chrono::hours(1));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->kept(), kept);
        const std::string tail = "tail";
        ASSERT_TRUE(opened->append(std::as_bytes(std::span(tail))));
        EXPECT_EQ(opened->kept(), kept + tail.size());
        ASSERT_TRUE(opened->flush());
    }
    EXPECT_EQ(fs::file_size(path), header.size() + kept + 4);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(header.size() + kept));
    std::string last(4, '\0');
    in.read(last.data(), 4);
    EXPECT_EQ(last, "tail");
}

// The kept file is ours only as a file of this user's with one name: a second name of a file
// elsewhere is removed (that file is never written), as is another user's file; a folder with
// content at the name is moved aside, so that the new download can be made.
TEST(PartialFileTest, OnlyAnOwnSingleNamedFileIsContinued) {
    testsupport::TempDataDir data;
    testsupport::TempDataDir outside;
    const fs::path path = data.path() / ".partial-1.0.0";
    const fs::path elsewhere = outside.path() / "file";
    const std::string url = "http://vendor.example/p.tar.zst";
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string kept = R"({"url":")" + url + R"(","validator":"\"e\"","created":)" +
                             std::to_string(now_s) + "}\npackage bytes";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"hard link",
         [&] {
             std::ofstream(elsewhere, std::ios::binary) << kept;
             fs::create_hard_link(elsewhere, path);
         }},
#ifndef _WIN32
        {"another user's file",
         [&] {
             std::ofstream(path, std::ios::binary) << kept;
             if (testsupport::is_root()) {
                 ASSERT_EQ(::chown(path.c_str(), testsupport::OTHER_UID, testsupport::OTHER_GID),
                           0);
             }
         }},
#endif
        {"folder with content",
         [&] {
             fs::create_directory(path);
             std::ofstream(path / "note") << "mine";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef _WIN32
        if (std::string_view(c.name) == "another user's file" && !testsupport::is_root()) continue;
#endif
        c.make();
        EXPECT_FALSE(orvo::PartialFile::open_kept(path, url, now, std::chrono::hours(1)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

        c.make();
        auto created = orvo::PartialFile::create(path, {.url = url, .validator = "\"e\""});
        ASSERT_TRUE(created) << created.error();
        const std::byte more[4] = {};
        ASSERT_TRUE(created->append(more));
        created->discard();
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(fs::file_size(elsewhere), kept.size());
            fs::remove(elsewhere);
        }
        for (const auto& entry : fs::directory_iterator(data.path())) {
            if (entry.path().filename().string().starts_with(".partial-1.0.0.moved-"))
                fs::remove_all(entry.path());
        }
    }
}

}  // namespace
