// The warning log in the data folder, which stands in for standard error on Windows: lines
// arrive in order in UTF-8, the log stays bounded, and a name that is not ours is refused.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/disk/atomic_file.hpp"
#include "launcher/disk/warning_log.hpp"
#include "launcher/support/platform.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    auto bytes = orvo::read_file(path);
    return bytes ? *bytes : std::string("<") + bytes.error() + ">";
}

// Each line as written, after its time stamp ("2027-01-01T01:02:03Z ").
std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(log.substr(at + 21, end - at - 21));
        at = end + 2;
    }
    return lines;
}

TEST(WarningLogWindows, LinesArriveInOrderInUtf8) {
    testsupport::TempDataDir dir;
    const std::string chinese = "Warning: cannot lock C:\\数据\\skyloom.lock: 拒绝访问。";
    ASSERT_TRUE(orvo::append_warning_log(dir.path(), "Warning: first\n"));
    ASSERT_TRUE(orvo::append_warning_log(dir.path(), chinese));
    const std::string log = read(dir.path() / "logs" / "skyloom.log");
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{"Warning: first", chinese}));
    EXPECT_EQ(log.substr(4, 1) + log.substr(10, 1) + log.substr(19, 2), "-TZ ");
}

// Past the limit the log becomes skyloom.log.1 once; a long line is cut.
TEST(WarningLogWindows, StaysBoundedAndRotatesOnce) {
    testsupport::TempDataDir dir;
    const std::string line(1000, 'w');
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(orvo::append_warning_log(dir.path(), line));
    ASSERT_TRUE(orvo::append_warning_log(dir.path(), std::string(100000, 'x')));
    const fs::path logs = dir.path() / "logs";
    std::uintmax_t total = 0;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(entry.file_size(), orvo::WARNING_LOG_LIMIT) << entry.path();
        total += entry.file_size();
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"skyloom.log", "skyloom.log.1"}));
    EXPECT_LE(total, 2 * orvo::WARNING_LOG_LIMIT);
    const auto last = lines_of(read(logs / "skyloom.log"));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), std::string(orvo::WARNING_LINE_LIMIT, 'x'));
}

// A hard link at the log's name would write into someone else's file; a folder there is not a log.
TEST(WarningLogWindows, RefusesANameThatIsNotItsOwn) {
    testsupport::TempDataDir dir;
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    ASSERT_TRUE(orvo::write_file_atomically(elsewhere, "theirs"));
    ASSERT_TRUE(::CreateHardLinkW((logs / "skyloom.log").c_str(), elsewhere.c_str(), nullptr));
    EXPECT_FALSE(orvo::append_warning_log(dir.path(), "Warning: x"));
    EXPECT_EQ(read(elsewhere), "theirs");

    fs::remove(logs / "skyloom.log");
    fs::create_directories(logs / "skyloom.log");
    EXPECT_FALSE(orvo::append_warning_log(dir.path(), "Warning: x"));
}

}  // namespace
