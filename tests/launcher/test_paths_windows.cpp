// The data folder with Windows paths: drive and UNC prefixes, root-relative values, and the
// default beside the program wherever that program lives.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/agent/child_process.hpp"
#include "launcher/paths.hpp"
#include "launcher/platform.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tests/support/test_env.hpp"

namespace fs = std::filesystem;
using orvo::platform::from_utf8;

namespace {

struct DataDirCase {
    const char* name;
    std::optional<std::string> env;
    fs::path expected;
};

TEST(DataDirWindows, FollowsTheVariableWithWindowsPaths) {
    testsupport::EnvGuard guard;
    const fs::path cwd = fs::current_path();
    const DataDirCase cases[] = {
        {"relative", "data", cwd / "data"},
        {"relative with folders", "a\\b", cwd / "a" / "b"},
        {"drive absolute", "D:\\x", fs::path(L"D:\\x")},
        {"forward slashes", "D:/x/y", fs::path(L"D:/x/y")},
        {"UNC", "\\\\server\\share\\orvo", fs::path(L"\\\\server\\share\\orvo")},
        {"Chinese and a blank", "C:\\数据 目录", from_utf8("C:\\数据 目录")},
        // A root without a drive is not absolute: it lands on the working directory's drive.
        {"root without drive", "\\x", fs::path(cwd.root_name().native() + L"\\x")},
    };
    for (const auto& c : cases) {
        testsupport::set_env("NESTARI_ORVO_DIR", c.env);
        EXPECT_EQ(orvo::data_dir(), c.expected) << c.name;
        EXPECT_FALSE(orvo::data_dir().filename() == ".skyloom") << c.name;
    }
    testsupport::set_env("NESTARI_ORVO_DIR", std::string("data"));
    EXPECT_EQ(orvo::agent_path("1.4.2"),
              cwd / "data" / "orvo-versions" / "orvo-cli" / "1.4.2" / "orvo-cli.exe");
}

TEST(DataDirWindows, EmptyValueIsTheWorkingDirectoryItself) {
    testsupport::EnvGuard guard;
    testsupport::set_env("NESTARI_ORVO_DIR", std::string());
    const fs::path dir = orvo::data_dir();
    // Compared as text: MinGW's fs::equivalent cannot open folders under Wine.
    EXPECT_EQ(dir, fs::current_path() / "");
    EXPECT_EQ(dir.filename(), fs::path());  // no `.skyloom` appended
}

// The program copied into a folder whose name has Chinese characters and a blank, started
// without NESTARI_ORVO_DIR: its data folder is `.skyloom` beside it.
TEST(DataDirWindows, UnsetIsBesideTheProgramInAnyFolder) {
    testsupport::TempDataDir dir;
    const fs::path folder = dir.path() / from_utf8("程序 目录");
    fs::create_directories(folder);
    const fs::path program = folder / "tool.exe";
    fs::copy_file(PRINT_DATA_DIR_PATH, program);

    auto command = agenttest::command_for(program, {}, orvo::StdHandle::Pipe);
    std::erase_if(command.env,
                  [](const auto& e) { return _stricmp(e.first.c_str(), "NESTARI_ORVO_DIR") == 0; });
    auto child = skyloom::ChildProcess::spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    bool ended = false;
    const std::string printed = agenttest::read_to_end(*out, ended);
    EXPECT_TRUE(child->wait());
    EXPECT_TRUE(ended);
    EXPECT_EQ(from_utf8(printed), folder / ".skyloom");
}

}  // namespace
