// The installation on Windows: the package streams through the download and the unpacking into
// its version folder, the agent must be a Windows program, and a full disk (while the package
// is kept or while it is unpacked) says so and keeps what may be continued. The disk is made to
// fail by standing in for the C runtime's and libarchive's write calls.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/partial_download.hpp"
#include "tests/support/import_patch_windows.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using testsupport::file_entry;

namespace {

const std::string AGENT(orvo::AGENT_EXECUTABLE);
const std::string NOT_A_PROGRAM =
    "Extract failed: " + AGENT + " in the package is not a program for this system";

// Bytes that do not compress, so the package comes in many pieces.
std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::string error_of(const std::expected<std::string, std::string>& result) {
    return result ? "installed " + *result : result.error();
}

// The C runtime's fwrite of this program, which the kept download writes through: the chosen
// call to a file (not the console) writes half its bytes, then the disk is full.
namespace kept_write {
std::atomic<int> calls_left{0};  // 0: never fails
decltype(&std::fwrite) original = nullptr;
std::size_t __cdecl stand_in(const void* data, std::size_t size, std::size_t count,
                             std::FILE* file) {
    if (file != stdout && file != stderr && calls_left > 0 && --calls_left == 0) {
        const std::size_t half = original(data, size, count / 2, file);
        errno = ENOSPC;
        return half;
    }
    return original(data, size, count, file);
}
}  // namespace kept_write

// libarchive's WriteFile, which writes only the unpacked files: fails with `error` when set.
namespace unpack_write {
std::atomic<DWORD> error{0};
decltype(&::WriteFile) original = nullptr;
BOOL WINAPI stand_in(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED at) {
    if (const DWORD refused = error; refused != 0) {
        ::SetLastError(refused);
        return FALSE;
    }
    return original(file, data, size, written, at);
}
}  // namespace unpack_write

// A loopback vendor with one package (a strong ETag, so a kept download can be continued) and
// its digest, or another text in its place.
class WindowsInstallTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir data;
    std::mutex mutex;
    std::string package = small_package("");
    std::string checksum;                  // empty: the package's digest
    std::atomic<int> package_requests{0};  // for the whole package
    std::atomic<int> range_requests{0};
    testsupport::LoopbackServer server;  // after what its handler uses: it stops before they go

    static void SetUpTestSuite() {
        testsupport::patch_import("fwrite", reinterpret_cast<void*>(&kept_write::stand_in),
                                  reinterpret_cast<void**>(&kept_write::original));
        testsupport::patch_import("WriteFile", reinterpret_cast<void*>(&unpack_write::stand_in),
                                  reinterpret_cast<void**>(&unpack_write::original),
                                  ::GetModuleHandleW(L"libarchive.dll"));
        ASSERT_NE(kept_write::original, nullptr);
        ASSERT_NE(unpack_write::original, nullptr);
    }

    void SetUp() override {
        server.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            if (req.path.ends_with(".sha256")) {
                res.set_content(checksum.empty() ? testsupport::sha256_hex(package) : checksum,
                                "text/plain");
                return;
            }
            ++(req.has_header("Range") ? range_requests : package_requests);
            res.set_header("ETag", "\"package-1\"");
            res.set_content(package, "application/octet-stream");
        });
        server.start();
    }

    void TearDown() override {
        kept_write::calls_left = 0;
        unpack_write::error = 0;
    }

    static std::string small_package(const std::string& agent) {
        return testsupport::build_tar_zst({file_entry(AGENT, testsupport::agent_program(agent))});
    }
    // Several MiB that do not compress: the package comes in many pieces, more than the pipe
    // between the download and the unpacking holds at once.
    static std::string large_package() {
        return testsupport::build_tar_zst(
            {file_entry(AGENT, testsupport::agent_program("agent")), testsupport::dir_entry("data"),
             file_entry("data/blob", noise(12 << 20))},
            1);
    }
    void serve(std::string bytes) {
        std::lock_guard lock(mutex);
        package = std::move(bytes);
    }

    std::expected<std::string, std::string> install(const std::string& version,
                                                    orvo::InstallSettings settings = {}) {
        return orvo::install_package(server.base_url() + "/p.tar.zst", version, nullptr, settings);
    }
    std::set<std::string> in_versions_folder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(orvo::versions_dir()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(WindowsInstallTest, APackageStreamsIntoItsVersionFolderAndAgainReplacesItWhole) {
    serve(large_package());
    ASSERT_EQ(error_of(install("2.0.0")), "installed 2.0.0");

    EXPECT_EQ(in_versions_folder(), std::set<std::string>{"2.0.0"});
    EXPECT_EQ(orvo::read_current_version(), "2.0.0");
    const fs::path folder = orvo::version_dir("2.0.0").lexically_relative(data.path());
    EXPECT_EQ(data.read(folder / AGENT), testsupport::agent_program("agent"));
    EXPECT_EQ(data.read(folder / "data" / "blob"), noise(12 << 20));
    EXPECT_EQ(package_requests, 1);

    // Windows cannot swap two folders in one step: the same version again replaces it whole.
    serve(small_package("second"));
    ASSERT_EQ(error_of(install("2.0.0")), "installed 2.0.0");
    EXPECT_EQ(in_versions_folder(), std::set<std::string>{"2.0.0"});
    EXPECT_EQ(data.read(folder / AGENT), testsupport::agent_program("second"));
    EXPECT_FALSE(fs::exists(orvo::version_dir("2.0.0") / "data"));
}

// The verdict comes once the package is in: a mismatch leaves no version folder, no staging
// folder and no kept download, and the current version stays current.
TEST_F(WindowsInstallTest, ADigestMismatchLeavesNothingOfTheNewVersion) {
    ASSERT_EQ(error_of(install("1.0.0")), "installed 1.0.0");
    serve(large_package());
    const std::string wrong(64, '0');
    {
        std::lock_guard lock(mutex);
        checksum = wrong;
    }
    EXPECT_EQ(error_of(install("2.0.0")), "SHA256 mismatch: expected " + wrong + ", got " +
                                              testsupport::sha256_hex(large_package()));
    EXPECT_EQ(in_versions_folder(), std::set<std::string>{"1.0.0"});
    EXPECT_EQ(orvo::read_current_version(), "1.0.0");
}

// Windows starts what ends in .exe; only the "MZ" of a Windows program shows that it will run.
TEST_F(WindowsInstallTest, TheAgentMustBeAWindowsProgram) {
    struct Case {
        const char* name;
        std::string agent;
        bool runs;
    };
    const Case cases[] = {
        {"Windows program", testsupport::agent_program("\x90"), true},
        {"shell script", "#!/bin/sh\necho agent\n", false},
        {"Linux program",
         "\x7f"
         "ELF\x02\x01\x01",
         false},
        {"one byte", "M", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir fresh;
        serve(testsupport::build_tar_zst({file_entry(AGENT, c.agent)}));
        const auto result = install("2.0.0");
        EXPECT_EQ(error_of(result), c.runs ? "installed 2.0.0" : NOT_A_PROGRAM);
        EXPECT_EQ(fs::exists(orvo::version_dir("2.0.0")), c.runs);
    }
}

// A zstd frame header that declares `size` unpacked bytes, and nothing after it.
std::string frame_declaring(std::uint64_t size) {
    std::string header("\x28\xb5\x2f\xfd\xc0\x00", 6);  // magic; 8-byte content size, a window
    for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(size >> (8 * i) & 0xff));
    return header;
}

// The free space is asked of the data folder's drive through its \\?\ form; a package too large
// for it fails before anything is unpacked and is kept.
TEST_F(WindowsInstallTest, ADeclaredSizeBeyondTheFreeSpaceFailsBeforeUnpacking) {
    const std::uint64_t huge = std::uint64_t{1} << 60;
    serve(frame_declaring(huge));
    orvo::InstallSettings settings;
    settings.limits.max_bytes = huge;
    const std::string result = error_of(install("2.0.0", settings));
    EXPECT_TRUE(
        result.starts_with("Extract failed: No space left on device: the package unpacks "
                           "to 1099511627776.0 MiB, "))
        << result;
    EXPECT_TRUE(result.ends_with(" MiB missing)")) << result;
    EXPECT_TRUE(fs::exists(orvo::partial_path("2.0.0")));
    EXPECT_FALSE(fs::exists(orvo::version_dir("2.0.0")));
}

// A piece the disk takes only half of is cut back off the kept file (_chsize_s), which ends
// where the last whole piece did: continued later, the package matches its digest.
TEST_F(WindowsInstallTest, AFullDiskWhileTheDownloadIsKeptLeavesOnlyWholePieces) {
    serve(large_package());
    kept_write::calls_left = 3;  // the origin line and the first piece land
    EXPECT_EQ(error_of(install("2.0.0")), "Write failed: No space left on device");
    EXPECT_EQ(kept_write::calls_left, 0);
    ASSERT_TRUE(fs::exists(orvo::partial_path("2.0.0")));
    EXPECT_GT(fs::file_size(orvo::partial_path("2.0.0")), 100u);
    EXPECT_LT(fs::file_size(orvo::partial_path("2.0.0")), large_package().size());
    EXPECT_FALSE(fs::exists(orvo::version_dir("2.0.0")));

    EXPECT_EQ(error_of(install("2.0.0")), "installed 2.0.0");
    EXPECT_EQ(package_requests, 1);
    EXPECT_EQ(range_requests, 1);
}

constexpr DWORD DISK_QUOTA_EXCEEDED = 1295;  // missing from winerror.h of mingw-w64

// Windows' own text for `error` in UTF-8, as the user reads it in their language; Wine has none
// for a few codes.
std::string system_text(DWORD error) {
    wchar_t text[512];
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         0, text, static_cast<DWORD>(std::size(text)), nullptr);
    while (length > 0 && std::iswspace(text[length - 1])) --length;
    if (length == 0) return "Unknown error " + std::to_string(error);
    char utf8[2048];
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8,
                                           sizeof utf8, nullptr, nullptr);
    return std::string(utf8, size > 0 ? static_cast<std::size_t>(size) : 0);
}

// Windows refuses to write an unpacked file: the text tells the system's reason (libarchive's
// own errno would make most of them "Invalid argument", a refused write "Bad file descriptor").
// A disk that is full, over its quota or failing says nothing about the package, which is kept
// and used again; any other refusal, and a package that does not unpack, drop it.
TEST_F(WindowsInstallTest, AFileWindowsRefusesSaysWhyAndKeepsThePackageForDiskTrouble) {
    const std::string damaged =
        testsupport::zstd_compress("this is not a tar archive, but long enough to look at");
    struct Case {
        DWORD error;  // 0: the package is damaged instead
        bool kept;
    };
    const Case cases[] = {
        {ERROR_DISK_FULL, true},          {ERROR_HANDLE_DISK_FULL, true},
        {DISK_QUOTA_EXCEEDED, true},      {ERROR_WRITE_FAULT, true},
        {ERROR_IO_DEVICE, true},          {ERROR_ACCESS_DENIED, false},
        {ERROR_INVALID_PARAMETER, false}, {0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testsupport::TempDataDir fresh;
        const int before = package_requests;
        serve(c.error != 0 ? large_package() : damaged);
        unpack_write::error = c.error;
        const std::string failure = error_of(install("2.0.0"));
        unpack_write::error = 0;
        if (c.error != 0) {
            EXPECT_EQ(failure, "Extract failed: Write failed: " + system_text(c.error));
        } else {
            EXPECT_EQ(failure, "Extract failed: Unrecognized archive format");
        }
        EXPECT_EQ(fs::exists(orvo::partial_path("2.0.0")), c.kept);
        EXPECT_FALSE(fs::exists(orvo::version_dir("2.0.0")));

        serve(large_package());
        EXPECT_EQ(error_of(install("2.0.0")), "installed 2.0.0");
        EXPECT_EQ(package_requests - before, c.kept ? 1 : 2);
    }
}

}  // namespace
