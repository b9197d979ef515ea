// Child processes with Windows semantics: handle inheritance, TerminateProcess, command-line
// quoting and the environment block.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/agent_command.hpp"
#include "launcher/support/platform.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;
using orvo::StdHandle;
using orvo::platform::from_utf8;
using skyloom::ChildProcess;

// Gives each test its own data folder with a fake agent installed in it. The agent's path is built
// from dir, so dir must stay declared first.
class ChildProcessWindowsTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir dir;
    std::filesystem::path agent = testsupport::install_fake_agent(dir.path(), "1.0.0");

    // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only compile in
    // functions returning void; the exception still fails the test.
    ChildProcess spawn_ok(const orvo::AgentCommand& command) {
        auto child = ChildProcess::spawn(command);
        if (!child) throw std::runtime_error("spawn failed: " + child.error());
        return std::move(*child);
    }
    // Polls the fake agent's log until a run with this pid appears, since the child writes it at
    // its own pace. If none turns up before eventually gives up, the result is a null json, which
    // the callers' comparisons then reject.
    nlohmann::json log_of(long pid) {
        nlohmann::json found;
        eventually([&] {
            for (auto& run : testsupport::read_fake_log(dir.path()))
                if (run["pid"] == pid) found = run;
            return !found.is_null();
        });
        return found;
    }
};

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A handle of ours that any child started with inheritance switched on would receive.
Handle inheritable_file(const std::filesystem::path& path) {
    // The TRUE is bInheritHandle. It only makes the handle eligible: a child receives it when
    // CreateProcessW is also told to inherit.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so testing the returned
    // pointer for null would not notice it.
    return Handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST_F(ChildProcessWindowsTest, ChildGetsItsThreeStandardHandlesAndNothingElseOfOurs) {
    auto probe = inheritable_file(dir.path() / "probe.txt");
    ASSERT_NE(probe.get(), INVALID_HANDLE_VALUE);
    // An inherited handle keeps its numeric value in the child, so passing the number is enough
    // for the child to look it up.
    const auto probe_value = std::to_string(reinterpret_cast<std::uintptr_t>(probe.get()));
    testsupport::write_fake_script(dir.path(), {{"pair", {{"hang", true}}}});

    // One child has two pipes to inherit and the other has none, so both ways of starting a child
    // are checked against the same probe.
    auto piped = command_for(agent, {"pair"}, StdHandle::Pipe, StdHandle::Pipe);
    piped.env.emplace_back("FAKE_AGENT_PROBE_HANDLE", probe_value);
    auto quiet = command_for(agent, {"start"});
    quiet.env.emplace_back("FAKE_AGENT_PROBE_HANDLE", probe_value);
    ASSERT_TRUE(quiet.no_window);

    auto first = spawn_ok(piped);
    auto second = spawn_ok(quiet);
    auto first_run = log_of(first.pid());
    auto second_run = log_of(second.pid());
    first.kill_and_wait();
    second.kill_and_wait();
    // A stream that is not piped shows as a character device, and a null probe means that the
    // handle's number names no file in the child.
    EXPECT_EQ(first_run["fds"],
              nlohmann::json(
                  {{"stdin", "char"}, {"stdout", "pipe"}, {"stderr", "pipe"}, {"probe", nullptr}}));
    EXPECT_EQ(second_run["fds"],
              nlohmann::json(
                  {{"stdin", "char"}, {"stdout", "char"}, {"stderr", "char"}, {"probe", nullptr}}));
}

// The probe itself works: a child that inherits everything does name the file.
TEST_F(ChildProcessWindowsTest, ProbeSeesAHandleThatIsInherited) {
    auto probe = inheritable_file(dir.path() / "probe.txt");
    // The null environment argument below hands the child this process's own variables, so the
    // probe's number is set here and removed once the child has started.
    const auto value = std::to_wstring(reinterpret_cast<std::uintptr_t>(probe.get()));
    ::SetEnvironmentVariableW(L"FAKE_AGENT_PROBE_HANDLE", value.c_str());
    // The line is a mutable string because CreateProcessW may write into its command-line buffer;
    // the quotes keep a path with blanks in one piece.
    std::wstring line = L"\"" + agent.native() + L"\" start";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The TRUE after the two null attributes passes on every inheritable handle, which is the very
    // thing the previous test rules out.
    ASSERT_TRUE(::CreateProcessW(agent.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    ::SetEnvironmentVariableW(L"FAKE_AGENT_PROBE_HANDLE", nullptr);
    auto run = log_of(static_cast<long>(info.dwProcessId));
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    // This must be fatal: get<std::string>() on the next line throws when the probe is null.
    ASSERT_TRUE(run["fds"]["probe"].is_string()) << run.dump();
    EXPECT_NE(run["fds"]["probe"].get<std::string>().find("probe.txt"), std::string::npos);
}

TEST_F(ChildProcessWindowsTest, TerminationEndsWithExitCodeOneAndReleasesEveryHandle) {
    DWORD handles_before = 0;
    testsupport::write_fake_script(dir.path(), {{"pair", {{"hang", true}}}});
    // Counted after the script is written and before any process or pipe handle is opened, so only
    // what the block below opens can change the total.
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_before));
    long pid = 0;
    Handle watcher;
    {
        auto child = spawn_ok(command_for(agent, {"pair"}, StdHandle::Pipe, StdHandle::Pipe));
        pid = child.pid();
        // A second handle, opened while the child is alive, keeps the process object and its exit
        // code available after ChildProcess has closed its own.
        watcher.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                    static_cast<DWORD>(pid)));
        ASSERT_TRUE(watcher);
        auto out = child.take_stdout();
        child.kill_and_wait();
        EXPECT_EQ(child.try_wait(), ChildProcess::State::Ended);
        bool ended = false;
        // The child's death closes the last write end of the pipe, so the read reaches the end
        // instead of blocking.
        read_to_end(*out, ended);
        EXPECT_TRUE(ended);
    }
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(watcher.get(), &code));
    EXPECT_EQ(code, 1u);
    // Closed before the two checks below: an open handle keeps the ended process object in
    // existence and would also add one to the final handle count.
    watcher.reset();
    EXPECT_FALSE(process_exists(pid));
    DWORD handles_after = 0;
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handles_after));
    EXPECT_EQ(handles_after, handles_before);
}

TEST_F(ChildProcessWindowsTest, PathAndArgumentsReachTheChildUnchanged) {
    // Windows names cannot hold a double quote; an apostrophe is the quote a name can have.
    const auto folder = dir.path() / from_utf8("it's a 中文 folder");
    std::filesystem::create_directories(folder);
    const auto program = folder / from_utf8("orvo cli 代理.exe");
    std::filesystem::copy_file(agent, program);
    // Each value strains a quoting rule. For example, the one ending in a blank and a backslash
    // needs quotes, and unless that backslash is doubled it escapes the closing quote and the next
    // argument is swallowed. The empty string vanishes unless it is written as a pair of quotes.
    const std::vector<std::string> args = {
        "status",        "two words",  "trailing\\", "trailing blank \\",
        "two\\\\",       "say \"hi\"", "\"",         "",
        "back\\\"quote", "a\tb",       "中文 参数",  "--server=https://h/p?a=1&b=2",
    };
    auto child = spawn_ok(command_for(program, args));
    EXPECT_TRUE(child.wait());
    auto run = log_of(child.pid());
    EXPECT_EQ(run["args"], nlohmann::json(args));
}

TEST_F(ChildProcessWindowsTest, DataFolderReplacesTheVariableWhateverItsLetterCase) {
    auto command = command_for(agent, {"status"});
    // Drops any spelling already present, so the two added next are the only ones set_agent_env
    // has to replace.
    std::erase_if(command.env,
                  [](const auto& e) { return _stricmp(e.first.c_str(), "NESTARI_ORVO_DIR") == 0; });
    command.env.emplace_back("nestari_orvo_dir", "C:\\elsewhere");
    command.env.emplace_back("Nestari_Orvo_Dir", "C:\\elsewhere\\too");
    orvo::set_agent_env(command, dir.path());
    auto child = spawn_ok(command);
    EXPECT_TRUE(child.wait());
    auto run = log_of(child.pid());
    // Windows ignores letter case in variable names, so a leftover spelling would compete with the
    // right one; a single entry shows that both were replaced.
    EXPECT_EQ(run["env_count"], 1);
    EXPECT_EQ(from_utf8(run["data_dir"].get<std::string>()), dir.path());
}

TEST_F(ChildProcessWindowsTest, ProgramsThatCannotRunFailAtCreationWithTheSystemCode) {
    dir.write("not-a-program.exe", "plain text, not an executable\n");
    struct Case {
        std::filesystem::path program;
        std::vector<std::string> codes;
    };
    // Both folder and file are missing in the first case, so Windows may answer file not found (2)
    // or path not found (3). The second file exists but is no valid executable (193).
    const Case cases[] = {
        {dir.path() / "missing" / "orvo-cli.exe", {"(os error 2)", "(os error 3)"}},
        {dir.path() / "not-a-program.exe", {"(os error 193)"}},
    };
    for (const auto& c : cases) {
        auto child = ChildProcess::spawn(command_for(c.program, {"start"}));
        ASSERT_FALSE(child.has_value());
        bool named = false;
        // Only the end of the message is compared, which leaves the wording before the code free.
        for (const auto& code : c.codes) named = named || child.error().ends_with(code);
        EXPECT_TRUE(named) << child.error();
    }
}

}  // namespace
