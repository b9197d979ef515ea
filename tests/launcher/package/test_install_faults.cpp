// Installations on a machine that misbehaves: the disk fills, fails or refuses at a chosen call
// (tests/support/file_faults.hpp), and what the user had must survive it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/partial_download.hpp"
#include "launcher/support/platform.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using testsupport::file_entry;
using testsupport::FileCall;
using testsupport::ScopedFileFault;

namespace {

const std::string AGENT(orvo::AGENT_EXECUTABLE);
const std::string AGENT_SCRIPT = "#!/bin/sh\necho agent\n";

// Bytes that do not compress, so the package comes in many pieces.
std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::string reason(int error) {
    return std::strerror(error);
}

// A vendor on loopback with one package (a strong ETag, so a kept download can be continued)
// and its digest; counts the requests for the whole package and those for a part of it.
class FaultTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir data;
    std::string package = testsupport::build_tar_zst({file_entry(AGENT, AGENT_SCRIPT, 0755)});
    // The handover to the server's thread goes through a socket, which ThreadSanitizer does not
    // see as one; the lock shows it, where a false report would stall the server for minutes.
    std::mutex package_mutex;
    std::atomic<int> package_requests{0};  // for the whole package
    std::atomic<int> range_requests{0};
    testsupport::LoopbackServer server;

    void SetUp() override {
        server.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // A vendor that publishes no deltas.
            if (req.path.find(".delta") != std::string::npos) {
                res.status = 404;
                return;
            }
            std::string served;
            {
                std::lock_guard lock(package_mutex);
                served = package;
            }
            if (req.path.ends_with(".sha256")) {
                res.set_content(testsupport::sha256_hex(served) + "\n", "text/plain");
                return;
            }
            ++(req.has_header("Range") ? range_requests : package_requests);
            res.set_header("ETag", "\"package-1\"");
            res.set_content(served, "application/octet-stream");
        });
        server.start();
    }

    // Changes what the server sends; the test's thread reads `package` freely.
    void serve(std::string bytes) {
        std::lock_guard lock(package_mutex);
        package = std::move(bytes);
    }

    std::string url() const { return server.base_url() + "/pkg.tar.zst"; }

    std::expected<std::string, std::string> install(const std::string& version) {
        std::ostringstream log;
        orvo::InstallSettings settings{.package = {}, .checksum = {}, .log = &log};
        auto result = orvo::install_package(url(), version, nullptr, settings);
        last_log = log.str();
        return result;
    }

    // Installed versions: 1.0.0 is marked current, 3.0.0 and 4.0.0 are there too.
    void install_three() {
        for (const char* v : {"3.0.0", "4.0.0", "1.0.0"}) ASSERT_TRUE(install(v)) << v;
        ASSERT_EQ(orvo::read_current_version(), "1.0.0");
    }

    std::set<std::string> versions() const {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(orvo::versions_dir()))
            found.insert(e.path().filename().string());
        return found;
    }

    std::string last_log;
};

std::string error_of(const std::expected<std::string, std::string>& result) {
    return result ? "installed " + *result : result.error();
}

// Whatever stops the marker from being written, the installation fails with the system's
// reason, and the version the marker still names stays with its agent.
TEST_F(FaultTest, AMarkerThatCannotBeWrittenFailsTheInstallAndKeepsItsVersion) {
    install_three();
    const std::string marker = orvo::current_marker_path().filename().string();
    const testsupport::FileFault faults[] = {
        {FileCall::Open, "." + marker + ".", ENOSPC},
        {FileCall::Open, "." + marker + ".", EDQUOT},
        {FileCall::Write, "." + marker + ".", EIO},
        {FileCall::Fsync, "." + marker + ".", EIO},
        {FileCall::Rename, marker, EPERM},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(reason(fault.error));
        std::expected<std::string, std::string> result;
        {
            ScopedFileFault failing(fault);
            result = install("2.0.0");
            EXPECT_EQ(failing.failed(), 1);
        }
        EXPECT_EQ(error_of(result), "Write config failed: " + reason(fault.error));
        EXPECT_EQ(orvo::read_current_version(), "1.0.0");
        EXPECT_TRUE(fs::is_regular_file(orvo::version_dir("1.0.0") / AGENT));
        EXPECT_EQ(last_log.find("Removing old version cli: 1.0.0"), std::string::npos) << last_log;
    }
    // Nothing of the failures lingers: the next installation marks and prunes as usual (1.0.0,
    // the version it replaces, stays to fall back on).
    ASSERT_EQ(error_of(install("5.0.0")), "installed 5.0.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"1.0.0", "3.0.0", "4.0.0", "5.0.0"}));
}

TEST_F(FaultTest, AFolderAtTheMarkerFailsTheInstallAndNothingIsPruned) {
    install_three();
    fs::remove(orvo::current_marker_path());
    fs::create_directory(orvo::current_marker_path());

    EXPECT_EQ(error_of(install("2.0.0")), "Write config failed: " + reason(EISDIR));
    EXPECT_EQ(versions(), (std::set<std::string>{"1.0.0", "2.0.0", "3.0.0", "4.0.0"}));
}

}  // namespace

// Where the folders cannot be swapped in one step, the current version's folder steps aside
// before the new one moves in; stopped in between (here both later renames fail, as a kill
// would leave it), the marker names a missing folder. The next installation, even one that
// fails, and the next start give the old copy back; nothing deletes it.
TEST_F(FaultTest, AReplacementStoppedBetweenItsStepsGivesTheCurrentVersionBack) {
    const std::string old_agent = "#!/bin/sh\necho old\n";
    for (const bool by_start : {false, true}) {
        SCOPED_TRACE(by_start ? "program start" : "next installation");
        testsupport::TempDataDir fresh;
        serve(testsupport::build_tar_zst({file_entry(AGENT, old_agent, 0755)}));
        ASSERT_TRUE(install("2.0.0"));
        serve(testsupport::build_tar_zst({file_entry(AGENT, AGENT_SCRIPT, 0755)}));
        {
            ScopedFileFault no_exchange({FileCall::Exchange, "", EINVAL});
            ScopedFileFault stuck({FileCall::Rename, "/2.0.0", EIO, 1});
            EXPECT_EQ(error_of(install("2.0.0")), "Extract failed: " + reason(EIO));
            EXPECT_EQ(stuck.failed(), 2);
        }
        ASSERT_FALSE(fs::exists(orvo::version_dir("2.0.0")));
        ASSERT_EQ(orvo::read_current_version(), "2.0.0");

        if (by_start) {
            orvo::recover_interrupted_install();
        } else {
            serve(testsupport::build_tar_zst({}));
            EXPECT_EQ(error_of(install("2.0.0")), "Extract failed: the package holds no " + AGENT);
        }

        std::ifstream agent(orvo::version_dir("2.0.0") / AGENT);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(agent), {}), old_agent);
        if (!by_start) {
            EXPECT_EQ(versions(), (std::set<std::string>{"2.0.0"}));
        }
    }
}

// A disk that fills or fails while the package unpacks: the text says so, and the package,
// whose digest matched, is kept, so the next attempt needs no download. Any other refusal
// leaves nothing to reuse.
TEST_F(FaultTest, AFullOrFailingDiskDuringUnpackIsNamedAndKeepsTheVerifiedDownload) {
    struct Case {
        int error;
        bool kept;
    };
    for (const Case c :
         {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EIO, true}, Case{EPERM, false}}) {
        SCOPED_TRACE(reason(c.error));
        testsupport::TempDataDir fresh;
        ASSERT_TRUE(install("1.0.0"));
        const int before = package_requests;
        {
            ScopedFileFault failing({FileCall::Write, "/.staging-", c.error});
            const auto result = install("2.0.0");
            EXPECT_EQ(error_of(result), "Extract failed: Write failed: " + reason(c.error));
        }
        EXPECT_EQ(fs::exists(orvo::partial_path("2.0.0")), c.kept);
        EXPECT_EQ(versions().count("2.0.0"), 0u);
        EXPECT_EQ(orvo::read_current_version(), "1.0.0");

        EXPECT_EQ(error_of(install("2.0.0")), "installed 2.0.0");
        EXPECT_EQ(package_requests - before, c.kept ? 1 : 2);
    }
}

// A zstd frame header that declares `size` unpacked bytes, and nothing after it.
std::string frame_declaring(std::uint64_t size) {
    std::string header("\x28\xb5\x2f\xfd\xc0\x00", 6);  // magic; 8-byte content size, a window
    for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(size >> (8 * i) & 0xff));
    return header;
}

// The size a package declares is checked before anything is unpacked: against the limit, and
// against the free space, saying how much is missing; a package too large for the disk is kept.
TEST_F(FaultTest, ADeclaredSizeBeyondTheLimitOrTheFreeSpaceFailsBeforeUnpacking) {
    const std::uint64_t huge = std::uint64_t{1} << 60;
    serve(frame_declaring(huge));
    EXPECT_EQ(error_of(install("2.0.0")),
              "Extract failed: archive unpacks to more than 4294967296 bytes");
    EXPECT_FALSE(fs::exists(orvo::partial_path("2.0.0")));

    std::ostringstream log;
    orvo::InstallSettings settings{.package = {}, .checksum = {}, .log = &log};
    settings.limits.max_bytes = huge;
    const auto result = orvo::install_package(url(), "2.0.0", nullptr, settings);
    const std::string start =
        "Extract failed: " + reason(ENOSPC) + ": the package unpacks to 1099511627776.0 MiB, ";
    EXPECT_TRUE(error_of(result).starts_with(start)) << error_of(result);
    EXPECT_TRUE(error_of(result).ends_with(" MiB missing)")) << error_of(result);
    EXPECT_TRUE(fs::exists(orvo::partial_path("2.0.0")));
    EXPECT_FALSE(fs::exists(orvo::version_dir("2.0.0")));
}

// The package grows in pieces; a disk that refuses one says so as a write failure, and what
// arrived before is kept and continued the next time.
TEST_F(FaultTest, AWriteFailureOfTheDownloadSaysSoAndKeepsWhatArrived) {
    serve(testsupport::build_tar_zst(
        {file_entry(AGENT, AGENT_SCRIPT, 0755), file_entry("data", noise(3 << 20))}, 1));
    {
        // The origin line and the first piece land, then the disk is full.
        ScopedFileFault full({FileCall::Write, "/.partial-2.0.0", ENOSPC, 2});
        EXPECT_EQ(error_of(install("2.0.0")), "Write failed: " + reason(ENOSPC));
        EXPECT_EQ(full.failed(), 1);
    }
    ASSERT_TRUE(fs::exists(orvo::partial_path("2.0.0")));
    EXPECT_GT(fs::file_size(orvo::partial_path("2.0.0")), 100u);
    EXPECT_LT(fs::file_size(orvo::partial_path("2.0.0")), package.size());

    EXPECT_EQ(error_of(install("2.0.0")), "installed 2.0.0");
    EXPECT_EQ(package_requests, 1);
    EXPECT_EQ(range_requests, 1);
}

// Each flush that a promise rests on is checked: the kept download before it is trusted, the
// folder holding a new marker, a new folder's entry in its parent.
TEST_F(FaultTest, AFailedFlushFailsWhatItGuards) {
    {
        ScopedFileFault failing({FileCall::Fsync, "/.partial-1.0.0", EIO});
        EXPECT_EQ(error_of(install("1.0.0")), "Write failed: " + reason(EIO));
    }
    EXPECT_FALSE(fs::exists(orvo::partial_path("1.0.0")));
    {
        // The data folder's own flush after the new version is in place comes first.
        ScopedFileFault failing({.call = FileCall::Fsync,
                                 .path_part = data.path().string(),
                                 .error = EIO,
                                 .skip = 1,
                                 .whole = true});
        EXPECT_EQ(error_of(install("1.0.0")), "Write config failed: " + reason(EIO));
    }
    {
        // Any one file of the unpacked tree, flushed beside the others.
        ScopedFileFault failing({FileCall::Fsync, "/.staging-", EIO, 1});
        EXPECT_EQ(error_of(install("2.0.0")), "Extract failed: " + reason(EIO));
        EXPECT_EQ(failing.failed(), 1);
    }
    EXPECT_FALSE(fs::exists(orvo::version_dir("2.0.0")));
    testsupport::TempDataDir parent;
    testsupport::EnvGuard restore;
    testsupport::set_env_path("NESTARI_ORVO_DIR", parent.path() / "data");
    {
        ScopedFileFault failing({.call = FileCall::Fsync,
                                 .path_part = parent.path().string(),
                                 .error = EIO,
                                 .whole = true});
        EXPECT_EQ(error_of(install("1.0.0")), "Create dir failed: " + reason(EIO));
    }
}
