/*
 * Checks how installed agent versions are ranked, pruned and tidied up. A folder name is parsed
 * into a three-part key, versions_to_remove picks the surplus by these keys, and
 * prune_old_versions applies that choice to the disk while also heeding the current marker.
 * remove_staging_leftovers deals with the work folders whose names start with a dot. The disk
 * tests build their tree inside a TempDataDir, which has to exist before versions_dir is asked for
 * a path. The cases for very deep trees and for permission bits are built only outside Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    // A piece that is not wholly an unsigned number counts as 0 and the pieces after it are still
    // read: "1.2.3-beta" gives 1.2.0 and "-1.2" gives 0.2.0. A leading plus and leading zeros are
    // accepted, blanks are not, and a fourth piece is ignored. 4294967295 is the largest 32-bit
    // value; one more gives 0 for that piece alone.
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
        // Only the last two rows set this; the default lets the others stop after the removed
        // names.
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
    // Directory order is unspecified. The sort is by text and not by version, so the expected
    // lists have 1.10.0 before 1.2.0 and names starting with a dot first.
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
    // Equal keys take a place each: 2.0.0 and 2 fill two of the three, 1.0.0 the third, and 0.5.0
    // goes. The log is compared as a whole, so its lines must come in the order of removal.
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
        // A fresh folder for each case, as remaining would otherwise also list what the case
        // before left.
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

// The marker may name another version than the caller's (a marker write that failed, another
// run): that version stays; a marker that cannot be read may name any, so nothing goes.
TEST(PruneOldVersions, TheMarkersVersionStaysAndAnUnreadableMarkerStopsPruning) {
    for (const bool readable : {true, false}) {
        TempDataDir dir;
        const fs::path versions = orvo::versions_dir();
        // Four versions, so that by rank alone 1.0 would go; only the marker can save it, as the
        // caller names 2.0.
        for (const char* v : {"4.0", "3.0", "2.0", "1.0"})
            dir.write(versions / v / "orvo-cli", "x");
        if (readable) {
            dir.write(orvo::current_marker_path().filename(), "1.0\n");
        } else {
            // A folder in the marker's place cannot be read as a file even by root, whom
            // permission bits would not stop.
            fs::create_directories(orvo::current_marker_path());
        }
        std::ostringstream log;
        orvo::prune_old_versions("2.0", log);
        EXPECT_EQ(remaining(versions), (Names{"1.0", "2.0", "3.0", "4.0"})) << readable;
        EXPECT_EQ(log.str(), "");
    }
}

TEST(PruneOldVersions, LinksAreNeitherCountedNorFollowed) {
    TempDataDir dir;
    const fs::path versions = orvo::versions_dir();
    for (const char* v : {"4.0", "3.0", "2.0"}) dir.write(versions / v / "orvo-cli", "x");
    dir.write("outside/precious", "keep me");
    fs::create_directory_symlink(dir.path() / "outside", versions / "0.0.1");
    // If links counted, 9.9.9 would rank first and push 2.0 down to fourth, and 0.0.1 would be
    // surplus itself.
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
    // Each level is made and opened relative to its parent's descriptor, so no path grows with the
    // depth. The parent is closed as soon as the inner folder has been tried, which keeps at most
    // two of these descriptors open.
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
    // 400 levels of 14 characters each, separator included, make 5600, beyond Linux's 4096 for one
    // path, and 400 is also more than the 128 descriptors allowed below.
    make_nested_folders(versions / "1.0", 400);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    // Only the soft limit is lowered, because an unprivileged process may raise that again up to
    // the hard one. The minimum keeps a limit already below 128 as it is. It applies to the whole
    // process, so it is put back before the checks.
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    std::ostringstream log;
    orvo::prune_old_versions("4.0", log);

    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_EQ(remaining(versions), (Names{"2.0", "3.0", "4.0"}));
    EXPECT_EQ(log.str(), "  Removing old version cli: 1.0\n");
}
#endif

// A replaced copy is the marker's version's only copy while that version has no folder; it
// comes back, and is never removed with the other leftovers.
TEST(StagingLeftovers, TheReplacedCopyTheMarkerNeedsComesBackAndTheRestGo) {
    struct Case {
        const char* name;
        bool folder_there;
    };
    for (const Case c : {Case{"folder missing", false}, Case{"folder there", true}}) {
        TempDataDir dir;
        const fs::path versions = orvo::versions_dir();
        dir.write(orvo::current_marker_path().filename(), "2.0.0");
        if (c.folder_there) dir.write(versions / "2.0.0" / "orvo-cli", "current");
        dir.write(versions / ".replaced-17-2.0.0" / "orvo-cli", "replaced");
        dir.write(versions / ".replaced-18-3.0.0" / "orvo-cli", "other");
        // "x" stands where the other copies have a number, so this folder must not be taken for
        // the copy of 2.0.0; its text would show up in the read below.
        dir.write(versions / ".replaced-x-2.0.0" / "orvo-cli", "not a work name");
        dir.write(versions / ".staging-5" / "orvo-cli", "half");

        orvo::remove_staging_leftovers();

        // 3.0.0 has no folder either, yet its copy is deleted and not brought back, since the
        // marker does not name it.
        EXPECT_EQ(remaining(versions), (Names{"2.0.0"})) << c.name;
        EXPECT_EQ(*dir.read(versions / "2.0.0" / "orvo-cli"),
                  c.folder_there ? "current" : "replaced")
            << c.name;
    }
}

#ifndef _WIN32
// Runs `work` on a thread that the permission bits bind even when the tests run as root (its
// capabilities to override them are dropped; capabilities are per thread).
void bound_by_permissions(const std::function<void()>& work) {
    // The calling thread keeps its capabilities. Joining before the return keeps everything
    // captured by reference alive while the work runs.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface splits the capability set into two 32-bit words, hence two
        // elements: cap / 32 picks the word and cap % 32 the bit in it.
        __user_cap_data_struct caps[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
        for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            caps[cap / 32].effective &= ~(1u << (cap % 32));
        // Giving up effective capabilities needs no privilege, so this also succeeds when the
        // tests do not run as root.
        ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
        work();
    }).join();
}

// An agent may leave a folder 0555, a crash a copy 000: the owner's bits come back before the
// tree is entered, so pruning and the clean-up of leftovers remove such trees whole.
TEST(PruneOldVersions, FoldersTheOwnerCannotEnterOrChangeAreRemovedToo) {
    TempDataDir dir;
    const fs::path versions = orvo::versions_dir();
    for (const char* v : {"4.0", "3.0", "2.0", "1.0"}) dir.write(versions / v / "orvo-cli", "x");
    dir.write(versions / "1.0" / "locked" / "inner" / "file", "x");
    dir.write(versions / "1.0" / "sealed" / "file", "x");
    dir.write(versions / ".staging-7" / "orvo-cli", "x");
    // The bits are taken away only after all files are written, as an ordinary user could not
    // create anything in these folders afterwards. 0500 and 0555 let the owner enter but not
    // delete entries; 0 does not even let the owner list them.
    fs::permissions(versions / "1.0" / "locked" / "inner", fs::perms(0500));
    fs::permissions(versions / "1.0" / "locked", fs::perms(0555));
    fs::permissions(versions / "1.0" / "sealed", fs::perms(0));
    fs::permissions(versions / "1.0", fs::perms(0555));
    fs::permissions(versions / ".staging-7", fs::perms(0));
    std::ostringstream log;

    // Both calls are needed: pruning takes 1.0 but passes over names starting with a dot, and
    // .staging-7 goes with the leftovers.
    bound_by_permissions([&] {
        orvo::prune_old_versions("4.0", log);
        orvo::remove_staging_leftovers();
    });

    EXPECT_EQ(remaining(versions), (Names{"2.0", "3.0", "4.0"}));
    EXPECT_EQ(log.str(), "  Removing old version cli: 1.0\n");
}
#endif

TEST(PruneOldVersions, MissingVersionsFolderIsQuietlyNothing) {
    TempDataDir dir;
    std::ostringstream log;
    orvo::prune_old_versions("1.0.0", log);
    EXPECT_EQ(log.str(), "");
    // Looking for old versions must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(orvo::versions_dir()));
}

}  // namespace
