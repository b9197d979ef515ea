/*
 * Checks how the data folder is chosen from NESTARI_ORVO_DIR, with a folder beside the program as
 * the fallback, and how the config, marker and version paths are built on it. Each test first
 * creates an EnvGuard, then sets the variable and calls the path functions, which read it anew
 * each time. The variable belongs to the whole process, so the guard puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/paths.hpp"

namespace fs = std::filesystem;

namespace {

// Restores NESTARI_ORVO_DIR (set or not) when a case is done with it.
class EnvGuard {
  public:
    EnvGuard() {
        // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("NESTARI_ORVO_DIR")) previous_ = old;
    }
    ~EnvGuard() {
        if (previous_)
            ::setenv("NESTARI_ORVO_DIR", previous_->c_str(), 1);
        else
            ::unsetenv("NESTARI_ORVO_DIR");
    }
    // No value removes the variable, while an empty string sets it to empty; data_dir() treats the
    // two differently.
    static void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv("NESTARI_ORVO_DIR", value->c_str(), 1);
        else
            ::unsetenv("NESTARI_ORVO_DIR");
    }

  private:
    std::optional<std::string> previous_;
};

fs::path test_binary_dir() {
    // On Linux this link names the running program, whatever the working directory is.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

struct DataDirCase {
    const char* name;
    std::optional<std::string> env;
    fs::path expected;
};

TEST(DataDir, FollowsTheVariableOrFallsBackBesideTheProgram) {
    EnvGuard guard;
    const fs::path cwd = fs::current_path();
    // The bytes FF and FE occur in no valid UTF-8 text. Relative values are joined to the working
    // directory, so "a/b" gives cwd/a/b.
    const DataDirCase cases[] = {
        {"unset", std::nullopt, test_binary_dir() / ".skyloom"},
        {"not UTF-8 counts as unset", std::string("\xff\xfe"), test_binary_dir() / ".skyloom"},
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

TEST(DataDir, EmptyValueIsTheWorkingDirectoryItself) {
    EnvGuard guard;
    EnvGuard::set(std::string());
    const fs::path dir = orvo::data_dir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::equivalent(dir, fs::current_path()));
    // An empty filename means the path ends in a separator, as joining a folder with an empty path
    // does.
    EXPECT_EQ(dir.filename(), fs::path());  // no `.skyloom` appended
}

TEST(DataDir, IsResolvedAfreshOnEveryCall) {
    EnvGuard guard;
    EnvGuard::set(std::string("/first"));
    EXPECT_EQ(orvo::data_dir(), fs::path("/first"));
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
