// The data folder's lock on Windows: a byte-range lock on an open handle, which ends with the
// handle; a folder at its name is cleared away, a garbage file is simply taken.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/disk/instance_lock.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::InstanceLock;
using State = InstanceLock::State;

TEST(InstanceLockWindows, HeldUntilReleasedWhateverWasLeftAtTheName) {
    const char* kinds[] = {"nothing", "garbage", "empty folder", "folder with a file"};
    for (const std::string kind : kinds) {
        SCOPED_TRACE(kind);
        testsupport::TempDataDir dir;
        const fs::path path = dir.path() / "skyloom.lock";
        if (kind == "garbage") std::ofstream(path) << "4194303\nskyloom\nother-host\n";
        if (kind.starts_with("empty") || kind.ends_with("file")) fs::create_directory(path);
        if (kind.ends_with("file")) std::ofstream(path / "note") << "mine";
        {
            InstanceLock lock = InstanceLock::take(path);
            ASSERT_EQ(lock.state(), State::Held) << lock.error();
            EXPECT_TRUE(fs::is_regular_file(path));
            EXPECT_EQ(*dir.read("skyloom.lock"), std::to_string(::GetCurrentProcessId()) + "\r\n");
            EXPECT_EQ(InstanceLock::take(path).state(), State::HeldElsewhere);
        }
        EXPECT_EQ(InstanceLock::take(path).state(), State::Held);
    }
}

}  // namespace
