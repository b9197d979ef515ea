// The data folder's lock: whatever a crash, a full disk or another program left at its name, a
// start takes it at once unless a live process holds it, and never blocks, reads or follows
// what it finds there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "launcher/disk/instance_lock.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/scoped_umask.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::InstanceLock;
using State = InstanceLock::State;
using namespace std::chrono_literals;

using testsupport::OTHER_GID;
using testsupport::OTHER_UID;
using testsupport::ScopedUmask;

constexpr fs::perms RW_ALL = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::group_write |
                             fs::perms::others_read | fs::perms::others_write;

// take() on its own thread, so that a start that blocks fails the test instead of hanging it.
InstanceLock take_within_time(const fs::path& path) {
    auto taken = std::async(std::launch::async, [&] { return InstanceLock::take(path); });
    if (taken.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "taking the lock blocked";
        // Frees a take() stuck opening a FIFO.
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    }
    return taken.get();
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void bind_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(InstanceLock, WhateverWasLeftAtTheNameIsTakenOverAtOnce) {
    ScopedUmask umask(0);
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& outside)> make;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"empty", [](const fs::path& lock, const fs::path&) { std::ofstream{lock}; }},
        {"another machine's process",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream{lock} << "4194303\nskyloom\nother-host\nmachine-id\n";
         }},
        {"8 GiB sparse",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream{lock};
             fs::resize_file(lock, std::uintmax_t{8} << 30);
         }},
        {"world-writable",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream{lock};
             fs::permissions(lock, fs::perms::all);
         }},
        {"dangling link",
         [](const fs::path& lock, const fs::path& outside) {
             fs::create_symlink(outside / "missing", lock);
         }},
        {"link to a file",
         [](const fs::path& lock, const fs::path& outside) {
             std::ofstream{outside / "kept"} << "outside";
             fs::create_symlink(outside / "kept", lock);
         }},
        {"link to /dev/zero",
         [](const fs::path& lock, const fs::path&) { fs::create_symlink("/dev/zero", lock); }},
        {"FIFO", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0600); }},
        {"socket", [](const fs::path& lock, const fs::path&) { bind_socket(lock); }},
        {"empty folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
        {"folder with a file",
         [](const fs::path& lock, const fs::path&) {
             fs::create_directory(lock);
             std::ofstream{lock / "note"} << "mine";
         }},
        // A second name of a file elsewhere: writing through it would rewrite that file.
        {"hard link to a file",
         [](const fs::path& lock, const fs::path& outside) {
             std::ofstream{outside / "linked"} << "outside";
             fs::permissions(outside / "linked", RW_ALL);
             fs::create_hard_link(outside / "linked", lock);
         }},
        // Left by another user (only root can make one here).
        {"another user's file",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream{lock} << "1\n";
             if (testsupport::is_root()) {
                 ASSERT_EQ(::chown(lock.c_str(), OTHER_UID, OTHER_GID), 0);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir dir;
        testsupport::TempDataDir outside;
        const fs::path path = dir.path() / "skyloom.lock";
        c.make(path, outside.path());
        {
            InstanceLock lock = take_within_time(path);
            ASSERT_EQ(lock.state(), State::Held) << lock.error();
            const auto status = fs::symlink_status(path);
            EXPECT_EQ(status.type(), fs::file_type::regular);
            EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(contents(path), std::to_string(::getpid()) + "\n");
            EXPECT_EQ(InstanceLock::take(path).state(), State::HeldElsewhere);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(InstanceLock::take(path).state(), State::Held);
        // Nothing a link pointed at, and nothing the user kept in a folder, is lost.
        if (fs::exists(outside.path() / "kept")) {
            EXPECT_EQ(contents(outside.path() / "kept"), "outside");
        }
        if (fs::exists(outside.path() / "linked")) {
            EXPECT_EQ(contents(outside.path() / "linked"), "outside");
            EXPECT_EQ(fs::status(outside.path() / "linked").permissions(), RW_ALL);
        }
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("skyloom.lock.moved-")) {
                EXPECT_EQ(contents(entry.path() / "note"), "mine");
            }
        }
    }
}

// A file at the name that this user cannot open for writing holds no lock of this user's: its own
// file of mode 0000 or 0444, or one a run as root left there. It is cleared away, and a read-only
// file that a live process holds still counts as held.
TEST(InstanceLock, AFileTheUserCannotOpenIsClearedAway) {
    struct Case {
        const char* name;
        fs::perms mode;
        bool roots;
    };
    const Case cases[] = {
        {"own, mode 0000", fs::perms::none, false},
        {"own, mode 0444", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
         false},
        {"root's, mode 0644",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::others_read,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.roots && !testsupport::is_root()) continue;
        testsupport::TempDataDir dir;
        const fs::path path = dir.path() / "skyloom.lock";
        if (testsupport::is_root()) {
            ASSERT_EQ(::chown(dir.path().c_str(), OTHER_UID, OTHER_GID), 0);
        }
        std::ofstream{path} << "1\n";
        if (testsupport::is_root() && !c.roots) {
            ASSERT_EQ(::chown(path.c_str(), OTHER_UID, OTHER_GID), 0);
        }
        fs::permissions(path, c.mode);
        const bool taken = testsupport::run_as_ordinary_user([&] {
            InstanceLock lock = InstanceLock::take(path);
            struct stat info {};
            return lock.state() == State::Held && ::lstat(path.c_str(), &info) == 0 &&
                   info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600;
        });
        EXPECT_TRUE(taken);
    }

    testsupport::TempDataDir dir;
    const fs::path path = dir.path() / "skyloom.lock";
    InstanceLock held = InstanceLock::take(path);
    ASSERT_EQ(held.state(), State::Held);
    fs::permissions(path, fs::perms::owner_read);
    EXPECT_EQ(InstanceLock::take(path).state(), State::HeldElsewhere);
}

// The lock lives as long as the process that took it, however that process ends.
TEST(InstanceLock, HeldByALiveProcessAndFreedWhenItIsKilled) {
    testsupport::TempDataDir dir;
    const fs::path path = dir.path() / "skyloom.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        InstanceLock lock = InstanceLock::take(path);
        const char state = lock.state() == State::Held ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(state, 'y');
    EXPECT_EQ(InstanceLock::take(path).state(), State::HeldElsewhere);

    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    ASSERT_TRUE(fs::exists(path)) << "a killed holder leaves its file";
    EXPECT_EQ(InstanceLock::take(path).state(), State::Held);
}

}  // namespace
