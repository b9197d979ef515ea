#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using orvo::VersionKey;
using testsupport::TempDataDir;

namespace {

using Names = std::vector<std::string>;

TEST(VersionKey, ParsesUpToThreeUnsignedPieces) {
    const std::pair<const char*, VersionKey> cases[] = {
        {"1.10.0", {1, 10, 0}},
        {"2", {2, 0, 0}},
        {"1.2.3.9", {1, 2, 3}},
        {"+4.+05.006", {4, 5, 6}},
        {"4294967295.0.1", {4294967295u, 0, 1}},
        {"4294967296.1.1", {0, 1, 1}},
        {"1.2.3-beta", {1, 2, 0}},
        {"-1.2", {0, 2, 0}},
        {"1..3", {1, 0, 3}},
        {"+.1", {0, 1, 0}},
        {" 1.2", {0, 2, 0}},
        {"1.2 ", {1, 0, 0}},
        {"beta", {0, 0, 0}},
        {"", {0, 0, 0}},
        {".", {0, 0, 0}},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(orvo::version_key(name), key) << name;
}

TEST(VersionsToRemove, RanksByKeyAndKeepsListingOrderForEqualKeys) {
    struct Case {
        Names listing;
        const char* current;
        Names removed;
        const char* previous = "";
    };
    const Case cases[] = {
        {{"1.2.0", "1.10.0", "1.9.5", "0.9.0"}, "1.10.0", {"0.9.0"}},
        {{"0.5.0", "1.0.0", "2", "2.0.0"}, "2", {"0.5.0"}},
        {{"1.0", "1.0.0", "1.0.0.7", "1"}, "9", {"1"}},
        {{"1", "1.0.0.7", "1.0", "1.0.0"}, "9", {"1.0.0"}},
        {{"1.0.0", "2.0.0", "3.0.0"}, "3.0.0", {}},
        {{"5", "1", "4", "2", "3"}, "5", {"2", "1"}},
        {{"3", "2", "1", "0.1"}, "0.1", {}},  // the current one is spared at any rank
        {{"3", "2", "1", "0.1", "0.0.5"}, "0.1", {"0.0.5"}},
        {{"beta", "1", "2", "3"}, "3", {"beta"}},
        {{}, "1", {}},
        // The version replaced by a new one on trial is spared at any rank, too.
        {{"5", "1", "4", "2", "3"}, "5", {"2"}, "1"},
        {{"3", "2", "1", "0.1", "0.0.5"}, "0.1", {}, "0.0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvo::versions_to_remove(c.listing, c.current, c.previous), c.removed)
            << ::testing::PrintToString(c.listing);
    }
}

// The version folders left on disk after pruning, sorted by name.
Names remaining(const fs::path& folder) {
    Names names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct PruneCase {
    const char* name;
    Names folders;
    Names files;
    const char* current;
    Names left;
    std::string log;
};

TEST(PruneOldVersions, DeletesSurplusFoldersWithALineEach) {
    const PruneCase cases[] = {
        {"lowest goes",
         {"1.2.0", "1.10.0", "1.9.5", "0.9.0"},
         {},
         "1.10.0",
         {"1.10.0", "1.2.0", "1.9.5"},
         "  Removing old version cli: 0.9.0\n"},
        {"equal keys both stay",
         {"2.0.0", "2", "1.0.0", "0.5.0"},
         {},
         "2.0.0",
         {"1.0.0", "2", "2.0.0"},
         "  Removing old version cli: 0.5.0\n"},
        {"exactly three",
         {"1.0.0", "2.0.0", "3.0.0"},
         {},
         "3.0.0",
         {"1.0.0", "2.0.0", "3.0.0"},
         ""},
        {"files do not count",
         {"3.0", "2.0", "1.0"},
         {"0.0.1"},
         "3.0",
         {"0.0.1", "1.0", "2.0", "3.0"},
         ""},
        {"current ranked fourth is spared",
         {"3.0", "2.0", "1.0", "0.1"},
         {},
         "0.1",
         {"0.1", "1.0", "2.0", "3.0"},
         ""},
        {"work folders and other names starting with a dot neither count nor go",
         {"3.0", "2.0", "1.0", ".staging-1", ".replaced-2", ".0.1"},
         {".download-0.1"},
         "3.0",
         {".0.1", ".download-0.1", ".replaced-2", ".staging-1", "1.0", "2.0", "3.0"},
         ""},
        {"several, highest first",
         {"5", "1", "4", "2", "3"},
         {},
         "5",
         {"3", "4", "5"},
         "  Removing old version cli: 2\n  Removing old version cli: 1\n"},
    };
    for (const auto& c : cases) {
        TempDataDir dir;
        const fs::path versions = orvo::versions_dir();
        for (const auto& f : c.folders) dir.write(versions / f / "orvo-cli", "agent " + f);
        for (const auto& f : c.files) dir.write(versions / f, "a file");
        std::ostringstream log;
        orvo::prune_old_versions(c.current, log);
        EXPECT_EQ(remaining(versions), c.left) << c.name;
        EXPECT_EQ(log.str(), c.log) << c.name;
    }
}

TEST(PruneOldVersions, LinksAreNeitherCountedNorFollowed) {
    TempDataDir dir;
    const fs::path versions = orvo::versions_dir();
    for (const char* v : {"4.0", "3.0", "2.0"}) dir.write(versions / v / "orvo-cli", "x");
    dir.write("outside/precious", "keep me");
    fs::create_directory_symlink(dir.path() / "outside", versions / "0.0.1");
    fs::create_directory_symlink(dir.path() / "outside", versions / "9.9.9");
    std::ostringstream log;
    orvo::prune_old_versions("4.0", log);
    EXPECT_EQ(remaining(versions), (Names{"0.0.1", "2.0", "3.0", "4.0", "9.9.9"}));
    EXPECT_EQ(*dir.read("outside/precious"), "keep me");
    EXPECT_EQ(log.str(), "");
}

#ifndef _WIN32
// Deeper than the descriptor limit and than the longest path the OS takes in one piece.
void make_nested_folders(const fs::path& top, int depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "nested-folder", 0700), 0);
        int inner = ::openat(fd, "nested-folder", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(inner, 0);
        fd = inner;
    }
    ::close(fd);
}

TEST(PruneOldVersions, RemovesFoldersOfAnyDepth) {
    TempDataDir dir;
    const fs::path versions = orvo::versions_dir();
    for (const char* v : {"4.0", "3.0", "2.0", "1.0"}) dir.write(versions / v / "orvo-cli", "x");
    make_nested_folders(versions / "1.0", 400);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    std::ostringstream log;
    orvo::prune_old_versions("4.0", log);

    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_EQ(remaining(versions), (Names{"2.0", "3.0", "4.0"}));
    EXPECT_EQ(log.str(), "  Removing old version cli: 1.0\n");
}
#endif

TEST(PruneOldVersions, MissingVersionsFolderIsQuietlyNothing) {
    TempDataDir dir;
    std::ostringstream log;
    orvo::prune_old_versions("1.0.0", log);
    EXPECT_EQ(log.str(), "");
    EXPECT_FALSE(fs::exists(orvo::versions_dir()));
}

}  // namespace
