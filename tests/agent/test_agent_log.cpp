// The agent's log: its output read to the end whatever it writes, rotated and bounded, never
// written through a link, and a full disk costing lines, not the agent.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/agent/agent_log.hpp"
#include "desktop/agent/agent_output.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;
using skyloom::AgentLog;
using skyloom::ChildProcess;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path older(const fs::path& log, int number) {
    fs::path path = log;
    path += "." + std::to_string(number);
    return path;
}

// Runs the installed fake agent's start role with both streams read into `log` until both have
// ended.
std::shared_ptr<skyloom::AgentOutput> run_into_log(const testsupport::TempDataDir& dir,
                                                   const nlohmann::json& start,
                                                   std::shared_ptr<AgentLog> log) {
    const auto agent = orvo::agent_path("1.0.0");
    testsupport::write_fake_script(dir.path(), {{"start", start}});
    auto child = ChildProcess::spawn(
        command_for(agent, {"start", "--foreground"}, orvo::StdHandle::Pipe, orvo::StdHandle::Pipe),
        ChildProcess::Lifetime::BoundToProgram);
    if (!child) throw std::runtime_error(child.error());
    auto output = std::make_shared<skyloom::AgentOutput>();
    output->log = std::move(log);
    output->open_streams = 2;
    std::thread out(skyloom::read_agent_stream, std::move(*child->take_stdout()), output, false);
    std::thread err(skyloom::read_agent_stream, std::move(*child->take_stderr()), output, true);
    EXPECT_TRUE(child->wait());
    out.join();
    err.join();
    EXPECT_EQ(output->open_streams, 0);
    return output;
}

// 10 MB of output and a line of 200 KiB: four files of at most 1 MiB, the newest lines in the
// log itself, the long line cut to 64 KiB and the line after it whole.
TEST(AgentLog, RotatesAtOneMibKeepingThreeOlderFilesUnderAFlood) {
    testsupport::TempDataDir dir;
    const fs::path path = dir.path() / "logs" / "orvo-cli.log";
    auto log = std::make_shared<AgentLog>(path);
    testsupport::install_fake_agent(dir.path(), "1.0.0");
    auto output = run_into_log(
        dir, {{"flood_bytes", 10'000'000}, {"long_line_bytes", 200 * 1024}, {"exit_code", 0}}, log);
    for (const auto& file : {path, older(path, 1), older(path, 2), older(path, 3)}) {
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_LE(fs::file_size(file), skyloom::LOG_ROTATE_BYTES) << file;
        EXPECT_GT(fs::file_size(file), skyloom::LOG_ROTATE_BYTES / 2) << file;
    }
    EXPECT_FALSE(fs::exists(older(path, 4)));
    EXPECT_EQ(log->dropped(), 0u);
    const std::string newest = read_all(path);
    EXPECT_NE(newest.find("Z stderr: tail\n"), std::string::npos);
    const auto cut = newest.find("Z stderr: y");
    ASSERT_NE(cut, std::string::npos);
    const auto line_start = cut + std::string("Z stderr: ").size();
    EXPECT_EQ(newest.find('\n', line_start) - line_start, skyloom::MAX_LOG_LINE);
    EXPECT_EQ(output->last_error_line, "tail");
}

// The log's name may hold a link or a second name of a file elsewhere: that file is never
// written, a new log takes the name. (Windows lets only administrators make symbolic links.)
TEST(AgentLog, NeverWritesThroughALinkAtItsName) {
#ifdef _WIN32
    for (const bool hard : {true}) {
#else
    for (const bool hard : {false, true}) {
#endif
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        testsupport::TempDataDir dir;
        const fs::path path = dir.path() / "logs" / "orvo-cli.log";
        const fs::path elsewhere = dir.path() / "elsewhere.txt";
        std::ofstream(elsewhere, std::ios::binary) << "keep\n";
        fs::create_directories(path.parent_path());
        if (hard)
            fs::create_hard_link(elsewhere, path);
        else
            fs::create_symlink(elsewhere, path);
        AgentLog log(path);
        log.write_line("stdout", "a line");
        EXPECT_EQ(read_all(elsewhere), "keep\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        EXPECT_NE(read_all(path).find("stdout: a line\n"), std::string::npos);
#ifndef _WIN32
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    }
}

#ifndef _WIN32

// A file size limit stands in for a full disk: writes fail as they would there.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Lines that cannot be written are dropped and counted, and the count is written once the disk
// has room again; the agent's output is read on all the while.
TEST(AgentLog, AFullDiskDropsAndCountsLines) {
    testsupport::TempDataDir dir;
    const fs::path path = dir.path() / "logs" / "orvo-cli.log";
    auto log = std::make_shared<AgentLog>(path);
    log->write_line("stdout", "before");
    testsupport::install_fake_agent(dir.path(), "1.0.0");
    testsupport::write_fake_script(dir.path(), {});
    {
        FileSizeLimit full(fs::file_size(path) + 1000);
        auto output = run_into_log(dir, {{"flood_bytes", 100'000}, {"exit_code", 0}}, log);
        EXPECT_GT(log->dropped(), 900u);
        EXPECT_LT(log->dropped(), 1000u);
    }
    const auto dropped = log->dropped();
    log->write_line("stdout", "after");
    const std::string text = read_all(path);
    EXPECT_NE(text.find("skyloom: " + std::to_string(dropped) +
                        " lines of the agent could not be written\n"),
              std::string::npos)
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_NE(text.find("stdout: after\n"), std::string::npos);
    EXPECT_EQ(log->dropped(), dropped);
}

#endif

}  // namespace
