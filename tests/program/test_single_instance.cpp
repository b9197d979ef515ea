// One window per data folder, with the real program as the other process: a second start hands
// over to the first and ends with 0, another folder is another instance, and whatever a killed
// program or a mishap left at the lock's name does not hold up the next start; the socket lives
// only where no other user can write; asked to end by a signal, the program ends as if its
// window were closed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "desktop/program/single_instance.hpp"
#include "tests/demo/child.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/scoped_umask.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tests/support/test_env.hpp"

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
    return probe.hand_over(60s).value_or(-2);
}

// Well below the 30 s a second start waits for an answer: a start that waits that out fails.
constexpr auto PROMPTLY = 20s;

using testsupport::ScopedUmask;

fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

constexpr fs::perms OWNER_RW = fs::perms::owner_read | fs::perms::owner_write;

// The user's runtime folder, as a session has it: owner-only.
class RuntimeFolder {
  public:
    RuntimeFolder() {
        fs::permissions(folder_.path(), fs::perms::owner_all);
        testsupport::set_env_path("XDG_RUNTIME_DIR", folder_.path());
    }
    const fs::path& path() const { return folder_.path(); }

  private:
    testsupport::EnvGuard restore_{"XDG_RUNTIME_DIR"};
    testsupport::TempDataDir folder_;
};

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

bool wait_for_text(const fs::path& file, const std::string& text) {
    const auto deadline = Clock::now() + PROMPTLY;
    while (Clock::now() < deadline) {
        if (read_file(file).find(text) != std::string::npos) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

TEST(SingleInstance, SecondStartBringsTheFirstWindowToTheFrontAndEndsWithZero) {
    RuntimeFolder runtime;
    testsupport::TempDataDir dir;
    testsupport::TempDataDir outside;
    // A folder too deep for a socket path is answered in the user's runtime folder.
    for (const fs::path& folder : {dir.path(), dir.path() / std::string(120, 'd')}) {
        SCOPED_TRACE(folder.string());
        fs::create_directories(folder);
        // A link someone left at the name is replaced, never followed.
        fs::create_symlink(outside.path() / "target", folder / "skyloom.sock");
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
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside.path() / "target")));
        const bool deep = folder != dir.path();
        const auto sockets = entries_of(runtime.path());
        ASSERT_EQ(sockets.size(), deep ? 1u : 0u);
        const fs::path socket = deep ? sockets[0] : folder / "skyloom.sock";
        EXPECT_EQ(fs::symlink_status(socket).type(), fs::file_type::socket);
        EXPECT_EQ(mode_of(socket), OWNER_RW);
    }
}

// Left by an interrupted start, a crash, another machine sharing the folder, or a mishap: none
// of these is a live holder, and the window comes up without waiting out a hand-over. The lock,
// the socket and a folder the program makes are owner-only whatever the umask.
TEST(SingleInstance, WhateverIsLeftAtTheLocksNameTheWindowComesUpAtOnce) {
    ScopedUmask umask(0);
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> make;
    };
    const Case cases[] = {
        {"empty", [](const fs::path& lock) { std::ofstream{lock}; }},
        {"garbage", [](const fs::path& lock) { std::ofstream{lock} << "\x01\xff garbage"; }},
        {"dead process of another machine",
         [](const fs::path& lock) { std::ofstream{lock} << "1\nskyloom\nother-host\n0123abcd\n"; }},
        {"dangling link",
         [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "gone", lock); }},
        {"folder", [](const fs::path& lock) { fs::create_directory(lock); }},
        {"FIFO", [](const fs::path& lock) { ::mkfifo(lock.c_str(), 0600); }},
        {"link to /dev/zero", [](const fs::path& lock) { fs::create_symlink("/dev/zero", lock); }},
        {"8 GiB sparse",
         [](const fs::path& lock) {
             std::ofstream{lock};
             fs::resize_file(lock, std::uintmax_t{8} << 30);
         }},
    };
    testsupport::TempDataDir parent;
    std::vector<fs::path> folders;
    std::vector<std::unique_ptr<Child>> programs;
    for (const auto& c : cases) {
        const fs::path folder = parent.path() / c.name / "data";
        fs::create_directories(folder.parent_path());
        fs::create_directory(folder);
        c.make(folder / "skyloom.lock");
        fs::permissions(folder, fs::perms::owner_all);
        folders.push_back(folder);
        programs.push_back(start_skyloom(folder));
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto deadline = Clock::now() + PROMPTLY;
        while (lock_owner(folders[i]) != programs[i]->pid() && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_EQ(lock_owner(folders[i]), programs[i]->pid());
        EXPECT_EQ(knock(folders[i]), 0);
        EXPECT_EQ(mode_of(folders[i] / "skyloom.lock"), OWNER_RW);
        EXPECT_EQ(mode_of(folders[i] / "skyloom.sock"), OWNER_RW);
        EXPECT_EQ(programs[i]->wait(0ms), std::nullopt);
    }

    // A data folder the program makes itself is owner-only too.
    const fs::path made = parent.path() / "made" / "data";
    auto program = start_skyloom(made);
    ASSERT_TRUE(holds_lock(made, program->pid()));
    EXPECT_EQ(mode_of(made), fs::perms::owner_all);
}

// Whatever else sits at the socket's name (a file, a FIFO, a folder with something in it) is
// cleared away by the program holding the lock, so later starts reach its window.
TEST(SingleInstance, WhateverIsLeftAtTheSocketsNameLaterStartsReachTheWindow) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& socket)> make;
    };
    const Case cases[] = {
        {"file", [](const fs::path& socket) { std::ofstream{socket} << "junk"; }},
        {"FIFO", [](const fs::path& socket) { ::mkfifo(socket.c_str(), 0600); }},
        {"folder with a file",
         [](const fs::path& socket) {
             fs::create_directory(socket);
             std::ofstream{socket / "note"} << "mine";
         }},
    };
    testsupport::TempDataDir parent;
    std::vector<fs::path> folders;
    std::vector<std::unique_ptr<Child>> programs;
    for (const auto& c : cases) {
        const fs::path folder = parent.path() / c.name;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        c.make(folder / "skyloom.sock");
        folders.push_back(folder);
        programs.push_back(start_skyloom(folder));
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(holds_lock(folders[i], programs[i]->pid()));
        skyloom::SingleInstance probe(folders[i]);
        ASSERT_FALSE(probe.is_first());
        EXPECT_EQ(probe.hand_over(PROMPTLY), 0);
        EXPECT_EQ(fs::symlink_status(folders[i] / "skyloom.sock").type(), fs::file_type::socket);
        EXPECT_EQ(programs[i]->wait(0ms), std::nullopt);
    }
}

// Another user's data folder, with its lock held: the start neither waits on that lock nor hands
// over, and takes no name in the folder; its window comes up alone (to say why it refuses the
// folder) and ends as a window does.
TEST(SingleInstance, AnotherUsersFolderIsNeitherLockedNorServed) {
    if (!testsupport::is_root()) GTEST_SKIP() << "another user's folder needs root to make";
    testsupport::TempDataDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all);
    orvo::InstanceLock held = orvo::InstanceLock::take(dir.path() / "skyloom.lock");
    ASSERT_EQ(held.state(), orvo::InstanceLock::State::Held);
    ASSERT_EQ(::chown(dir.path().c_str(), testsupport::OTHER_UID, testsupport::OTHER_GID), 0);
    auto program = start_skyloom(dir.path());
    const auto settle = Clock::now() + 3s;
    while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(program->wait(0ms), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "skyloom.sock")));
    program->send_signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
}

// No socket in a folder another user can write, where they could take its name first: when
// no owner-only folder has room for it, the window runs without one and says why, and a
// second start says why at once instead of knocking where nobody listens.
TEST(SingleInstance, WithoutAPrivateFolderForTheSocketBothStartsSayWhy) {
    testsupport::TempDataDir shared;
    fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
    struct Case {
        const char* name;
        std::optional<fs::path> runtime;
        bool deep;
    };
    const Case cases[] = {
        {"deep folder, no runtime folder", std::nullopt, true},
        {"deep folder, runtime folder others can write", shared.path(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::EnvGuard restore_runtime("XDG_RUNTIME_DIR");
        testsupport::set_env("XDG_RUNTIME_DIR",
                             c.runtime ? std::optional(c.runtime->string()) : std::nullopt);
        testsupport::TempDataDir dir;
        testsupport::TempDataDir logs;
        const fs::path folder = c.deep ? dir.path() / std::string(120, 'd') : dir.path();
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);

        auto first = start_skyloom(folder, logs.path() / "first.txt");
        ASSERT_TRUE(holds_lock(folder, first->pid()));
        EXPECT_TRUE(wait_for_text(logs.path() / "first.txt",
                                  "Warning: later starts cannot reach this window: no socket name "
                                  "fits in a folder only this user can write"))
            << read_file(logs.path() / "first.txt");
        auto second = start_skyloom(folder, logs.path() / "second.txt");
        EXPECT_EQ(second->wait(PROMPTLY), 1);
        EXPECT_NE(read_file(logs.path() / "second.txt")
                      .find("and cannot be asked to show itself: no socket name fits"),
                  std::string::npos)
            << read_file(logs.path() / "second.txt");
        EXPECT_EQ(first->wait(0ms), std::nullopt) << "the first window runs on";
        EXPECT_FALSE(fs::exists(folder / "skyloom.sock"));
        EXPECT_TRUE(entries_of(shared.path()).empty());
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

// A holder on its way out: it has the lock and a socket, and closes every connection without the
// confirmation.
class ClosingHolder {
  public:
    explicit ClosingHolder(const fs::path& folder)
        : lock_(orvo::InstanceLock::take(folder / "skyloom.lock")) {
        const fs::path name = folder / "skyloom.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        closer_ = std::thread([this] {
            while (!done_) {
                pollfd wait{fd_, POLLIN, 0};
                if (::poll(&wait, 1, 50) == 1) ::close(::accept(fd_, nullptr, nullptr));
            }
        });
    }
    ~ClosingHolder() { end(); }
    bool holds() const { return lock_ && lock_->state() == orvo::InstanceLock::State::Held; }
    // Closes as an ending program does: the socket first, then the lock.
    void end() {
        if (!lock_) return;
        done_ = true;
        closer_.join();
        ::close(fd_);
        lock_.reset();
    }

  private:
    std::optional<orvo::InstanceLock> lock_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread closer_;
};

// A start while the holder is closing gets no confirmation: it neither claims it handed over nor
// gives up, but waits for the lock and comes up as the first.
TEST(SingleInstance, AStartWhileTheHolderClosesComesUpItself) {
    testsupport::TempDataDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all);
    ClosingHolder holder(dir.path());
    ASSERT_TRUE(holder.holds());
    auto second = start_skyloom(dir.path());
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(second->wait(0ms), std::nullopt) << "it did not claim a hand-over";
    holder.end();
    ASSERT_TRUE(holds_lock(dir.path(), second->pid()));
    EXPECT_EQ(knock(dir.path()), 0);
    EXPECT_EQ(second->wait(0ms), std::nullopt);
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
