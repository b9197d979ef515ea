// One window per data folder, with the real program as the other process: a second start hands
// over to the first and ends with 0, another folder is another instance, and a killed program's
// lock does not block the next start; asked to end by a signal, the program ends as if its
// window were closed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <csignal>
#include <cstring>

#include "desktop/program/single_instance.hpp"
#include "tests/demo/child.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using demotest::Child;
using Clock = std::chrono::steady_clock;

// The real program on the offscreen platform, for the folder NESTARI_ORVO_DIR names now. With
// `errors`, its standard error goes to that file (the shell execs it: the pid stays its own);
// `args` follow the program's name.
std::unique_ptr<Child> start_skyloom(const fs::path& folder, const fs::path& errors = {},
                                     const std::vector<std::string>& args = {}) {
    ::setenv("NESTARI_ORVO_DIR", folder.c_str(), 1);
    std::vector<std::string> argv{SKYLOOM_PATH};
    if (!errors.empty())
        argv = {"/bin/sh", "-c", "e=$1; shift; exec \"$0\" \"$@\" 2>\"$e\"", SKYLOOM_PATH, errors};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, false);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<long> lock_owner(const fs::path& folder) {
    std::ifstream in(folder / "skyloom.lock");
    long pid = 0;
    if (!(in >> pid)) return std::nullopt;
    return pid;
}

// Waits until the program with `pid` holds the folder's lock.
bool holds_lock(const fs::path& folder, long pid) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        if (lock_owner(folder) == pid) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

// Asks whoever holds the folder to show itself, as a later start would.
int knock(const fs::path& folder) {
    skyloom::SingleInstance probe(folder);
    if (probe.is_first()) return -1;
    return probe.hand_over(60s);
}

TEST(SingleInstance, SecondStartBringsTheFirstWindowToTheFrontAndEndsWithZero) {
    testsupport::TempDataDir dir;
    // A folder too deep for a socket path is answered under a name hashed from it.
    for (const fs::path& folder : {dir.path(), dir.path() / std::string(120, 'd')}) {
        SCOPED_TRACE(folder.string());
        skyloom::SingleInstance first(folder);
        ASSERT_TRUE(first.is_first());
        QWidget window;
        window.showMinimized();
        first.serve(window);

        auto second = start_skyloom(folder);
        std::optional<int> status;
        const auto deadline = Clock::now() + 60s;
        while (!status && Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            status = second->wait(0ms);
        }
        EXPECT_EQ(status, 0);
        QApplication::processEvents();
        EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(QApplication::activeWindow(), &window);
    }
}

// The program takes no arguments: Qt's own options on its command line change nothing, so a
// platform that does not exist does not keep a second start from handing over.
TEST(SingleInstance, QtOptionsOnTheCommandLineAreIgnored) {
    testsupport::TempDataDir dir;
    testsupport::TempDataDir logs;
    skyloom::SingleInstance first(dir.path());
    ASSERT_TRUE(first.is_first());
    QWidget window;
    first.serve(window);
    const fs::path errors = logs.path() / "stderr.txt";
    auto second = start_skyloom(dir.path(), errors,
                                {"-platform", "no-such-platform", "-style", "no-such-style",
                                 "-stylesheet", "/nonexistent.qss", "-reverse"});
    std::optional<int> status;
    const auto deadline = Clock::now() + 60s;
    while (!status && Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        status = second->wait(0ms);
    }
    EXPECT_EQ(status, 0) << read_file(errors);
    EXPECT_EQ(read_file(errors).find("no-such"), std::string::npos) << read_file(errors);
}

TEST(SingleInstance, OneProgramPerFolderAndAKilledProgramsLockIsTakenOver) {
    testsupport::TempDataDir one;
    testsupport::TempDataDir other;

    auto first = start_skyloom(one.path());
    ASSERT_TRUE(holds_lock(one.path(), first->pid()));
    EXPECT_EQ(knock(one.path()), 0);
    EXPECT_EQ(start_skyloom(one.path())->wait(60s), 0);
    EXPECT_EQ(first->wait(0ms), std::nullopt) << "the first program keeps running";

    auto independent = start_skyloom(other.path());
    ASSERT_TRUE(holds_lock(other.path(), independent->pid()));
    EXPECT_EQ(knock(other.path()), 0);

    first->send_signal(SIGKILL);
    ASSERT_EQ(first->wait(30s), 128 + SIGKILL);
    ASSERT_TRUE(lock_owner(one.path()).has_value()) << "the killed program left its lock";
    auto next = start_skyloom(one.path());
    ASSERT_TRUE(holds_lock(one.path(), next->pid()));
    EXPECT_EQ(knock(one.path()), 0);
    EXPECT_EQ(next->wait(0ms), std::nullopt);
    EXPECT_EQ(independent->wait(0ms), std::nullopt);
}

// A session that ends, kill or Ctrl-C: the event loop ends as when the window is closed, so the
// program stops its agent (App's destructor), exits with 0 and gives up the folder's lock. Qt
// has nothing to complain about on the way: the threads started before the QApplication
// exists do not take the main thread's place.
TEST(SingleInstance, TerminationSignalsEndTheProgramCleanly) {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        testsupport::TempDataDir dir;
        testsupport::TempDataDir logs;
        const fs::path errors = logs.path() / "stderr.txt";
        auto program = start_skyloom(dir.path(), errors);
        ASSERT_TRUE(holds_lock(dir.path(), program->pid()));
        // Once it answers a knock, its window and event loop are up.
        ASSERT_EQ(knock(dir.path()), 0);
        program->send_signal(signal);
        EXPECT_EQ(program->wait(30s), 0);
        EXPECT_FALSE(fs::exists(dir.path() / "skyloom.lock"));
        EXPECT_EQ(read_file(errors).find("main() thread"), std::string::npos) << read_file(errors);
    }
}

}  // namespace
