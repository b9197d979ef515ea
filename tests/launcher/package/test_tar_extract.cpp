/*
 * Builds small tar archives in memory, unpacks them with orvo::extract_tar and checks what stands
 * on disk afterwards. The fixture's extract() hands the archive over as a single piece and reduces
 * a failure to its text, which the tests compare word for word. The tests share the folder `dest`,
 * so loops that unpack several archives empty it between rounds. A refused entry is skipped while
 * the unpacking still succeeds, whereas a passed limit, a link that can't be made or a failed
 * flush ends it with an error. The flush tests replace or slow down file calls and run outside
 * Windows only.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "launcher/package/tar_extract.hpp"
#include "launcher/support/platform.hpp"
#include "tests/support/package_builder.hpp"
#ifndef _WIN32
#include "tests/support/file_faults.hpp"
#endif
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using testsupport::dir_entry;
using testsupport::file_entry;
using testsupport::hardlink_entry;
using testsupport::PackageEntry;
using testsupport::sparse_entry;
using testsupport::symlink_entry;

namespace {

// Unpacks plain tar bytes into a fresh folder below a temporary one.
class TarExtractTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir temp;
    fs::path dest;

    void SetUp() override {
        fs::create_directories(temp.path() / "v");
        // Must be canonical: links_leading_out() compares paths as text, so a temporary folder
        // that is itself reached through a link would make targets inside look as if they were
        // outside.
        dest = fs::canonical(temp.path() / "v");
    }

    // Runs one archive through the unpacker. The source lambda returns the whole archive on its
    // first call and an empty span from then on, which means the end of the data. Only the
    // description of an error is passed on, so a test that needs its cause calls orvo::extract_tar
    // itself.
    std::expected<void, std::string> extract(const std::string& tar,
                                             const orvo::ExtractLimits& limits = {},
                                             bool flush = false) {
        bool given = false;
        auto got = orvo::extract_tar(
            [&]() -> std::expected<std::span<const std::byte>, std::string> {
                if (given) return std::span<const std::byte>{};
                given = true;
                return std::as_bytes(std::span(tar));
            },
            dest, limits, flush);
        if (!got) return std::unexpected(got.error().description);
        return {};
    }

    // Whether this system lets the writer make symbolic links (Windows asks for a right or the
    // developer mode; Wine has none).
    bool links_can_be_made() {
        // Finds out by trying: the archive holds a single link, so a failure here means that links
        // are refused. The target "x" need not exist.
        const bool made =
            extract(testsupport::build_tar({symlink_entry("probe", "x")})).has_value();
        // Takes the probe away again. Since this empties `dest`, a test has to ask before it
        // unpacks anything it wants to look at.
        fs::remove_all(dest);
        fs::create_directories(dest);
        return made;
    }

    // Every link below `dest` that resolves to a place outside it.
    std::vector<std::string> links_leading_out() const {
        std::vector<std::string> out;
        // The iterator lists links to folders without entering them, so the walk stays below
        // `dest` even when a link leads elsewhere.
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            if (!entry.is_symlink()) continue;
            const fs::path real = fs::weakly_canonical(entry.path());
            if (real.lexically_relative(dest).string().starts_with(".."))
                out.push_back(entry.path().lexically_relative(dest).string());
        }
        return out;
    }
};

// Gives relative folders with a trailing slash, so a file name can be appended directly:
// deep_folder(2) is "p0/p1/". The names differ on each level.
std::string deep_folder(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "p" + std::to_string(i) + "/";
    return path;
}

// The climbing counterpart of deep_folder(): ups(2) is "../../", which leads from two folders down
// back to the start.
std::string ups(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "../";
    return text;
}

// A hard link to a symbolic link gives the same relative target a second place, and the target is
// read from there. "../../x" in a/b/l means x at the top of `dest`, but in a/h it climbs one level
// above it, so that hard link has to be dropped. Moving a link down, as from top to lib/h, can't
// make it climb out.
TEST_F(TarExtractTest, HardLinksToLinksAreCheckedWhereTheyLand) {
    // Each case makes a symbolic link first; where none can be made the unpacking stops there.
    if (!links_can_be_made()) GTEST_SKIP() << "symbolic links cannot be made here";
    struct Case {
        const char* name;
        std::vector<PackageEntry> entries;
        std::string hard_link;  // the hard link's own path
        bool kept;
    };
    // Forty folders down, forty steps up end exactly at `dest`, so the first link is allowed. The
    // same target at the top level would climb forty levels out.
    const std::string deep = deep_folder(40);
    const Case cases[] = {
        {"deep link moved to the top",
         {symlink_entry(deep + "l", ups(40) + "usr/bin/id"),
          hardlink_entry("orvo-cli", deep + "l")},
         "orvo-cli",
         false},
        {"two levels up, moved one level up",
         {symlink_entry("a/b/l", "../../x"), hardlink_entry("a/h", "a/b/l")},
         "a/h",
         false},
        {"same depth",
         {file_entry("orvo-cli", "x"), symlink_entry("lib/l", "../orvo-cli"),
          hardlink_entry("lib/h", "lib/l")},
         "lib/h",
         true},
        {"top-level link moved down",
         {file_entry("orvo-cli", "x"), symlink_entry("top", "orvo-cli"),
          hardlink_entry("lib/h", "top")},
         "lib/h",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        fs::create_directories(dest);

        auto got = extract(testsupport::build_tar(c.entries));
        // Dropping the hard link is no failure: the unpacking succeeds in the refused cases too.
        ASSERT_TRUE(got) << got.error();

        std::error_code ec;
        // symlink_status looks at the link itself, not at its target. The kept link lib/h of the
        // last case points to lib/orvo-cli, which doesn't exist, and a check that followed it
        // would call it missing.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(dest / c.hard_link, ec)), c.kept);
        EXPECT_EQ(links_leading_out(), std::vector<std::string>{});
    }
}

TEST_F(TarExtractTest, ModesNeverLetOthersWriteNorSetIdsAndKeepExecuteBits) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no permission bits for group and others";
#endif
    // The mode asked for sits in the entry, the one expected on disk beside it. 06777 loses its
    // set-id bits and the write bits of group and others, leaving 0755; 0444 gains the owner's
    // write bit and becomes 0644; the folder asked for as 0500 becomes 0700.
    struct Case {
        PackageEntry entry;
        int expected;
    };
    const Case cases[] = {
        {file_entry("suid", "x", 06777), 0755},      {file_entry("shared", "x", 0666), 0644},
        {file_entry("group-exec", "x", 0750), 0750}, {file_entry("read-only", "x", 0444), 0644},
        {file_entry("nothing", "x", 0), 0600},       {dir_entry("sticky", 01777), 0755},
        {dir_entry("setgid", 02775), 0755},          {dir_entry("closed", 0500), 0700},
        {hardlink_entry("suid-link", "suid"), 0755},
    };
    // One archive holds all the cases, in order, because suid-link is a hard link to suid and
    // needs it unpacked first. Both names then share one file and thus one mode.
    std::vector<PackageEntry> entries;
    for (const auto& c : cases) entries.push_back(c.entry);

    ASSERT_TRUE(extract(testsupport::build_tar(entries)));

    // perms::mask takes in the set-id and sticky bits as well as the nine permission bits, so a
    // special bit left behind fails the comparison.
    for (const auto& c : cases)
        EXPECT_EQ(fs::status(dest / c.entry.path).permissions() & fs::perms::mask,
                  fs::perms(c.expected))
            << c.entry.path;
}

// The rules hold on every system, not just on Windows. They cover an entry's own name, each folder
// on its way and the target of a symbolic link: drive-link and stream-link have good names but
// refused targets, while aux has a good target but a device's name.
TEST_F(TarExtractTest, EntriesWithNamesWindowsWouldMisreadAreSkipped) {
    ASSERT_TRUE(extract(testsupport::build_tar({
        file_entry("orvo-cli", "x"),
        file_entry("bin/Q:evil.exe", "x"),
        file_entry("stream:x", "x"),
        file_entry("dot.", "x"),
        file_entry("blank ", "x"),
        file_entry("lib/CON", "x"),
        file_entry("nul.txt", "x"),
        symlink_entry("drive-link", "C:/Windows"),
        symlink_entry("stream-link", "orvo-cli:x"),
        hardlink_entry("aux", "orvo-cli"),
    })));

    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dest))
        names.push_back(entry.path().lexically_relative(dest).string());
    // The exact list also shows that a skipped entry leaves no folders behind: neither bin nor lib
    // was made for the files refused in them.
    EXPECT_EQ(names, std::vector<std::string>{"orvo-cli"});
}

TEST_F(TarExtractTest, LimitsStopTheUnpacking) {
    // Three entries with 1002 bytes of content between them, so the declared-bytes case with its
    // limit of 1000 is passed by content alone.
    const std::string three_files = testsupport::build_tar(
        {file_entry("a", std::string(1000, 'a')), file_entry("b", "b"), file_entry("c", "c")});
    const orvo::ExtractLimits roomy{.max_bytes = 1 << 20, .max_entries = 100, .max_depth = 8};
    // Pairs an archive with its limits and the exact error text; where a limit is passed, the text
    // names the limit and not the amount found.
    struct Case {
        const char* name;
        std::string tar;
        orvo::ExtractLimits limits;
        std::string failure;  // empty: unpacks
    };
    // Most limits are tried both at the highest value that passes and just beyond it. Folders made
    // on the way count as entries: x/y/z/f makes four and fails at three, while x/y/f and x/y/g
    // share their folders, make four together and pass at four. Seven folders and a file are eight
    // levels and pass; nine folders don't. Bytes after the archive count too: the files hold just
    // 1002, but the 30000 zeros behind them pass the limit of 20000. The sparse entry is measured
    // by its declared 2^40 bytes, not by its single stored one.
    const Case cases[] = {
        {"bytes at the limit",
         testsupport::build_tar({file_entry("a", std::string(500, 'a'))}),
         {.max_bytes = 10240, .max_entries = 100, .max_depth = 8},
         ""},
        {"declared bytes",
         three_files,
         {.max_bytes = 1000, .max_entries = 100, .max_depth = 8},
         "archive unpacks to more than 1000 bytes"},
        {"sparse file counts its declared size",
         testsupport::build_tar({sparse_entry("big", "x", std::uint64_t{1} << 40)}),
         {},
         "archive unpacks to more than 4294967296 bytes"},
        {"data after the archive",
         three_files + std::string(30000, '\0'),
         {.max_bytes = 20000, .max_entries = 100, .max_depth = 8},
         "archive unpacks to more than 20000 bytes"},
        {"entries at the limit",
         three_files,
         {.max_bytes = 1 << 20, .max_entries = 3, .max_depth = 8},
         ""},
        {"entries",
         three_files,
         {.max_bytes = 1 << 20, .max_entries = 2, .max_depth = 8},
         "archive holds more than 2 entries"},
        {"folders made on the way count",
         testsupport::build_tar({file_entry("x/y/z/f", "f")}),
         {.max_bytes = 1 << 20, .max_entries = 3, .max_depth = 8},
         "archive holds more than 3 entries"},
        {"folders already there count once",
         testsupport::build_tar({file_entry("x/y/f", "f"), file_entry("x/y/g", "g")}),
         {.max_bytes = 1 << 20, .max_entries = 4, .max_depth = 8},
         ""},
        {"skipped entries count too",
         testsupport::build_tar({file_entry("../a", "a"), file_entry("../b", "b")}),
         {.max_bytes = 1 << 20, .max_entries = 1, .max_depth = 8},
         "archive holds more than 1 entries"},
        {"depth at the limit", testsupport::build_tar({file_entry(deep_folder(7) + "f", "x")}),
         roomy, ""},
        {"depth", testsupport::build_tar({dir_entry(deep_folder(9))}), roomy,
         "entry nested deeper than 8 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the case before would change the outcome, since folders already there are
        // treated differently from new ones.
        fs::remove_all(dest);
        fs::create_directories(dest);

        auto got = extract(c.tar, c.limits);

        if (c.failure.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.failure);
        }
    }
    EXPECT_FALSE(fs::exists(dest / "big"));
}

// Reads the bytes as they are, without line-end translation. A file that can't be opened gives an
// empty string, so comparisons with expected content fail instead of passing unnoticed.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A name that comes again is the later entry's, whatever the earlier one made there.
TEST_F(TarExtractTest, ALaterEntryOfTheSameNameReplacesTheEarlierOne) {
    // Asked first, because the probe empties `dest`. Where links can't be made, the link pair is
    // left out so that it doesn't stop the whole unpacking.
    const bool links = links_can_be_made();
    // Entries come in pairs, the second taking the place of the first: a file over a file, a
    // folder needed where a file stands, a file over an empty folder, and a folder over a file.
    std::vector<PackageEntry> entries = {
        file_entry("file", "first"),
        file_entry("file", "second"),
        file_entry("was-file", "x"),
        file_entry("was-file/inner", "inner"),
        dir_entry("was-folder"),
        file_entry("was-folder", "a file now"),
        file_entry("file-then-folder", "x"),
        dir_entry("file-then-folder"),
    };
    if (links) {
        // The link points to an earlier entry on purpose. If the later file were written through
        // the link, its text would end up in "file", and the check for "second" below would fail.
        entries.push_back(symlink_entry("link", "file"));
        entries.push_back(file_entry("link", "a file now"));
    }

    ASSERT_TRUE(extract(testsupport::build_tar(entries)));

    EXPECT_EQ(read_file(dest / "file"), "second");
    EXPECT_EQ(read_file(dest / "was-file/inner"), "inner");
    EXPECT_EQ(read_file(dest / "was-folder"), "a file now");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "file-then-folder")));
    if (links) {
        // Reading the content alone would not do, as a read follows links; this makes sure that a
        // plain file has taken the link's place.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dest / "link")));
        EXPECT_EQ(read_file(dest / "link"), "a file now");
    }
}

// A link the system refuses to make stops the unpacking and names it, rather than leaving an
// installation that lacks an entry of its package.
TEST_F(TarExtractTest, ALinkIsMadeOrTheUnpackingFailsNamingIt) {
    // Runs on systems with and without links and accepts either outcome, but not a success without
    // the link.
    auto got = extract(testsupport::build_tar({file_entry("f", "x"), symlink_entry("n", "f")}));

    if (got) {
        EXPECT_EQ(fs::read_symlink(dest / "n"), fs::path("f"));
    } else {
        EXPECT_EQ(got.error(), "Can't create '" + orvo::platform::to_utf8_lossy(dest / "n") +
                                   "': symbolic links cannot be made here");
    }
}

// A sparse file keeps its declared size, its data first and zeros after it.
TEST_F(TarExtractTest, SparseFilesGetTheirWholeSize) {
    ASSERT_TRUE(extract(testsupport::build_tar({sparse_entry("sparse", "head", 1 << 20)})));

    const std::string content = read_file(dest / "sparse");
    ASSERT_EQ(content.size(), std::size_t{1} << 20);
    EXPECT_EQ(content.substr(0, 4), "head");
    // Starts the search behind the four bytes of "head"; npos means that no byte other than zero
    // follows up to the end.
    EXPECT_EQ(content.find_first_not_of('\0', 4), std::string::npos);
}

#ifndef _WIN32
// Flushed files are held open only until a flush takes them: the open descriptors stay few
// however many files the package holds, also when the disk is slower than the unpacking.
TEST_F(TarExtractTest, AFlushedUnpackingHoldsFewDescriptorsWhateverTheFileCount) {
    // With error 0 the matching calls are delayed and counted by failed(), but the unpacking still
    // succeeds. The delay lets files pile up faster than they are flushed.
    testsupport::ScopedFileFault slow_disk({.call = testsupport::FileCall::Fsync,
                                            .path_part = dest.string(),
                                            .error = 0,
                                            .delay_ms = 2});
    // 20 folders with 50 files each make 1000 files, five times the descriptor limit set below, so
    // holding them all open would fail.
    std::vector<PackageEntry> entries;
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 50; ++file)
            // Large on paper, so each is flushed on its own.
            entries.push_back(sparse_entry(
                "f" + std::to_string(folder) + "/deeper/" + std::to_string(file), "x", 1 << 17));
    const std::string tar = testsupport::build_tar(entries);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // Only the soft limit is lowered. A lowered hard limit could not be raised again without
    // privileges.
    low.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    // No assertion may come between lowering the limit and restoring it: a failed ASSERT leaves
    // the test at once, and the limit belongs to the whole process, so later tests would run with
    // 200 descriptors.
    auto got = extract(tar, {}, true);

    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(got) << got.error();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dest))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, entries.size());
    EXPECT_EQ(fs::file_size(dest / "f19/deeper/49"), 1u << 17);
    EXPECT_GT(slow_disk.failed(), static_cast<int>(entries.size()));  // folders too
}

// Puts 100 files in each folder: number 250 becomes d2/f250. The flush counts below rest on this,
// as 1500 files make 15 folders and 1200 make 12.
std::vector<PackageEntry> small_files(int count) {
    std::vector<PackageEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(
            file_entry("d" + std::to_string(i / 100) + "/f" + std::to_string(i), "x"));
    return entries;
}

// Past 256 files, small on average, one sync of the file system flushes the rest, folders too;
// large files are always flushed one by one.
TEST_F(TarExtractTest, ManySmallFilesEndWithOneSyncOfTheFileSystem) {
    using testsupport::FileCall;
    using testsupport::ScopedFileFault;
    {
        // Error 0 makes both faults mere counters. Files 0 to 255 fill d0 and d1 and reach into
        // d2, so two folders are flushed on their own, and the one sync covers d2, the later
        // folders and the remaining files.
        ScopedFileFault fsyncs({.call = FileCall::Fsync, .path_part = dest.string(), .error = 0});
        ScopedFileFault syncs({.call = FileCall::Syncfs, .path_part = dest.string(), .error = 0});
        ASSERT_TRUE(extract(testsupport::build_tar(small_files(1500)), {}, true));
        EXPECT_EQ(syncs.failed(), 1);
        EXPECT_EQ(fsyncs.failed(), 256 + 2);  // the first files and the folders they filled
    }
    {
        fs::remove_all(dest);
        fs::create_directories(dest);
        ScopedFileFault failing(
            {.call = FileCall::Syncfs, .path_part = dest.string(), .error = EIO});
        // A failing sync of the file system must fail the whole unpacking, since the files left to
        // it were never flushed one by one.
        auto got = extract(testsupport::build_tar(small_files(1500)), {}, true);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), std::error_code(EIO, std::generic_category()).message());
    }
    {
        fs::remove_all(dest);
        fs::create_directories(dest);
        auto entries = small_files(1200);
        // One declared GiB among 1201 files lifts the average to about 894,000 bytes, so the files
        // no longer count as small. It comes first so that it weighs in before the 256th file is
        // reached.
        entries.insert(entries.begin(), sparse_entry("large", "x", std::uint64_t{1} << 30));
        ScopedFileFault fsyncs({.call = FileCall::Fsync, .path_part = dest.string(), .error = 0});
        ScopedFileFault syncs({.call = FileCall::Syncfs, .path_part = dest.string(), .error = 0});
        ASSERT_TRUE(extract(testsupport::build_tar(entries), {}, true));
        EXPECT_EQ(syncs.failed(), 0);
        EXPECT_EQ(fsyncs.failed(), 1201 + 12 + 1);  // the files, the folders and the destination
    }
}

// A flush that fails fails the unpacking with the system's reason, and the cause is kept.
TEST_F(TarExtractTest, AFailedFlushFailsTheUnpacking) {
    // Fails the flush of a file in one round and of its folder in the other.
    for (const std::string name : {"lib/file", "lib"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dest);
        fs::create_directories(dest);
        // The path of "lib" is also the beginning of that of "lib/file". Matching the whole path
        // keeps the second round from failing on the file before the folder is flushed.
        testsupport::ScopedFileFault failing({.call = testsupport::FileCall::Fsync,
                                              .path_part = (dest / name).string(),
                                              .error = EIO,
                                              .whole = true});

        // Calls the unpacker directly because extract() drops the cause. The source owns its
        // archive, so the span it returns points into the lambda's own copy.
        auto got = orvo::extract_tar(
            [tar = testsupport::build_tar({file_entry("lib/file", "x"), file_entry("top", "y")}),
             given = false]() mutable -> std::expected<std::span<const std::byte>, std::string> {
                if (given) return std::span<const std::byte>{};
                given = true;
                return std::as_bytes(std::span(tar));
            },
            dest, {}, true);

        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().description, std::error_code(EIO, std::generic_category()).message());
        EXPECT_EQ(got.error().cause, std::error_code(EIO, std::generic_category()));
        EXPECT_EQ(failing.failed(), 1);
    }
}
#endif

}  // namespace
