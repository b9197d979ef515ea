// The data folder with Windows paths: drive and UNC prefixes, root-relative values, and the
// default beside the program wherever that program lives.

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "desktop/agent/child_process.hpp"
#include "launcher/data/config.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/disk/private_dirs.hpp"
#include "launcher/support/platform.hpp"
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

// The data folder of a program started from `folder` without NESTARI_ORVO_DIR, as it prints it.
fs::path data_dir_of_program_in(const fs::path& folder) {
    const fs::path program = folder / "tool.exe";
    fs::copy_file(PRINT_DATA_DIR_PATH, program, fs::copy_options::overwrite_existing);
    auto command = agenttest::command_for(program, {}, orvo::StdHandle::Pipe);
    std::erase_if(command.env,
                  [](const auto& e) { return _stricmp(e.first.c_str(), "NESTARI_ORVO_DIR") == 0; });
    auto child = skyloom::ChildProcess::spawn(command);
    if (!child) return {};
    auto out = child->take_stdout();
    bool ended = false;
    const std::string printed = agenttest::read_to_end(*out, ended);
    (void)child->wait();
    return from_utf8(printed);
}

std::optional<fs::path> local_app_data() {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    std::optional<fs::path> found;
    if (SUCCEEDED(hr) && raw) found = fs::path(raw);
    ::CoTaskMemFree(raw);
    return found;
}

// The program copied into a folder whose name has Chinese characters and a blank, started
// without NESTARI_ORVO_DIR: its data folder is `.skyloom` beside it.
TEST(DataDirWindows, UnsetIsBesideTheProgramInAnyFolder) {
    testsupport::TempDataDir dir;
    const fs::path folder = dir.path() / from_utf8("程序 目录");
    fs::create_directories(folder);
    EXPECT_EQ(data_dir_of_program_in(folder), folder / ".skyloom");
}

// Where `.skyloom` cannot be made beside the program (here a file holds its name, as Program
// Files refuses it to a user), the data folder is the user's own; a variable still wins.
TEST(DataDirWindows, FallsBackToTheUsersLocalAppDataWhereBesideCannotBeMade) {
    testsupport::TempDataDir dir;
    const fs::path folder = dir.path() / "Program Files" / "Skyloom";
    fs::create_directories(folder);
    std::ofstream(folder / ".skyloom") << "not a folder";
    const auto own = local_app_data();
    ASSERT_TRUE(own);
    EXPECT_EQ(data_dir_of_program_in(folder), *own / "Skyloom");

    const fs::path writable = dir.path() / "Tools";
    fs::create_directories(writable);
    EXPECT_EQ(data_dir_of_program_in(writable), writable / ".skyloom");
    EXPECT_TRUE(fs::is_directory(writable / ".skyloom"));
    EXPECT_TRUE(fs::is_empty(writable / ".skyloom"));  // the probe leaves nothing behind
}

struct AccessEntry {
    std::string sid;
    ACCESS_MASK mask;
    BYTE flags;
};

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    const std::string result = orvo::platform::to_utf8_lossy(fs::path(text));
    ::LocalFree(text);
    return result;
}

struct AccessList {
    bool is_protected = false;
    std::string owner;
    std::vector<AccessEntry> entries;
};

AccessList access_list_of(const fs::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    AccessList list;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return list;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    list.is_protected = (control & SE_DACL_PROTECTED) != 0;
    list.owner = sid_text(owner);
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            list.entries.push_back({"not an allow entry", 0, 0});
            continue;
        }
        list.entries.push_back({sid_text(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask,
                                allowed->Header.AceFlags});
    }
    ::LocalFree(descriptor);
    return list;
}

constexpr const char* SYSTEM_SID = "S-1-5-18";

// Wine keeps no access lists of its own: it makes them up from the Unix mode, without the
// protection flag and without inheritance.
bool runs_under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Reads the access lists back: the folders made get the user and SYSTEM alone, protected from
// the parent's rules and handed down; orvo.json written inside inherits exactly that.
TEST(PrivateDirectoriesWindows, LetInOnlyTheUserAndSystem) {
    testsupport::TempDataDir dir;
    const fs::path made = dir.path() / "a" / "data";
    std::error_code ec;
    orvo::create_private_directories(made, ec);
    ASSERT_FALSE(ec) << ec.message();

    for (const auto& folder : {dir.path() / "a", made}) {
        const AccessList list = access_list_of(folder);
        ASSERT_FALSE(list.owner.empty()) << folder;
        if (!runs_under_wine()) {
            EXPECT_TRUE(list.is_protected) << folder;
        }
        std::set<std::string> sids;
        for (const auto& entry : list.entries) {
            sids.insert(entry.sid);
            EXPECT_EQ(entry.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << entry.sid;
            EXPECT_EQ(entry.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << entry.sid;
        }
        EXPECT_EQ(sids, (std::set<std::string>{list.owner, SYSTEM_SID})) << folder;
    }

    // A folder that was there keeps its own rules.
    EXPECT_FALSE(access_list_of(dir.path()).is_protected);
    if (runs_under_wine()) return;  // no inherited lists to read back there

    testsupport::set_env_path("NESTARI_ORVO_DIR", made);
    ASSERT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    const AccessList file = access_list_of(made / "orvo.json");
    std::set<std::string> sids;
    for (const auto& entry : file.entries) {
        sids.insert(entry.sid);
        EXPECT_NE(entry.flags & INHERITED_ACE, 0) << entry.sid;
    }
    EXPECT_EQ(sids, (std::set<std::string>{file.owner, SYSTEM_SID}));
}

// A data folder is used only as a real folder: a file in its place, or nothing there, is refused
// with its reason; the address saved into a folder that is ours is written and read back.
TEST(PrivateDirectoriesWindows, OnlyARealFolderIsOurs) {
    testsupport::TempDataDir dir;
    const fs::path made = dir.path() / "data";
    std::error_code ec;
    orvo::create_private_directories(made, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(orvo::make_folder_ours(made));
    std::ofstream(dir.path() / "file") << "x";
    const auto file = orvo::make_folder_ours(dir.path() / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "it is not a folder");
    EXPECT_FALSE(orvo::make_folder_ours(dir.path() / "missing"));

    testsupport::set_env_path("NESTARI_ORVO_DIR", made);
    ASSERT_EQ(orvo::save_server_url("https://a.example"), orvo::SaveOutcome{orvo::Saved{}});
    EXPECT_EQ(orvo::load_server_url(), "https://a.example");
}

std::set<std::string> sids_of(const AccessList& list) {
    std::set<std::string> sids;
    for (const auto& entry : list.entries) sids.insert(entry.sid);
    return sids;
}

// A data folder that was there with its parent's rules (made by hand, or by an earlier version)
// gets the owner-only list once the program starts beside it; one whose list is protected
// already keeps it.
TEST(PrivateDirectoriesWindows, AnExistingDataFolderGetsTheOwnerOnlyList) {
    testsupport::TempDataDir dir;
    const fs::path folder = dir.path() / "Tools";
    fs::create_directories(folder / ".skyloom");
    const AccessList before = access_list_of(folder / ".skyloom");
    ASSERT_FALSE(before.owner.empty());
    ASSERT_NE(sids_of(before), (std::set<std::string>{before.owner, SYSTEM_SID}));

    EXPECT_EQ(data_dir_of_program_in(folder), folder / ".skyloom");
    // Wine's SetSecurityInfo takes a file's list and keeps nothing of it (only a list set on
    // the object itself, which hands nothing down, reaches its mode), so there the list cannot
    // be read back; on Windows it is.
    if (runs_under_wine()) return;
    const AccessList after = access_list_of(folder / ".skyloom");
    EXPECT_TRUE(after.is_protected);
    EXPECT_EQ(sids_of(after), (std::set<std::string>{after.owner, SYSTEM_SID}));
    for (const auto& entry : after.entries)
        EXPECT_EQ(entry.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << entry.sid;

    // The user's own protected list (here one that lets Everyone read) stays.
    const fs::path chosen = dir.path() / "chosen";
    fs::create_directories(chosen);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring sddl =
        L"D:P(A;OICI;FA;;;" + from_utf8(after.owner).native() + L")(A;OICI;FR;;;WD)";
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    ASSERT_TRUE(::SetFileSecurityW(chosen.c_str(), DACL_SECURITY_INFORMATION, descriptor));
    ::LocalFree(descriptor);
    const AccessList users = access_list_of(chosen);
    std::error_code ec;
    orvo::protect_private_directory(chosen, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sids_of(access_list_of(chosen)), sids_of(users));
}

}  // namespace
