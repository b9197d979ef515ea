/*
 * Installs packages from loopback HTTP and HTTPS servers into a temporary data folder and compares
 * the returned text, the log, the progress values and the files on disk with what each case
 * expects. Most tests set up a package and a server reply, go through run_install, and then look
 * at the folders and the current-version marker that the orvo path functions name. The fixture's
 * server reads the fixture's members at each request, so a test changes them between
 * installations. Tests that need exact bytes on the wire, stalls, TLS or two installations at a
 * time build their own servers. Two tests call the header parsers directly, with no server at all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/partial_download.hpp"
#include "launcher/support/platform.hpp"
#include "tests/launcher/net/http_test_helpers.hpp"
#include "tests/launcher/net/raw_responder.hpp"
#include "tests/launcher/net/tls_server.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dir_entry;
using testsupport::file_entry;
using testsupport::hardlink_entry;
using testsupport::PackageEntry;
using testsupport::RawResponder;
using testsupport::symlink_entry;

namespace {

// A std::string copy, so that it can be joined with + into archive entry names and into the
// expected failure texts.
const std::string AGENT(orvo::AGENT_EXECUTABLE);
// The first line matters: an agent with the same kind of text but no #! line is refused as not a
// program for this system.
const std::string AGENT_SCRIPT = "#!/bin/sh\necho agent\n";

// The least that installs: one regular file, at the top of the archive, with the executable bit
// and a #! line. FailedInstallLeavesWhatWasThere drops these conditions one by one and gets a
// refusal each time.
std::string small_package() {
    return testsupport::build_tar_zst({file_entry(AGENT, AGENT_SCRIPT, 0755)});
}

// Uses symlink_status, so a link is not followed to its target. The mask keeps the permission bits
// with setuid, setgid and sticky, so a stray one of those makes a comparison with 0755 fail.
fs::perms perms_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// Everything below `root`, as paths relative to it.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> found;
    // The iterator does not follow links to folders by default. A link such as "here" to "."
    // therefore shows up as one name and cannot send the walk round in circles.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.insert(entry.path().lexically_relative(root).generic_string());
    return found;
}

// What a failed run may not leave behind: any file (a version, a marker, a download).
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> found;
    // Looking at the link itself rather than its target makes a link to a folder count as a file,
    // so a forgotten link is reported as well.
    for (const auto& name : listing(root))
        if (!fs::is_directory(fs::symlink_status(root / name))) found.insert(name);
    return found;
}

using Result = std::expected<std::string, std::string>;

// Turns both outcomes into one string, so a failed comparison prints the installer's own error
// instead of just saying that no value was there.
std::string describe(const Result& result) {
    return result ? "installed " + *result : "failed: " + result.error();
}

// Success gives an empty string, so comparing with a non-empty expected failure also catches an
// installation that went through when it should not have.
std::string error_of(const Result& result) {
    return result ? "" : result.error();
}

// What one run_install call produced, kept by value so that it can be checked after the run's own
// stream and callback are gone.
struct Outcome {
    Result result;
    std::vector<float> reports;
    std::string log;
};

// The same HTTP settings for the package and the checksum; by default the layer's own
// generous limits, so a loaded machine never trips them.
orvo::InstallSettings both_requests(orvo::HttpSettings http = {}) {
    return {.package = http, .checksum = http};
}

// Takes the settings by value because it puts its own log stream into them; a log set by the
// caller is replaced. The caller's object never holds a pointer to the local stream, which ends
// with this function.
Outcome run_install(const std::string& url, const std::string& version,
                    orvo::InstallSettings settings = both_requests()) {
    std::ostringstream log;
    std::vector<float> reports;
    settings.log = &log;
    // The callback and the log both refer to locals, which works because the result is handed back
    // only when the installation is over.
    auto result = orvo::install_package(
        url, version, [&](float f) { reports.push_back(f); }, settings);
    return {std::move(result), std::move(reports), log.str()};
}

// A loopback vendor serving one package at /pkg.tar.zst and its checksum beside it.
class InstallTest : public ::testing::Test {
  protected:
    // Declared first, so it is destroyed last: the server below has stopped by the time the data
    // folder object goes.
    testsupport::TempDataDir data;
    std::string package = small_package();
    std::string checksum;  // defaults to the package's digest
    int checksum_status = 200;
    bool chunked = false;
    // Counts requests of every kind, including those answered with 404. It is atomic because the
    // handler runs on the server's threads.
    std::atomic<int> requests{0};
    std::mutex mutex;
    std::vector<std::string> targets;
    testsupport::LoopbackServer server;  // after what its handler uses: it stops before they go

    void SetUp() override {
        // One handler answers every path and picks the reply by suffix. It reads package,
        // checksum, checksum_status and chunked at the time of the request, so a test can change
        // them after the server has started and before the next installation.
        server.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            {
                std::lock_guard lock(mutex);
                // The target still has the query string, which the path lacks;
                // ChecksumUrlPutsTheSuffixAfterTheQuery depends on that.
                targets.push_back(req.target);
            }
            // A vendor that publishes no deltas.
            if (req.path.find(".delta") != std::string::npos) {
                // This test stands before the .sha256 one, so the checksum of a delta would get a
                // 404 too instead of the package's digest.
                res.status = 404;
                return;
            }
            // With a query in the URL the suffix lands behind the query. For
            // /pkg.tar.zst?sig=abc&exp=1.sha256 the path is just /pkg.tar.zst, and the target
            // alone shows that the checksum is wanted.
            if (req.path.ends_with(".sha256") || req.target.ends_with(".sha256")) {
                res.status = checksum_status;
                // The digest is worked out from the package as it is now, so a test that swaps the
                // package, even for a damaged one, gets a matching checksum without further work.
                res.set_content(
                    checksum.empty() ? testsupport::sha256_hex(package) + "\n" : checksum,
                    "text/plain");
            } else if (chunked) {
                // A chunked reply has no Content-Length, so the installer cannot know the size in
                // advance.
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [this](std::size_t offset, httplib::DataSink& sink) {
                        // Sends at most 30000 bytes per call. A package of 102400 bytes goes out
                        // as three pieces of 30000 and one of 12400.
                        auto n = std::min<std::size_t>(30000, package.size() - offset);
                        sink.write(package.data() + offset, n);
                        // Without done() the server would not send the closing chunk, and the
                        // client would go on waiting for more.
                        if (offset + n == package.size()) sink.done();
                        return true;
                    });
            } else {
                res.set_content(package, "application/octet-stream");
            }
        });
        server.start();
    }

    std::string url() const { return server.base_url() + "/pkg.tar.zst"; }
    fs::path version_folder(const std::string& version) const { return orvo::version_dir(version); }
};

TEST_F(InstallTest, InstallsFilesModesLinksMarksCurrentAndLogsEachStep) {
    package = testsupport::build_tar_zst({
        dir_entry("bin", 0755),
        file_entry(AGENT, AGENT_SCRIPT, 0755),
        file_entry("README", "read me\n", 0644),
        dir_entry("private", 0700),
        file_entry("private/key", "k", 0600),
        symlink_entry("bin/agent", "../" + AGENT),
        hardlink_entry("README.copy", "README"),
    });
    // Together with the new 1.2.3 these make four versions. The three newest stay, so 0.1.0 is the
    // one that has to go; empty folders are enough, since the ranking goes by name.
    for (auto old : {"0.1.0", "0.2.0", "0.3.0"}) fs::create_directories(version_folder(old));

    auto out = run_install(url(), "1.2.3");

    ASSERT_EQ(describe(out.result), "installed 1.2.3");
    const fs::path dir = version_folder("1.2.3");
    EXPECT_EQ(data.read(dir / AGENT), AGENT_SCRIPT);
    EXPECT_EQ(perms_of(dir / AGENT), fs::perms(0755));
    EXPECT_EQ(perms_of(dir / "README"), fs::perms(0644));
    // A usual umask of 022 would leave 0755 and 0644, so 0700 here and 0600 on the next line show
    // that the modes come from the archive.
    EXPECT_EQ(perms_of(dir / "private"), fs::perms(0700));
    EXPECT_EQ(perms_of(dir / "private/key"), fs::perms(0600));
    EXPECT_EQ(fs::read_symlink(dir / "bin/agent"), fs::path("../" + AGENT));
    // Equal contents would also fit a plain copy; equivalent() is true just when both names lead
    // to the same file.
    EXPECT_TRUE(fs::equivalent(dir / "README", dir / "README.copy"));
    EXPECT_EQ(orvo::read_current_version(), "1.2.3");
    EXPECT_FALSE(fs::exists(version_folder("0.1.0")));
    // The package is far below 102400 bytes, the amount at which the first progress report is due.
    EXPECT_TRUE(out.reports.empty());
    // The log is compared as a whole, which fixes the order too: the digest is confirmed before
    // the folder is announced, and old versions go last.
    EXPECT_EQ(out.log, "  Downloading " + url() + "...\n  SHA256 verified\n  Extracted to " +
                           dir.string() + "\n  Removing old version cli: 0.1.0\n");
}

// The file planted between the two runs would survive if the second one unpacked over the existing
// folder. Its absence shows that the folder is exchanged as a unit.
TEST_F(InstallTest, ReinstallingTheCurrentVersionReplacesItsFolderWhole) {
    ASSERT_TRUE(run_install(url(), "2.0.0").result);
    const fs::path dir = version_folder("2.0.0");
    data.write(dir / "left-over", "from an earlier attempt");
    package = testsupport::build_tar_zst({file_entry(AGENT, "#!/bin/sh\n# new build\n", 0755)});

    auto out = run_install(url(), "2.0.0");

    ASSERT_EQ(describe(out.result), "installed 2.0.0");
    EXPECT_EQ(data.read(dir / AGENT), "#!/bin/sh\n# new build\n");
    EXPECT_FALSE(fs::exists(dir / "left-over"));
    EXPECT_EQ(orvo::read_current_version(), "2.0.0");
    // The listing covers the whole versions folder, so a work folder forgotten during the exchange
    // would show up here as well.
    EXPECT_EQ(listing(orvo::versions_dir()), (std::set<std::string>{"2.0.0", "2.0.0/" + AGENT}));
}

// Whatever stops an installation, the versions folder holds what it held before.
TEST_F(InstallTest, FailedInstallLeavesWhatWasThere) {
    // Differs from AGENT_SCRIPT, so reading the installed agent later tells whether a failed run
    // replaced it.
    const std::string old_agent = "#!/bin/sh\necho old\n";
    package = testsupport::build_tar_zst({file_entry(AGENT, old_agent, 0755)});
    ASSERT_TRUE(run_install(url(), "2.0.0").result);
    // The big file stands before the agent in the archive and is larger than the 100000 bytes of
    // the limit case, so that limit is hit before the agent is reached.
    const std::string big(300000, 'b');
    const std::string whole = testsupport::build_tar_zst(
        {file_entry("data.bin", big), file_entry(AGENT, AGENT_SCRIPT, 0755)});
    struct Case {
        const char* name;
        std::string package;
        orvo::ExtractLimits limits;
        std::string failure;
    };
    // The first two cases break during unpacking. The others are archives that unpack without
    // trouble but whose agent is absent or unusable, so they show that the agent is examined
    // before the new folder takes its place.
    const Case cases[] = {
        {"cut in the middle of a file",
         whole.substr(0, whole.size() / 2),
         {},
         "Extract failed: zstd data ends inside a frame"},
        {"past a limit",
         whole,
         {.max_bytes = 100000},
         "Extract failed: archive unpacks to more than 100000 bytes"},
        {"no agent at all",
         testsupport::build_tar_zst({}),
         {},
         "Extract failed: the package holds no " + AGENT},
        {"agent in a subfolder only",
         testsupport::build_tar_zst({file_entry("bin/" + AGENT, AGENT_SCRIPT, 0755)}),
         {},
         "Extract failed: the package holds no " + AGENT},
        {"agent a folder",
         testsupport::build_tar_zst({dir_entry(AGENT, 0755), file_entry(AGENT + "/x", "x", 0755)}),
         {},
         "Extract failed: " + AGENT + " in the package is not a regular file"},
        {"agent a link to a file inside",
         testsupport::build_tar_zst(
             {file_entry("real", AGENT_SCRIPT, 0755), symlink_entry(AGENT, "real")}),
         {},
         "Extract failed: " + AGENT + " in the package is a link, not the program"},
        {"agent a dangling link",
         testsupport::build_tar_zst({symlink_entry(AGENT, "missing")}),
         {},
         "Extract failed: " + AGENT + " in the package is a link, not the program"},
        {"agent not executable",
         testsupport::build_tar_zst({file_entry(AGENT, AGENT_SCRIPT, 0644)}),
         {},
         "Extract failed: " + AGENT + " in the package is not executable"},
        {"agent empty",
         testsupport::build_tar_zst({file_entry(AGENT, "", 0755)}),
         {},
         "Extract failed: " + AGENT + " in the package is not a program for this system"},
        {"agent text without a #! line",
         testsupport::build_tar_zst({file_entry(AGENT, "echo agent\n", 0755)}),
         {},
         "Extract failed: " + AGENT + " in the package is not a program for this system"},
        {"agent a Windows program",
         testsupport::build_tar_zst({file_entry(AGENT, "MZ\x90\x00", 0755)}),
         {},
         "Extract failed: " + AGENT + " in the package is not a program for this system"},
    };
    for (const auto& c : cases) {
        // Each bad package is tried as a replacement of the current version, where the old folder
        // must survive, and as a new version, where no folder may appear.
        for (const std::string version : {"2.0.0", "3.0.0"}) {
            SCOPED_TRACE(std::string(c.name) + " " + version);
            package = c.package;
            std::ostringstream log;
            auto settings = both_requests();
            settings.log = &log;
            settings.limits = c.limits;

            // Passes no progress callback; a null one is allowed and the installation runs without
            // reports.
            auto result = orvo::install_package(url(), version, nullptr, settings);

            EXPECT_EQ(error_of(result), c.failure);
            EXPECT_EQ(data.read(version_folder("2.0.0") / AGENT), old_agent);
            // Comparing the full listing rules out both a half-made 3.0.0 and a work folder left
            // next to 2.0.0.
            EXPECT_EQ(listing(orvo::versions_dir()),
                      (std::set<std::string>{"2.0.0", "2.0.0/" + AGENT}));
            EXPECT_EQ(orvo::read_current_version(), "2.0.0");
        }
    }
}

// The folders the agent is kept in must be the user's own real folders that no one else can
// write: a link there (to a folder anyone may write, say) is refused before anything is
// written through it, and write bits for others on the user's own folder are taken away.
TEST_F(InstallTest, VersionFoldersMustBeTheUsersOwnRealFolders) {
    using Paths = std::tuple<fs::path, fs::path, fs::path>;  // orvo-versions, orvo-cli, outside
    struct Case {
        const char* name;
        // Runs after the fresh data folder exists and before the installation, and puts the
        // obstacle in place there.
        std::function<void(const Paths&)> arrange;
        int failing_level;  // 0: installs; 1: orvo-versions fails, 2: orvo-cli
        std::string failure;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"orvo-versions a link",
         [](const Paths& p) { fs::create_directory_symlink(std::get<2>(p), std::get<0>(p)); }, 1,
         " is a link, not a folder"},
        {"orvo-cli a link",
         [](const Paths& p) {
             fs::create_directories(std::get<0>(p));
             // The parent has to be a real folder first, so that the link sits at the second level
             // and the check of that level is what fails.
             fs::create_directory_symlink(std::get<2>(p), std::get<1>(p));
         },
         2, " is a link, not a folder"},
        {"orvo-versions a file", [](const Paths& p) { std::ofstream(std::get<0>(p)) << "x"; }, 1,
         " is not a folder"},
        {"orvo-cli writable by all",
         [](const Paths& p) {
             fs::create_directories(std::get<1>(p));
             // Set separately because the mode of a newly created folder is cut down by the umask,
             // whereas fs::permissions sets exactly 0777.
             fs::permissions(std::get<1>(p), fs::perms(0777));
         },
         0, ""},
        {"orvo-versions another user's",
         [](const Paths& p) {
             fs::create_directories(std::get<0>(p));
             // Inside a lambda a failed ASSERT leaves just the lambda, so the test goes on and
             // reports the later mismatch as well.
             ASSERT_EQ(::chown(std::get<0>(p).c_str(), 65534, 65534), 0);
         },
         1, " belongs to another user", true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir outside;  // the data folder is the one made last
        testsupport::TempDataDir fresh;
        // Anyone may write here, so a write through the link would succeed. That the folder is
        // still empty at the end then shows that the installer refused, not that the system
        // stopped it.
        fs::permissions(outside.path(), fs::perms(0777));
        // Worked out after the fresh folder is made, since versions_dir() follows the data folder
        // in force. The fixture's own data folder plays no part in this loop.
        const Paths paths{orvo::versions_dir().parent_path(), orvo::versions_dir(), outside.path()};
        c.arrange(paths);

        auto out = run_install(url(), "1.0.0");

        if (c.failing_level == 0) {
            EXPECT_EQ(describe(out.result), "installed 1.0.0");
            // The folder was set to 0777 beforehand. Taking the write bit from group and others
            // leaves 0755, and the installation goes ahead.
            EXPECT_EQ(perms_of(orvo::versions_dir()), fs::perms(0755));
        } else {
            // The failure has to name the level that is at fault, not the deepest folder that was
            // wanted.
            const fs::path& failing =
                c.failing_level == 1 ? std::get<0>(paths) : std::get<1>(paths);
            EXPECT_EQ(describe(out.result),
                      "failed: Create dir failed: " + failing.string() + c.failure);
        }
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }
}

// A run killed while unpacking leaves its work folders; they go at the next installation and
// never rank as versions. Files of other work in the versions folder stay.
TEST_F(InstallTest, LeftoversOfAKilledRunGoAndNeverCountAsVersions) {
    const fs::path versions = orvo::versions_dir();
    // Three real versions are already the number that is kept, so adding 4.0.0 must push out
    // exactly 1.0.0. A work folder counted as a version would change which ones go.
    for (const char* v : {"1.0.0", "2.0.0", "3.0.0"}) data.write(versions / v / AGENT, "agent");
    data.write(versions / ".staging-123" / "deep/er/" / AGENT, "half");
    data.write(versions / ".replaced-45" / AGENT, "old");
    // A plain file with a dot name that does not belong to the leftovers below; it has to be there
    // still after the clean-up.
    data.write(versions / ".download-9.9.9", "partial package");

    auto out = run_install(url(), "4.0.0");

    ASSERT_EQ(describe(out.result), "installed 4.0.0");
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(versions))
        top.insert(entry.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{".download-9.9.9", "2.0.0", "3.0.0", "4.0.0"}));
    // Just one removal stands between the Extracted line and the end, so the work folders were not
    // logged as old versions.
    EXPECT_TRUE(out.log.ends_with("Extracted to " + version_folder("4.0.0").string() +
                                  "\n  Removing old version cli: 1.0.0\n"))
        << out.log;
}

// Checks the edges of the first reporting step at 102400 bytes. One byte less gives no report,
// exactly that many gives one, and one byte more also ends the progress line with a line break.
// The chunked case has the same size but no known total, so its report is 0.
TEST_F(InstallTest, ProgressAndLineBreakFollowTheByteCounts) {
    struct Case {
        std::size_t size;
        bool chunked;
        std::size_t reports;
        float value;
        bool line_break;
    };
    const Case cases[] = {
        {102399, false, 0, 0.0f, false},
        {102400, false, 1, 1.0f, false},
        {102401, false, 1, 1.0f, true},
        {102400, true, 1, 0.0f, false},
    };
    const std::string small = small_package();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        package = testsupport::pad_to_size(small, c.size);
        chunked = c.chunked;

        // Two cases share the size 102400 and therefore the version, so the second of them
        // replaces the folder of the first.
        auto out = run_install(url(), "1.0." + std::to_string(c.size));

        ASSERT_TRUE(out.result) << out.result.error();
        ASSERT_EQ(out.reports.size(), c.reports);
        // The one report comes when 102400 bytes are in, or with the single byte after them.
        if (c.reports > 0) {
            // The tolerance covers the case of 102401 bytes: 102400 / 102401 is about 0.99999,
            // less than 1e-5 away from 1.
            EXPECT_NEAR(out.reports.back(), c.value, 1e-5);
        }
        // The Downloading line already ends in a line break, so an extra one shows as an empty
        // line right before the verified line.
        EXPECT_EQ(out.log.find("\n\n  SHA256 verified") != std::string::npos, c.line_break);
    }
}

TEST_F(InstallTest, ChunkedAnswerReportsZeroEveryTime) {
    package = testsupport::pad_to_size(small_package(), 700000);
    chunked = true;

    auto out = run_install(url(), "1.0.0");

    ASSERT_TRUE(out.result) << out.result.error();
    ASSERT_GE(out.reports.size(), 2u);
    // At most one report for each full step received. With a step of 102400 bytes, 700000 bytes
    // allow 6, as the division rounds down.
    EXPECT_LE(out.reports.size(), 700000u / orvo::PROGRESS_STEP);
    // Without an announced length there is nothing to divide by, so the reports just show that
    // data is arriving.
    EXPECT_TRUE(std::ranges::all_of(out.reports, [](float f) { return f == 0.0f; }));
}

TEST_F(InstallTest, ChecksumTextIsTrimmedThenComparedExactly) {
    const std::string digest = testsupport::sha256_hex(package);
    std::string upper = digest;
    // Changes the letters of the hex digest and nothing else, so the case built from it fails on
    // letter case alone.
    std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
    struct Case {
        std::string text;
        std::string expected_in_failure;  // empty: verified
    };
    // White space around the digest is dropped, the wide space U+3000 and the no-break space
    // U+00A0 included. What is left must equal the lower-case digest: upper case, a file name
    // behind it or a missing first digit is a mismatch. The cases that verify come first, so the
    // versions folder exists when the failing ones look through it.
    const Case cases[] = {
        {digest + "\n", ""},
        {"\r\n\t " + digest + " \r\n", ""},
        {"\u3000" + digest + "\u00a0\n", ""},
        {upper + "\n", upper},
        {digest + "  file.tar.zst\n", digest + "  file.tar.zst"},
        {digest.substr(1) + "\n", digest.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        checksum = c.text;
        auto out = run_install(url(), "1.0.0");
        if (c.expected_in_failure.empty()) {
            EXPECT_TRUE(out.result) << out.result.error();
        } else {
            // The message quotes the text after trimming, which is why the expected strings have
            // no line break.
            EXPECT_EQ(error_of(out.result),
                      "SHA256 mismatch: expected " + c.expected_in_failure + ", got " + digest);
            EXPECT_EQ(out.log.find("SHA256 verified"), std::string::npos);
            // Unpacked while it arrived, yet nothing of it is left behind.
            for (const auto& entry : fs::directory_iterator(orvo::versions_dir()))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".staging-"));
        }
    }
}

TEST_F(InstallTest, UnreadableChecksumStopsBeforeAnythingIsWritten) {
    struct Case {
        int status;
        std::string text;
    };
    // One case has no checksum to read, the other gets a 200 whose bytes are not valid UTF-8. Both
    // must end with the same prefix and before any comparison of digests.
    const Case cases[] = {{404, "missing"}, {200, "\xff\xfe not text"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        checksum_status = c.status;
        checksum = c.text;

        auto out = run_install(url(), "1.0.0");

        ASSERT_FALSE(out.result);
        EXPECT_TRUE(out.result.error().starts_with("Read SHA256 failed: ")) << out.result.error();
        // Empty folders may remain, so this looks for files alone: no version, no marker and no
        // download.
        EXPECT_EQ(files_below(data.path()), std::set<std::string>{});
    }
}

TEST_F(InstallTest, ChecksumUrlPutsTheSuffixAfterTheQuery) {
    auto out = run_install(url() + "?sig=abc&exp=1", "1.0.0");

    ASSERT_TRUE(out.result) << out.result.error();
    // Two requests in all, the package first and its digest second. The suffix goes on the end of
    // the whole URL, so the query's last value becomes 1.sha256.
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/pkg.tar.zst?sig=abc&exp=1");
    EXPECT_EQ(targets[1], "/pkg.tar.zst?sig=abc&exp=1.sha256");
}

TEST_F(InstallTest, InvalidVersionFetchesNothing) {
    // A version becomes a folder name, so this covers separators, characters and device names that
    // Windows reserves, control characters (\xc2\x85 is U+0085 in UTF-8), and a dot or space at
    // the end. Device names are refused in any letter case and with an extension, as in nul.1.0. A
    // leading dot is refused too, since the work folders have such names.
    const std::string bad[] = {
        "",     ".",    "..",  "a/b",  "a\\b",    "C:",   "1.0*",  "1.0?",       "a\"b",
        "a<b",  "a>b",  "a|b", "1\n2", "1\t2",    "\x01", "a\x7f", "a\xc2\x85z", "../1.0",
        "1.2.", "1.2 ", "...", "CON",  "nul.1.0", "Com1", "1:2",   ".hidden",    ".staging-1"};
    for (const auto& version : bad) {
        SCOPED_TRACE(version);
        auto out = run_install(url(), version);
        EXPECT_EQ(error_of(out.result), "Invalid version: \"" + version + "\"");
        // Not even the Downloading line is written, so the name is checked before the first step.
        EXPECT_EQ(out.log, "");
    }
    // Counted over all the bad names together, after the loop.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(files_below(data.path()), std::set<std::string>{});

    // Near misses that must pass: a space or two dots inside the name, letters outside ASCII, and
    // CONSOLE, which merely begins like a device name.
    for (std::string good : {"1.2.3", "1.2.3-beta+7", "v 1", "版本1", "1..2", "CONSOLE"})
        EXPECT_TRUE(orvo::check_version_name(good)) << good;
}

TEST_F(InstallTest, CutOrDamagedPackageFailsExtractionAndKeepsTheOldMarker) {
    // A marker alone, without a folder for that version, is enough to see whether a failed run
    // moved it.
    ASSERT_TRUE(orvo::write_current_version("1.0.0"));
    std::string content(300000, '\0');
    // The cast keeps bits 13 to 20 of each product, so the bytes vary. A run of zeros would shrink
    // to very little, and the cuts below would hardly fall inside data.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::string whole = testsupport::build_tar_zst(
        {file_entry(AGENT, AGENT_SCRIPT, 0755), file_entry("data.bin", content)});
    const std::string cases[] = {
        whole.substr(0, whole.size() / 2),  // the tar breaks off too
        whole.substr(0, whole.size() - 3),  // only the end of the last zstd block is missing
        whole +
            testsupport::zstd_compress(content).substr(0, 40),  // the tar ends, a frame does not
        whole + "trailing garbage",
        "not zstd at all",
        testsupport::zstd_compress("this is not a tar archive, but long enough to look at"),
    };
    // The fixture serves the digest of these very bytes, so the checksum matches in each case and
    // the failure has to come from unpacking.
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        package = bytes;

        auto out = run_install(url(), "2.0.0");

        ASSERT_FALSE(out.result);
        EXPECT_TRUE(out.result.error().starts_with("Extract failed: ")) << out.result.error();
        EXPECT_EQ(orvo::read_current_version(), "1.0.0");
        EXPECT_EQ(out.log.find("Extracted to"), std::string::npos);
    }
}

TEST_F(InstallTest, UncreatableVersionFolderIsReportedAndTheMarkerKept) {
    ASSERT_TRUE(orvo::write_current_version("1.0.0"));
    // Put where the installer needs a folder, so the failure comes while the folders are being
    // made and not during the download.
    data.write("orvo-versions/orvo-cli", "a file where the folder belongs");

    auto out = run_install(url(), "2.0.0");

    EXPECT_TRUE(error_of(out.result).starts_with("Create dir failed: ")) << describe(out.result);
    EXPECT_EQ(orvo::read_current_version(), "1.0.0");
}

TEST_F(InstallTest, EntriesThatWouldLeaveTheVersionFolderAreSkipped) {
    // This folder lies three levels below the data folder (orvo-versions, orvo-cli, 3.0.0). An
    // entry with ../../../secret therefore points exactly at the file written below, and
    // ../../../outside at the outside folder.
    const fs::path dir = version_folder("3.0.0");
    const fs::path outside = data.path() / "outside";
    fs::create_directories(outside);
    data.write("secret", "do not touch");
    // Left by an earlier attempt: links on disk that a later entry could write through. The new
    // folder replaces the old one whole, so they are never in the way.
    fs::create_directories(dir);
    // The package has an entry old-link/through. If the old link were still in place, that file
    // would land in the outside folder.
    fs::create_directory_symlink(outside, dir / "old-link");
    // The package has a plain file under this name. Writing it through the old link would change
    // the secret.
    fs::create_symlink(data.path() / "secret", dir / "old-file-link");
    const std::string absolute = (outside / "abs").string();
    package = testsupport::build_tar_zst({
        file_entry(AGENT, AGENT_SCRIPT, 0755),
        file_entry("../escape", "x"),
        file_entry("bin/../../escape2", "x"),
        file_entry(absolute, "x"),
        file_entry("..\\escape3", "x"),
        file_entry("C:escape4", "x"),
        file_entry("old-link/through", "x"),
        file_entry("old-file-link", "replaces the link"),
        symlink_entry("up", "../../../outside"),
        symlink_entry("abs-link", outside.string()),
        symlink_entry("here", "."),
        symlink_entry("climb", "here/.."),  // stays inside on paper, leaves through "here"
        file_entry("here/through-inner-link", "x"),
        hardlink_entry("hard-out", "../../../secret"),
        hardlink_entry("hard-abs", (data.path() / "secret").string()),
        dir_entry("lib", 0755),
        symlink_entry("lib/agent", "../" + AGENT),
        file_entry("lib/kept", "kept"),
    });

    auto out = run_install(url(), "3.0.0");

    ASSERT_EQ(describe(out.result), "installed 3.0.0");
    EXPECT_EQ(data.read(dir / AGENT), AGENT_SCRIPT);
    EXPECT_EQ(data.read(dir / "lib/kept"), "kept");
    // Links are not refused as such: one whose target stays inside the version folder is kept with
    // its text unchanged.
    EXPECT_EQ(fs::read_symlink(dir / "lib/agent"), fs::path("../" + AGENT));
    EXPECT_EQ(fs::read_symlink(dir / "here"), fs::path("."));
    // The entry arrived as a regular file, so neither the link nor its target had a part in it.
    EXPECT_FALSE(fs::is_symlink(dir / "old-file-link"));
    EXPECT_EQ(data.read(dir / "old-file-link"), "replaces the link");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(data.read("secret"), "do not touch");
    // A hard link to the secret would leave its contents as they were, so the link count is the
    // only trace it would leave on the file.
    EXPECT_EQ(fs::hard_link_count(data.path() / "secret"), 1u);
    // The old-link name is a real folder now, holding the file that asked for it. Missing are the
    // links that lead outside, climb, and the file that would have gone through the link here.
    const std::set<std::string> expected_inside = {
        AGENT,      "here",          "lib",      "lib/agent",
        "lib/kept", "old-file-link", "old-link", "old-link/through"};
    EXPECT_EQ(listing(dir), expected_inside);
    // Names outside the version folder. An entry ../escape that got through would appear as
    // orvo-versions/orvo-cli/escape and break this comparison.
    const std::set<std::string> expected_all = {"orvo-cli-current",
                                                "outside",
                                                "secret",
                                                "orvo-versions",
                                                "orvo-versions/orvo-cli",
                                                "orvo-versions/orvo-cli/3.0.0"};
    std::set<std::string> all;
    // Leaves out what lies inside 3.0.0, which was compared just above; the folder's own name has
    // no trailing slash and stays in.
    for (const auto& name : listing(data.path()))
        if (!name.starts_with("orvo-versions/orvo-cli/3.0.0/")) all.insert(name);
    EXPECT_EQ(all, expected_all);
}

TEST_F(InstallTest, BodyOverTheSizeLimitIsAReadFailure) {
    package = testsupport::pad_to_size(small_package(), 300000);
    auto settings = both_requests();
    // Lowers the limit for the package alone. The body has 300000 bytes, so it goes past the limit
    // while it is being read.
    settings.package.max_body = 200000;

    auto out = run_install(url(), "1.0.0", settings);

    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().starts_with("Read failed: ")) << out.result.error();
    // The part that did arrive is removed too, so the next attempt finds no download to go on
    // with.
    EXPECT_EQ(files_below(data.path()), std::set<std::string>{});
}

// Wraps a body in HTTP chunked framing: the length in hex, the bytes, a line break for each piece,
// then a chunk of length zero. A body of 250000 bytes becomes six chunks of 40000 (9c40) and one
// of 10000 (2710).
std::string chunked_body(std::string_view body) {
    std::string out;
    // An empty body skips the loop and gives the closing chunk alone. That matters because a
    // zero-length chunk in the middle would end the body there.
    while (!body.empty()) {
        auto n = std::min<std::size_t>(body.size(), 40000);
        // Room enough for the longest case: 16 hex digits of a 64-bit size, two characters for the
        // line break and the final zero.
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out += body.substr(0, n);
        out += "\r\n";
        body.remove_prefix(n);
    }
    return out + "0\r\n\r\n";
}

TEST(InstallContentLengthTest, OnlyAnOptionalPlusAndDigitsWithin64BitsCount) {
    // The largest 64-bit value is still accepted, and one more gives no value instead of wrapping
    // round to 0. No value means that the length is unknown, which is different from the announced
    // length 0.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"5000", 5000},
        {"+5000", 5000},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"5000x", std::nullopt},
        {"5 000", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(orvo::parse_content_length(text), expected) << text;
}

TEST(InstallContentRangeTest, OnlyARangeInsideItsPackageCounts) {
    using Range =
        std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint64_t>>>;
    // Both ends of a range are inclusive, so the last byte must be smaller than the total:
    // 0-99/100 is fine and 0-99/99 is not. A star as the total is a valid range whose package size
    // is unknown. Nothing may follow the total, not even a space.
    const std::pair<std::string, Range> cases[] = {
        {"bytes 0-99/100", std::tuple{0, 99, 100}},
        {"bytes 300000-599999/*", std::tuple{300000, 599999, std::nullopt}},
        {"bytes 5-5/6", std::tuple{5, 5, 6}},
        {"bytes 5-4/10", std::nullopt},
        {"bytes 0-99/99", std::nullopt},
        {"bytes 0-99/100 ", std::nullopt},
        {"bytes -5-9/10", std::nullopt},
        {"bytes 0-18446744073709551616/*", std::nullopt},
        {"bytes */100", std::nullopt},
        {"items 0-99/100", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = orvo::parse_content_range(text);
        // Made into a tuple so that the fields can be compared in one go; transform leaves an
        // absent range absent.
        EXPECT_EQ(got.transform([](const orvo::ContentRange& r) {
            return std::tuple{r.first, r.last, r.total};
        }),
                  expected)
            << text;
    }
}

// The chunked framing lets any Content-Length value through the HTTP layer to the installer.
TEST(InstallRawTest, ProgressDividesByTheAnnouncedLengthOnlyWhenItParses) {
    testsupport::TempDataDir data;
    const std::string body = testsupport::pad_to_size(small_package(), 250000);
    // The flag tells whether the header yields a usable length. The last case sends no length at
    // all and must behave just like the ones that cannot be parsed.
    const std::pair<std::string, bool> cases[] = {
        {"Content-Length: +250000\r\n", true},
        {"Content-Length: 250000\r\n", true},
        {"Content-Length: 5000x\r\n", false},
        {"Content-Length: 99999999999999999999999\r\n", false},
        {"", false},
    };
    for (const auto& [header, announced] : cases) {
        SCOPED_TRACE(header);
        RawResponder raw({
            {"/p",
             {RawResponder::reply_bytes("Transfer-Encoding: chunked\r\n" + header,
                                        chunked_body(body))}},
            {"/p.sha256", {RawResponder::reply_bytes("", testsupport::sha256_hex(body))}},
        });

        auto out = run_install(raw.base_url() + "/p", "1.0.0");

        ASSERT_TRUE(out.result) << out.result.error();
        ASSERT_FALSE(out.reports.empty());
        for (float f : out.reports) {
            if (announced) {
                // The first report needs at least 102400 bytes, so with a total of 250000 no value
                // may lie below 0.4096.
                EXPECT_GE(f, 102400.0f / 250000.0f);
                EXPECT_LE(f, 1.0f);
            } else {
                // A length that cannot be parsed counts as none: the installation still succeeds,
                // and the reports stay at zero.
                EXPECT_EQ(f, 0.0f);
            }
        }
    }
}

// A gzip-coded body's Content-Length counts the coded bytes: the package that unfolds from it
// is far longer, so that length announces nothing about the package.
TEST(InstallRawTest, ACodedBodyAnnouncesNoPackageLength) {
    testsupport::TempDataDir data;
    const std::string body = testsupport::pad_to_size(small_package(), 600000);
    const std::string coded = testsupport::gzip(body);
    RawResponder raw({
        {"/p",
         {RawResponder::reply_bytes(
             "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(coded.size()) + "\r\n",
             coded)}},
        {"/p.sha256", {RawResponder::reply_bytes("", testsupport::sha256_hex(body))}},
    });

    auto out = run_install(raw.base_url() + "/p", "1.0.0");

    ASSERT_EQ(describe(out.result), "installed 1.0.0");
    // Reports follow the unfolded bytes: 600000 / 102400 gives five full steps.
    ASSERT_GE(out.reports.size(), 5u);
    EXPECT_TRUE(std::ranges::all_of(out.reports, [](float f) { return f == 0.0f; }));
}

TEST(InstallRawTest, HugeAnnouncedLengthWithAShortBodyDoesNotCrash) {
    testsupport::TempDataDir data;
    const std::string body = small_package();
    // 1 TiB makes the HTTP layer wait for bytes that never come; a length beyond its range
    // is dropped there, so the short body simply arrives whole and installs.
    const std::pair<std::string, bool> cases[] = {
        {"1099511627776", false},
        {"18446744073709551615", true},
    };
    for (const auto& [value, installs] : cases) {
        SCOPED_TRACE(value);
        RawResponder raw({
            {"/p", {RawResponder::reply_bytes("Content-Length: " + value + "\r\n", body)}},
            {"/p.sha256", {RawResponder::reply_bytes("", testsupport::sha256_hex(body))}},
        });

        auto out = run_install(raw.base_url() + "/p", "1.0.0");

        if (installs) {
            EXPECT_EQ(describe(out.result), "installed 1.0.0");
        } else {
            // The body stops short of the announced length, so this is an error while reading and
            // not a checksum mismatch.
            EXPECT_TRUE(error_of(out.result).starts_with("Read failed: ")) << describe(out.result);
            EXPECT_EQ(files_below(data.path()), std::set<std::string>{});
        }
    }
}

TEST(InstallRawTest, SilentServerTimesOutWithinSeconds) {
    testsupport::TempDataDir data;
    // Announces 1000000 bytes and delivers 1000, so the client has a valid head and the start of a
    // body when the silence begins.
    const std::string partial =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x');
    struct Case {
        std::string reply;
        std::string prefix;
    };
    // The prefix tells how far the run got: Read failed once the answer has begun, Download failed
    // when no answer came.
    const Case cases[] = {
        {partial, "Read failed: "},  // goes silent in the middle of the body
        {"", "Download failed: "},   // accepts the connection and never answers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        RawResponder raw({{"/p", {c.reply, true}}});
        const auto started = std::chrono::steady_clock::now();

        auto out = run_install(raw.base_url() + "/p", "1.0.0",
                               both_requests({.connect_timeout = 2s, .slow_window = 1s}));

        // Far above the one-second window, to leave room for a loaded machine, yet short enough to
        // show that the limits set here were in force.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_FALSE(out.result);
        EXPECT_TRUE(out.result.error().starts_with(c.prefix)) << out.result.error();
        EXPECT_NE(out.result.error().find("too slow"), std::string::npos) << out.result.error();
    }
}

// Small gzip-coded bodies that once inflated without bound into memory and into the report.
TEST(InstallRawTest, InflatingBodiesStopAtTheirLimits) {
    testsupport::TempDataDir data;
    const std::string package = testsupport::pad_to_size(small_package(), 300000);
    const std::string small = small_package();
    const std::string gzip_coded = "Content-Encoding: gzip\r\n";
    struct Case {
        std::string package_reply;
        std::string checksum_reply;
        std::string failure;
    };
    // The limits count bytes after unfolding. The first package unfolds to 300000 against a limit
    // of 200000, and the second checksum to 4194304 against 262144, sixteen times as much.
    const Case cases[] = {
        {RawResponder::reply_bytes(gzip_coded, testsupport::gzip(package)),
         RawResponder::reply_bytes("", testsupport::sha256_hex(package)),
         "Read failed: the response body exceeds the limit of 200000 bytes"},
        {RawResponder::reply_bytes("", small),
         RawResponder::reply_bytes(gzip_coded, testsupport::gzip(std::string(4 << 20, 'a'))),
         "Read SHA256 failed: the response body exceeds the limit of 262144 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        RawResponder raw({{"/p", {c.package_reply}}, {"/p.sha256", {c.checksum_reply}}});
        // Built directly and not with both_requests, because the two requests need different
        // limits here.
        orvo::InstallSettings settings;  // the checksum keeps its real limit
        settings.package.max_body = 200000;

        auto out = run_install(raw.base_url() + "/p", "1.0.0", settings);

        EXPECT_EQ(error_of(out.result), c.failure);
        EXPECT_EQ(files_below(data.path()), std::set<std::string>{});
    }
}

// A byte now and then never trips the stall limit: the package needs a minimum speed, the
// checksum ends at its deadline.
TEST(InstallDripTest, SlowDripsFailWithTheTimeOutText) {
    testsupport::TempDataDir data;
    const std::string package = small_package();
    testsupport::LoopbackServer server;
    testsupport::Gate gate;
    auto open = gate.handle();
    // The handle is captured by value, so each handler has its own copy to pass on to the drip.
    server.http.Get("/drip", [open](const httplib::Request&, httplib::Response& res) {
        testsupport::serve_drip(res, open);
    });
    server.http.Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    server.http.Get("/ok.sha256", [open](const httplib::Request&, httplib::Response& res) {
        testsupport::serve_drip(res, open);
    });
    server.start();
    auto settings = both_requests();
    // Fails the package when less than 1024 bytes per second arrive over the two-second window set
    // on the next line, even though the connection is never quite silent.
    settings.package.min_speed = 1024;
    settings.package.slow_window = 2s;
    // A limit on the whole request, however steadily its bytes come in.
    settings.checksum.deadline = 2s;

    // For /drip the package itself is too slow, so its checksum plays no part. For /ok the package
    // arrives at once and the checksum drips; its text is cut before the elapsed time, which
    // differs from run to run.
    const std::pair<std::string, std::string> cases[] = {
        {"/drip",
         "Read failed: Operation too slow. Less than 1024 bytes/sec transferred the last 2 "
         "seconds"},
        {"/ok", "Read SHA256 failed: Operation timed out after "},
    };
    for (const auto& [path, failure] : cases) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        auto out = run_install(server.base_url() + path, "1.0.0", settings);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        EXPECT_TRUE(error_of(out.result).starts_with(failure)) << describe(out.result);
        EXPECT_EQ(files_below(data.path()), std::set<std::string>{});
    }
}

}  // namespace

namespace {

// A package that reached https by a redirect has its digest fetched over https too, or not at all.
TEST(InstallOverHttpsTest, TheChecksumOfAPackageThatReachedHttpsStaysThere) {
    testsupport::TempDataDir data;
    const std::string package = small_package();
    testsupport::LoopbackServer plain;
    testsupport::TlsServer tls;
    // Counts requests for the digest over plain http, to tell a refusal before asking from an
    // answer that was thrown away.
    std::atomic<int> plain_checksums{0};
    plain.http.Get("/up", [&](const httplib::Request&, httplib::Response& res) {
        // The address is read when the request comes in, by which time the TLS server has been
        // started.
        res.set_redirect(tls.base_url() + "/p");
    });
    // Would hand out the correct digest, so the second installation would succeed if this answer
    // were used.
    plain.http.Get("/up.sha256", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_checksums;
        res.set_content(testsupport::sha256_hex(package), "text/plain");
    });
    tls.http().Get("/p", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    tls.http().Get("/p.sha256", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(testsupport::sha256_hex(package), "text/plain");
    });
    plain.start();
    tls.start();
    // The client has to be given the test server's own certificate authority, or the https
    // requests would fail before the rule under test is reached.
    auto settings = both_requests({.ca_file = tls.ca_file()});

    EXPECT_EQ(describe(run_install(tls.base_url() + "/p", "1.0.0", settings).result),
              "installed 1.0.0");
    // The checksum address is formed from the URL that was asked for, not from the one the
    // redirect led to. It is therefore plain http, and the error names it.
    EXPECT_EQ(
        error_of(run_install(plain.base_url() + "/up", "2.0.0", settings).result),
        "Read SHA256 failed: " + plain.base_url() + "/up.sha256: refused, plain http after https");
    EXPECT_EQ(plain_checksums, 0);
    EXPECT_EQ(orvo::read_current_version(), "1.0.0");
}

}  // namespace

namespace {

const std::string BUSY = "Install failed: " + std::string(orvo::INSTALL_BUSY);

// While one installation runs, a second in the same data folder fails at once, and nothing of
// the first (its download, its unpacking) is touched by the second's clean-up. "At once" is
// shown without a clock: the first stays held mid-download until the second has returned, so
// a second that waited for the first would still be waiting.
TEST(InstallConcurrencyTest, ASecondInstallationFailsAtOnceWhileOneRuns) {
    testsupport::TempDataDir data;
    const std::string package = testsupport::pad_to_size(small_package(), 400000);
    // True until the first installation has been held once, so later downloads from the same
    // server run through without a stop.
    std::atomic<bool> first_request{true};
    testsupport::LoopbackServer server;
    testsupport::Gate gate;
    auto open = gate.handle();
    server.http.Get("/p", [&, open](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", "\"e1\"");
        // Serves the body in two steps. The call at offset 0 sends the first 200000 bytes, and the
        // call at 200000 sends the rest, after the wait if it is the first installation's.
        res.set_content_provider(
            package.size(), "application/octet-stream",
            [&, open](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t half = package.size() / 2;
                // Only the first installation is held, for far longer than a loaded machine
                // needs: a second that waited for it fails here with its own result, not at
                // the test's time limit.
                if (offset >= half && first_request.exchange(false))
                    testsupport::Gate::hold(open, 45s);
                // Stopping at the half gives the server a second call, and that call is where the
                // wait takes place.
                const std::size_t end = offset < half ? half : package.size();
                return sink.write(package.data() + offset, end - offset);
            });
    });
    server.http.Get("/p.sha256", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(testsupport::sha256_hex(package), "text/plain");
    });
    server.start();
    const std::string url = server.base_url() + "/p";

    // A default Result would be a success with an empty version, so it starts as a failure that is
    // easy to recognise.
    Result first = std::unexpected(std::string("not run"));
    std::atomic<bool> first_ended{false};
    std::thread running([&] {
        first = orvo::install_package(url, "1.0.0", nullptr, both_requests());
        // Set after the result is stored, so a true value means that the first installation has
        // returned, whether it worked or not.
        first_ended = true;
    });
    // The server sending its first half says nothing of the client: the download is on disk
    // only once the first installation has read the answer's head and made its file.
    const fs::path download = orvo::partial_path("1.0.0");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Also ends when the first installation has already returned or the time is up, so a failure
    // there shows in the checks below and not as an endless loop.
    while (!fs::exists(download) && !first_ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The kept download, and the folder it is unpacked into as it arrives.
    const std::set<std::string> during = listing(orvo::versions_dir());
    ASSERT_EQ(during.size(), 2u);
    // The set is sorted and p comes before s, so the download is the first name and the unpacking
    // folder the last.
    EXPECT_EQ(*during.begin(), ".partial-1.0.0");
    EXPECT_TRUE(during.rbegin()->starts_with(".staging-")) << *during.rbegin();

    // The second round asks for the very version that is being installed, whose download file it
    // would otherwise share with the first.
    for (const std::string version : {"2.0.0", "1.0.0"}) {
        SCOPED_TRACE(version);
        const Result second = run_install(url, version).result;
        // Checked right after the call returns: the first installation is still being held, so a
        // true value here means that the second outlasted it.
        EXPECT_FALSE(first_ended) << "the second installation waited for the first";
        EXPECT_EQ(describe(second), "failed: " + BUSY);
        EXPECT_EQ(listing(orvo::versions_dir()), during);
    }
    *open = true;
    // The result may be read only after this, as the other thread writes it without a lock.
    running.join();

    EXPECT_EQ(describe(first), "installed 1.0.0");
    // Comparing with a plain string is true just when there is a value and it is equal, so a busy
    // error fails here as well.
    EXPECT_EQ(run_install(url, "2.0.0").result, "2.0.0");  // free again once it ended
}

// An installation in another process excludes ours until it ends, however it ends: the lock of
// a killed installation never blocks the next one.
TEST(InstallConcurrencyTest, AnInstallationInAnotherProcessExcludesOursUntilItEnds) {
    testsupport::TempDataDir data;
    testsupport::LoopbackServer server;
    const std::string package = small_package();
    server.http.Get("/p", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    server.http.Get("/p.sha256", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(testsupport::sha256_hex(package), "text/plain");
    });
    server.start();
    // Starts a helper program with this process's environment and a pipe on its output, through
    // which it can say when it is ready.
    orvo::AgentCommand command{.program = HOLD_INSTALL_LOCK_PATH,
                               .env = orvo::platform::environment(),
                               .stdout_handle = orvo::StdHandle::Pipe};
    auto holder = skyloom::ChildProcess::spawn(command);
    ASSERT_TRUE(holder) << holder.error();
    auto out = holder->take_stdout();
    std::string line;
    char buffer[64];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A pipe may deliver the line in pieces, so it is collected up to the line break. An error,
    // the deadline or the end of the output leaves it incomplete, and the comparison below fails.
    while (line.find('\n') == std::string::npos) {
        auto got = out->read_until(buffer, deadline);
        if (!got || *got == 0) break;
        line.append(buffer, *got);
    }
    // From this line on the helper has the lock. Installing earlier could get there first and
    // succeed.
    ASSERT_EQ(line, "held\n");

    EXPECT_EQ(run_install(server.base_url() + "/p", "1.0.0").result, std::unexpected(BUSY));
    // The refusal comes before the download file is made, so the busy run leaves no trace of its
    // own.
    EXPECT_FALSE(fs::exists(orvo::versions_dir() / ".partial-1.0.0"));
    // Ends the helper by force, so it has no chance to give the lock back itself. Waiting for its
    // end matters as well: an installation started while it was still dying could find the lock
    // held.
    holder->kill_and_wait();

    EXPECT_EQ(describe(run_install(server.base_url() + "/p", "1.0.0").result), "installed 1.0.0");
}

}  // namespace
