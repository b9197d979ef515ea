/*
 * Checks where the launcher's data folder lies on POSIX for given values of NESTARI_ORVO_DIR,
 * XDG_DATA_HOME and HOME, and how the config, marker and version paths hang below it. The
 * environment belongs to the whole process, so every test first makes an EnvGuard, which records
 * the three variables before the first change and puts them back when the test ends. In between,
 * the cases set or unset variables and compare the resolved paths.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/data/paths.hpp"

namespace fs = std::filesystem;

namespace {

// Restores the variables data_dir reads (set or not) when a case is done with them.
class EnvGuard {
  public:
    EnvGuard() {
        for (const char* name : NAMES) {
            const char* old = std::getenv(name);
            // The text is copied because a later setenv may invalidate the pointer getenv
            // returned. nullopt keeps an unset variable apart from one set to an empty string.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    static void set(const std::optional<std::string>& value) { set("NESTARI_ORVO_DIR", value); }

  private:
    static constexpr const char* NAMES[] = {"NESTARI_ORVO_DIR", "XDG_DATA_HOME", "HOME"};
    // The names point at string literals, so the bare pointers stay valid for the guard's whole
    // life.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct DataDirCase {
    const char* name;
    std::optional<std::string> env;
    fs::path expected;
};

TEST(DataDir, FollowsTheVariableOrFallsBackToTheUsersDataHome) {
    EnvGuard guard;
    EnvGuard::set("HOME", "/home/ada");
    // Cleared because an absolute XDG_DATA_HOME on the test machine would win over the fallback
    // under HOME.
    EnvGuard::set("XDG_DATA_HOME", std::nullopt);
    const fs::path cwd = fs::current_path();
    const fs::path fallback = "/home/ada/.local/share/skyloom";
    const DataDirCase cases[] = {
        {"unset", std::nullopt, fallback},
        {"not UTF-8 counts as unset", std::string("\xff\xfe"), fallback},
        {"relative", std::string("data"), cwd / "data"},
        {"relative with folders", std::string("a/b"), cwd / "a" / "b"},
        {"absolute", std::string("/srv/orvo-data"), fs::path("/srv/orvo-data")},
    };
    for (const auto& c : cases) {
        EnvGuard::set(c.env);
        EXPECT_EQ(orvo::data_dir(), c.expected) << c.name;
        EXPECT_EQ(orvo::config_path(), c.expected / "orvo.json") << c.name;
        EXPECT_EQ(orvo::current_marker_path(), c.expected / "orvo-cli-current") << c.name;
    }
}

struct XdgCase {
    const char* name;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
};

TEST(DataDir, UnsetVariableFollowsTheXdgBaseDirectoryRules) {
    EnvGuard guard;
    EnvGuard::set(std::nullopt);
    EnvGuard::set("HOME", "/home/ada");
    // Only an absolute value counts: /data/xdg gives /data/xdg/skyloom, while rel/share is passed
    // over and HOME decides.
    const XdgCase cases[] = {
        {"absolute", std::string("/data/xdg"), "/data/xdg/skyloom"},
        {"unset", std::nullopt, "/home/ada/.local/share/skyloom"},
        {"empty", std::string(), "/home/ada/.local/share/skyloom"},
        {"relative is invalid", std::string("rel/share"), "/home/ada/.local/share/skyloom"},
    };
    for (const auto& c : cases) {
        EnvGuard::set("XDG_DATA_HOME", c.xdg_data_home);
        EXPECT_EQ(orvo::data_dir(), c.expected) << c.name;
    }
}

TEST(DataDir, WithoutHomeTheUsersEntryInThePasswordDatabaseGivesTheHome) {
    EnvGuard guard;
    EnvGuard::set(std::nullopt);
    EnvGuard::set("XDG_DATA_HOME", std::nullopt);
    EnvGuard::set("HOME", std::nullopt);
    // The expected home comes from the running user's own entry, so the test holds for whichever
    // account runs it. An account without an entry stops at the assertion before pw_dir is read.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(orvo::data_dir(), fs::path(entry->pw_dir) / ".local/share/skyloom");
}

TEST(DataDir, EmptyValueIsTheWorkingDirectoryItself) {
    EnvGuard guard;
    EnvGuard::set(std::string());
    const fs::path dir = orvo::data_dir();
    EXPECT_TRUE(dir.is_absolute());
    // equivalent compares the folders on disk, so a trailing separator in the result makes no
    // difference here.
    EXPECT_TRUE(fs::equivalent(dir, fs::current_path()));
    EXPECT_EQ(dir.filename(), fs::path());  // no `.skyloom` appended
}

TEST(DataDir, IsResolvedAfreshOnEveryCall) {
    EnvGuard guard;
    EnvGuard::set(std::string("/first"));
    EXPECT_EQ(orvo::data_dir(), fs::path("/first"));
    // Read through versions_dir this time: a folder remembered from the first call would still
    // show up as /first.
    EnvGuard::set(std::string("/second"));
    EXPECT_EQ(orvo::versions_dir(), fs::path("/second/orvo-versions/orvo-cli"));
}

TEST(VersionPaths, AgentPathLiesInTheVersionFolder) {
    EnvGuard guard;
    EnvGuard::set(std::string("/data"));
    EXPECT_EQ(orvo::version_dir("1.4.2"), fs::path("/data/orvo-versions/orvo-cli/1.4.2"));
    EXPECT_EQ(orvo::agent_path("1.4.2"),
              fs::path("/data/orvo-versions/orvo-cli/1.4.2") / std::string(orvo::AGENT_EXECUTABLE));
}

}  // namespace
