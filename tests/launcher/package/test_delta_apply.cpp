// The delta applier against deltas made by the real vendor tool from real packages, and against
// hand-made hostile ones.

#include <gtest/gtest.h>
#include <sys/stat.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/package/delta_apply.hpp"
#include "launcher/package/delta_manifest.hpp"
#include "launcher/package/tar_extract.hpp"
#include "launcher/package/zstd_stream.hpp"
#ifdef _WIN32
#include "launcher/disk/folder_tree.hpp"
#include "launcher/support/platform.hpp"
#include "tests/support/win32_path_audit.hpp"
#include "tools/delta/delta_make.hpp"
#include "tools/delta/package_tree.hpp"
#else
#include "tests/demo/child.hpp"
#endif
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;
using testsupport::dir_entry;
using testsupport::file_entry;
using testsupport::PackageEntry;
using testsupport::symlink_entry;

namespace {

// The pair the tests ask the applier for. The tool runs and delta_of below write the same two
// numbers into their manifests, so they must change together; a manifest with another pair is
// refused, as the "other versions" case shows.
const orvo::DeltaVersions VERSIONS{.from = "1.0.0", .to = "1.1.0"};

// Reads in binary mode so that Windows leaves line ends alone. A file that cannot be opened gives
// an empty string, the same as an empty file, so callers that need the difference must check for
// existence themselves.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is a temporary, closed at the end of the statement, so the bytes can be read back by
// the next call. Old content is cut off first; a failed write is not reported.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that compress poorly, like a program's code, the same for the same seed.
std::string program_bytes(std::size_t size, unsigned seed) {
    // The standard fixes the number sequence of mt19937, so one seed gives the same bytes on each
    // platform and library.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Values run from 0 to 63, six bits of information in each eight-bit byte, so a compressor can
    // save about a quarter and little more: 300000 bytes stay near 225000. The size comparison of
    // delta and package rests on this.
    for (char& c : bytes) c = static_cast<char>(random() % 64);
    return bytes;
}

// Hands out views into the string rather than copies, so the string must outlive the reader;
// callers keep it in a named variable for that reason. Ten bytes with a step of 7 come as pieces
// of 7, 3 and then 0, and the empty piece marks the end.
orvo::ReadPiece from_memory(const std::string& bytes, std::size_t step) {
    // The offset lives inside the closure, which is why the lambda is mutable. Each reader starts
    // at the first byte and cannot be rewound; a second pass needs a new reader.
    return [&bytes, step, offset = std::size_t{0}]() mutable {
        const std::size_t n = std::min(step, bytes.size() - offset);
        const auto piece = std::as_bytes(std::span(bytes)).subspan(offset, n);
        offset += n;
        return std::expected<std::span<const std::byte>, std::string>(piece);
    };
}

// What a folder holds, one line per entry: kind, permission bits, and content or link text.
std::map<std::string, std::string> listing(const fs::path& root) {
    // A map sorts by path, so the order in which the file system returns entries has no effect
    // when two listings are compared.
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Describes a link itself and not what it points to, which also lets a link with a missing
        // target be looked at.
        const auto status = it->symlink_status();
        // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits,
        // so a setuid bit that should have been dropped shows up as a difference.
        const auto perms = static_cast<unsigned>(status.permissions() & fs::perms::mask);
        // The number is written in decimal: mode 0755 appears as "493 ".
        std::string line = std::to_string(perms) + " ";
        if (fs::is_symlink(status))
            line += "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            line += "folder";
        else
            line += "file " + contents(it->path());
        found[fs::relative(it->path(), root).generic_string()] = line;
    }
    return found;
}

// Gives each test an installed folder to read from and a staging folder to build in, side by side
// in one temporary folder. A test runs package, then delta_tool, then unpack into from_dir, and
// last the applier. Tests that loop clear the folders themselves, since SetUp runs once per test
// and not once per round.
class DeltaApply : public ::testing::Test {
  protected:
    // Both folders exist and are empty when a test begins. The checks that a refused delta wrote
    // nothing depend on staging starting empty.
    void SetUp() override {
        from_dir = dir.path() / "1.0.0";
        staging = dir.path() / ".staging";
        fs::create_directories(from_dir);
        fs::create_directories(staging);
    }

    fs::path package(const std::string& name, const std::vector<PackageEntry>& entries) {
        const fs::path path = dir.path() / name;
        write(path, testsupport::build_tar_zst(entries, 19));
        return path;
    }

    // Unpacked as the install unpacks a whole package.
    void unpack(const fs::path& package_file, const fs::path& into) {
        // Does nothing when the folder is already there, so this works both for from_dir and for
        // folders a test has just named.
        fs::create_directories(into);
        // Must stay alive until extraction ends, because the reader behind the stream only refers
        // to it.
        const std::string bytes = contents(package_file);
        auto stream = orvo::ZstdStream::create(from_memory(bytes, 1 << 16));
        // An ASSERT in a helper leaves the helper and not the test: the failure is recorded, and
        // the calling test goes on with an incomplete tree.
        ASSERT_TRUE(stream);
        // The extractor pulls the data: each call of the lambda asks the stream for the next
        // unpacked piece, so the tar is not gathered in memory here first.
        ASSERT_TRUE(orvo::extract_tar([&] { return stream->read(); }, into));
    }

#ifdef _WIN32
    // The tool is built for POSIX only, where vendors make their releases; here the library it
    // runs makes the same file, and nothing is printed.
    std::optional<int> delta_tool(const fs::path& from, const fs::path& to, const fs::path& out,
                                  std::vector<std::string>* = nullptr) {
        // A package that cannot be read throws from value() and fails the test at once; a delta
        // that cannot be made gives an empty optional instead, which never equals the 0 the tests
        // assert.
        auto made =
            ::delta_tool::make_delta(::delta_tool::read_package_tree(from).value(),
                                     ::delta_tool::read_package_tree(to).value(), "1.0.0", "1.1.0");
        if (!made) return std::nullopt;
        write(out, made->bytes);
        return 0;
    }
#else
    std::optional<int> delta_tool(const fs::path& from, const fs::path& to, const fs::path& out,
                                  std::vector<std::string>* printed = nullptr) {
        // Runs the real program with the version pair of VERSIONS. Its output lines are handed
        // over only when the caller passes a vector, and the exit code comes back for the test to
        // judge.
        auto finished = demotest::run_to_end({SKYLOOM_DELTA_PATH, "make", "--from", from.string(),
                                              "--to", to.string(), "--from-version", "1.0.0",
                                              "--to-version", "1.1.0", "-o", out.string()});
        if (printed) *printed = finished.lines;
        return finished.exit_code;
    }
#endif

    testsupport::TempDataDir dir;
    fs::path from_dir;
    fs::path staging;
};

// Large next to the other files, so the size of the package is nearly the size of this one file,
// and a delta that carried it whole would be noticed.
const std::string AGENT_A = program_bytes(300000, 1);
// Ten bytes in the middle are replaced by ten others, so the length stays 300000 and nearly all of
// the old file can be reused. It is defined after AGENT_A because it copies it while the globals
// are being initialised.
const std::string AGENT_B = [] {
    std::string b = AGENT_A;
    b.replace(150000, 10, "new code!!");
    return b;
}();

// The lengths of this text and the next one enter the expected byte count: 45 and 15 bytes.
const std::string CHANGED_TEXT = "second text, long enough to be worth a patch\n";
const std::string NEW_TEXT = "added in 1.1.0\n";

// Together with version_b this covers each way a file can fare: orvo-cli and lib/change.txt are
// patched, lib/keep.txt is copied, old.txt disappears. Adding or dropping an entry changes the
// counts the tests expect.
std::vector<PackageEntry> version_a() {
    return {file_entry("orvo-cli", AGENT_A, 0755), dir_entry("lib", 0755),
            file_entry("lib/keep.txt", "unchanged\n"),
            file_entry("lib/change.txt", "first text, long enough to be worth a patch\n"),
            file_entry("old.txt", "removed in 1.1.0\n")};
}

// The modes are unusual on purpose: setuid, group-writable, world-writable and private. Installing
// through the delta must treat them just as unpacking the whole package does. The one file with no
// forerunner in version_a, share/new.txt, has to travel whole.
std::vector<PackageEntry> version_b() {
    std::vector<PackageEntry> b = {file_entry("orvo-cli", AGENT_B, 04755),
                                   dir_entry("lib", 0775),
                                   file_entry("lib/keep.txt", "unchanged\n"),
                                   file_entry("lib/change.txt", CHANGED_TEXT, 0666),
                                   dir_entry("share", 0700),
                                   file_entry("share/new.txt", NEW_TEXT)};
#ifndef _WIN32  // Windows makes no link from a delta (DeltaApply.MakesNoLinkOnWindows)
    b.push_back(symlink_entry("current", "lib/keep.txt"));
#endif
    return b;
}

// The tree built from 1.0.0 and the delta is the tree the whole 1.1.0 package unpacks to, modes
// and links included, and the delta is a small share of the package.
TEST_F(DeltaApply, BuildsTheNewTreeFromTheOldOneAndTheToolsDelta) {
    const fs::path a = package("a.tar.zst", version_a());
    const fs::path b = package("b.tar.zst", version_b());
    const fs::path delta = dir.path() / "b.tar.zst.from-1.0.0.delta";
    std::vector<std::string> printed;
    ASSERT_EQ(delta_tool(a, b, delta, &printed), 0);
#ifndef _WIN32  // the tool prints; on Windows its library made the delta
    // The tool sums up in a single line, which has to name the true size of the file it wrote and
    // the same counts the applier reports further down.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_NE(printed[0].find(std::to_string(fs::file_size(delta)) + " bytes, "),
              std::string::npos);
    EXPECT_TRUE(printed[0].ends_with("2 patched, 1 whole, 1 unchanged")) << printed[0];
#endif
    // Multiplying the delta avoids the rounding of a division. With a package of around 225000
    // bytes the delta must stay under about 22500.
    EXPECT_LT(fs::file_size(delta) * 10, fs::file_size(b));

    unpack(a, from_dir);
    // Taken before the delta is applied, to show at the end that the installed version was only
    // read.
    const auto before = listing(from_dir);
    auto applied = orvo::apply_delta_file(delta, from_dir, staging, VERSIONS);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->delta_bytes, fs::file_size(delta));
    // The one unchanged file is lib/keep.txt, the patched two are orvo-cli and lib/change.txt, and
    // the whole one is share/new.txt. The removed old.txt and the folders are in none of these
    // counts.
    EXPECT_EQ(applied->files_same, 1u);
    EXPECT_EQ(applied->files_patched, 2u);
    EXPECT_EQ(applied->files_whole, 1u);
    // The 10 is the length of "unchanged\n": a copied file counts as written too. The sum is
    // 300000 + 10 + 45 + 15 = 300070.
    EXPECT_EQ(applied->bytes_written, AGENT_B.size() + 10 + CHANGED_TEXT.size() + NEW_TEXT.size());

    const fs::path whole = dir.path() / "whole";
    unpack(b, whole);
    // The unpacked package serves as the reference, so whatever extraction does to modes need not
    // be spelled out here.
    EXPECT_EQ(listing(staging), listing(whole));
#ifndef _WIN32                                                        // Windows has no mode bits
    // 0755 is 7*64 + 5*8 + 5 = 493. With the setuid bit kept, 04755 would read 2541.
    EXPECT_EQ(listing(staging).at("orvo-cli").substr(0, 4), "493 ");  // 0755, setuid dropped
#endif
    EXPECT_EQ(listing(from_dir), before);

    // The same delta handed over in small pieces, as a download hands it over.
    const std::string bytes = contents(delta);
    const fs::path again = dir.path() / ".staging-2";
    fs::create_directories(again);
    // Pieces of 7 bytes split the 12-byte header and nearly everything after it, so the applier
    // has to join pieces and cannot count on a field arriving in one.
    auto pieces = orvo::apply_delta(from_memory(bytes, 7), from_dir, again, VERSIONS);
    ASSERT_TRUE(pieces) << pieces.error();
    EXPECT_EQ(listing(again), listing(whole));
}

// A file of the installed version that changed since it was installed (by the user, a disk
// fault, another program) is never patched or copied: the delta is not used.
TEST_F(DeltaApply, RefusesAnInstalledFileThatWasChanged) {
    const fs::path a = package("a.tar.zst", version_a());
    const fs::path b = package("b.tar.zst", version_b());
    const fs::path delta = dir.path() / "d.delta";
    ASSERT_EQ(delta_tool(a, b, delta), 0);
    // One file that the delta patches and one that it copies, because both ways of reading the old
    // version must check it first.
    for (const std::string changed : {"orvo-cli", "lib/keep.txt"}) {
        SCOPED_TRACE(changed);
        // Starts from a fresh tree, so the file changed in the round before does not cause the
        // failure of this one.
        fs::remove_all(from_dir);
        fs::remove_all(staging);
        fs::create_directories(staging);
        unpack(a, from_dir);
        // A single byte at the end is enough: both the size and the digest of the file now differ
        // from what the delta was made from.
        std::ofstream(from_dir / changed, std::ios::binary | std::ios::app) << "x";
        auto applied = orvo::apply_delta_file(delta, from_dir, staging, VERSIONS);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(),
                  "Delta not used: the file " + changed + " of version 1.0.0 was changed");
    }
    // The last round left only this file changed, and orvo-cli as it was unpacked. Removing it
    // therefore makes the missing file the one remaining fault, which has its own wording in the
    // error.
    fs::remove(from_dir / "lib/keep.txt");
    fs::remove_all(staging);
    fs::create_directories(staging);
    auto missing = orvo::apply_delta_file(delta, from_dir, staging, VERSIONS);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Delta not used: the file lib/keep.txt of version 1.0.0 is missing or was changed");
}

// Hand-made deltas: a manifest and the payloads as given.
orvo::DeltaEntry whole_file(const std::string& path, const std::string& content) {
    // Size, digest and payload size are all derived from the content, so the entry is consistent
    // and a case can spoil one field by itself. The payload given to delta_of must come from
    // zstd_compress on the same content, or payload_size will not fit.
    return {.path = path,
            .kind = orvo::DeltaEntry::Kind::File,
            .mode = 0644,
            .size = content.size(),
            .sha256 = testsupport::sha256_hex(content),
            .source = orvo::DeltaEntry::Source::Whole,
            .payload_size = testsupport::zstd_compress(content).size()};
}

// Lays out a delta as header, manifest and payloads, with the header holding the manifest's
// length. Payloads must be joined in the order of their entries. Nothing is compared here, which
// is what lets a case pass too few or too many bytes.
std::string delta_of(const std::vector<orvo::DeltaEntry>& entries, const std::string& payloads) {
    const std::string manifest = orvo::write_delta_manifest(
        {.from_version = "1.0.0", .to_version = "1.1.0", .entries = entries});
    return orvo::delta_header(manifest.size()) + manifest + payloads;
}

// A frame that asks for a window of 2 GiB: above anything a delta may build.
std::string frame_with_huge_window(const std::string& content) {
    // The deleter frees the context on each way out of the function.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, 10);
    // Leaves the content size out of the frame header.
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    // Feeding the input before asking for the end keeps the encoder from learning the total size
    // at the start, which it would if the first call already ended the frame.
    ZSTD_compressStream2(ctx.get(), &output, &input, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // The call returns how much is still waiting to be flushed, so the frame is complete only once
    // it returns 0.
    while (ZSTD_compressStream2(ctx.get(), &output, &none, ZSTD_e_end) != 0) {
    }
    out.resize(output.pos);
    // Byte 4 follows the four magic bytes and describes the header. Bit 0x20 marks a
    // single-segment frame, which has no window byte; were it set, the next line would overwrite
    // something else.
    EXPECT_EQ(static_cast<unsigned char>(out[4]) & 0x20, 0);  // a window descriptor follows
    // The upper five bits hold the exponent and the lower three a fraction, here zero. So 21 << 3
    // = 168 stands for a window of 2^(10 + 21) bytes, 2 GiB, while the data itself stays tiny.
    out[5] = static_cast<char>(21 << 3);                      // window log 10 + 21
    ZSTD_frameHeader header{};
    // Confirms that the edited header still parses, so a refusal is due to the window and not to a
    // malformed frame.
    EXPECT_EQ(ZSTD_getFrameHeader(&header, out.data(), out.size()), 0u);
    EXPECT_EQ(header.windowSize, std::uint64_t{1} << 31);
    return out;
}

#ifdef _WIN32
// Making a link takes a right most Windows users lack; the delta is then not used and the whole
// package, which would need the same right, says so in its own words.
TEST_F(DeltaApply, MakesNoLinkOnWindows) {
    // A link carries its target in the manifest and has no payload, hence the empty second
    // argument.
    const std::string delta = delta_of(
        {{.path = "current", .kind = orvo::DeltaEntry::Kind::Link, .target = "lib/keep.txt"}}, "");
    auto applied = orvo::apply_delta(from_memory(delta, 4096), from_dir, staging, VERSIONS);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(),
              "Delta not used: cannot create current: symbolic links cannot be made here");
    EXPECT_TRUE(fs::is_empty(staging));
}

// Folders past 260 characters, which Windows reaches only by \\?\ names (Wine takes plain ones
// too: what counts is that none reaches the system).
TEST_F(DeltaApply, BuildsBelowFoldersPastTheShortPathLimit) {
    const fs::path a = package("a.tar.zst", version_a());
    const fs::path b = package("b.tar.zst", version_b());
    const fs::path delta = dir.path() / "d.delta";
    ASSERT_EQ(delta_tool(a, b, delta), 0);
    // A guard object, so the deep folders are removed even when an ASSERT leaves the test early.
    // It is a local variable and so goes before the fixture's own folder does. A destructor has
    // nobody to report to, so the result is dropped.
    struct RemoveDeepTree {
        fs::path top;
        ~RemoveDeepTree() { (void)orvo::remove_tree(top); }
    } remove_deep{dir.path() / std::string(40, 'a')};
    fs::path deep = dir.path();
    // Each turn adds 41 characters, a 40-letter name and a separator. From a base of 60 the
    // lengths are 101, 142, 183, 224, 265 and 306, where the loop stops.
    for (char part = 'a'; deep.native().size() <= 300; ++part) {
        deep /= std::string(40, part);
        // Created one level at a time, since CreateDirectoryW does not make missing parents.
        ASSERT_TRUE(::CreateDirectoryW(orvo::platform::long_path(deep).c_str(), nullptr));
    }
    // Only the staging folder is created here. The other name must stay free, because MoveFileW
    // below makes it by moving the unpacked folder there.
    const fs::path deep_from = deep / "1.0.0", deep_staging = deep / ".staging";
    ASSERT_TRUE(::CreateDirectoryW(orvo::platform::long_path(deep_staging).c_str(), nullptr));
    unpack(a, from_dir);
    // The package is unpacked under a short path and then moved, so that only the applier, and not
    // the test's own unpacking, has to cope with the long one.
    ASSERT_TRUE(::MoveFileW(orvo::platform::long_path(from_dir).c_str(),
                            orvo::platform::long_path(deep_from).c_str()));
    {
        // Created after the set-up is finished, so the calls that prepared the folders come before
        // the audit.
        testsupport::PathAudit audit(deep);
        auto applied = orvo::apply_delta_file(delta, deep_from, deep_staging, VERSIONS);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(applied->files_patched, 2u);
        // front() is reached only when the expectation fails, and the list then has at least one
        // element.
        EXPECT_TRUE(audit.plain_paths().empty())
            << orvo::platform::to_utf8_lossy(audit.plain_paths().front());
    }
}
#endif

// One case of a refused delta. The cause is the exact text that follows "Delta not used: ", so a
// delta refused for some other reason also fails the test.
struct Hostile {
    const char* name;
    std::string delta;
    std::string cause;
};

std::vector<Hostile> hostile_deltas() {
    using Kind = orvo::DeltaEntry::Kind;
    const std::string text = "agent\n";
    const std::string payload = testsupport::zstd_compress(text);
    // The payload fits the entry whatever the path is, so the name is the only thing left to
    // object to.
    auto named = [&](const std::string& path) {
        return delta_of({whole_file(path, text)}, payload);
    };
    auto link = [&](const std::string& path, const std::string& target) {
        return delta_of({{.path = path, .kind = Kind::Link, .target = target}}, "");
    };
    // The payload size is corrected to the length of the special frame; otherwise the mismatch in
    // size could be reported before the window is.
    auto huge_window = whole_file("orvo-cli", text);
    const std::string huge_frame = frame_with_huge_window(text);
    huge_window.payload_size = huge_frame.size();
    // The digest keeps the right form, 64 hex digits, so it is refused when compared with the
    // content and not while the manifest is read.
    auto wrong_digest = whole_file("orvo-cli", text);
    wrong_digest.sha256 = std::string(64, 'a');
    // The length 4 is needed because the text contains zero bytes, at which a plain C string would
    // end. The four bytes read the same in either byte order: 0x01000001 is 16777217, one more
    // than the bound of 16777216.
    const std::string too_large_header =
        std::string(orvo::DELTA_MAGIC) + std::string("\x01\x00\x00\x01", 4);
    // Some cases depend on fine points. The link "lib" points to ".", which stays inside, so the
    // entry below it is what gets refused. "./orvo-cli" differs in spelling only and must count as
    // the same path as "orvo-cli". The device name is refused on each platform, not just on
    // Windows.
    return {
        {"climbing", named("../escape"), "the entry name \"../escape\" is not allowed"},
        {"absolute", named("/tmp/escape"), "the entry name \"/tmp/escape\" is not allowed"},
        {"climbing inside", named("lib/../../escape"),
         "the entry name \"lib/../../escape\" is not allowed"},
        {"device", named("NUL.txt"), "the entry name \"NUL.txt\" is not allowed"},
        {"link out", link("out", "../outside"), "the link \"out\" leads outside"},
        {"absolute link", link("out", "/etc"), "the link \"out\" leads outside"},
        {"through a link",
         delta_of({{.path = "lib", .kind = Kind::Link, .target = "."}, whole_file("lib/x", text)},
                  payload),
         "the entry \"lib/x\" lies below link \"lib\""},
        {"below a file",
         delta_of({whole_file("a", text), whole_file("a/b", text)}, payload + payload),
         "the entry \"a/b\" lies below file \"a\""},
        {"duplicate",
         delta_of({whole_file("orvo-cli", text), whole_file("./orvo-cli", text)},
                  payload + payload),
         "the entry \"orvo-cli\" is listed twice"},
        {"payload missing", delta_of({whole_file("orvo-cli", text)}, ""),
         "the payload of orvo-cli does not apply: the delta ends early"},
        {"payload extra", delta_of({whole_file("orvo-cli", text)}, payload + "more"),
         "the delta holds more than its manifest lists"},
        {"huge window", delta_of({huge_window}, huge_frame),
         "the payload of orvo-cli does not apply: Frame requires too much memory for decoding"},
        {"wrong digest", delta_of({wrong_digest}, payload), "orvo-cli does not match its digest"},
        {"two frames",
         [&] {
             // The declared size covers both frames, so the lengths add up and only the second
             // frame is left to refuse.
             auto entry = whole_file("orvo-cli", text);
             entry.payload_size = 2 * payload.size();
             return delta_of({entry}, payload + payload);
         }(),
         "the payload of orvo-cli does not apply: the payload holds more than one frame"},
        {"manifest over the bound", too_large_header, "the manifest is larger than 16777216 bytes"},
        {"not a delta", "PK\x03\x04 and more bytes", "the file is not a delta"},
        {"other versions",
         [&] {
             // No entries are listed, so the version pair alone decides.
             const std::string manifest = orvo::write_delta_manifest(
                 {.from_version = "0.9.0", .to_version = "1.1.0", .entries = {}});
             return orvo::delta_header(manifest.size()) + manifest;
         }(),
         "the delta leads from 0.9.0 to 1.1.0, not from 1.0.0 to 1.1.0"},
    };
}

// The installed folder stays empty throughout: the entries are whole files or links, which need
// nothing from the old version.
TEST_F(DeltaApply, RefusesHostileDeltas) {
    write(dir.path() / "victim", "left alone");
    for (const Hostile& hostile : hostile_deltas()) {
        SCOPED_TRACE(hostile.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        auto applied =
            orvo::apply_delta(from_memory(hostile.delta, 4096), from_dir, staging, VERSIONS);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), "Delta not used: " + hostile.cause);
        EXPECT_EQ(contents(dir.path() / "victim"), "left alone");
        // From the staging folder, "../escape" and "lib/../../escape" both lead to this path, so a
        // file here would mean a name got out.
        EXPECT_FALSE(fs::exists(dir.path() / "escape"));
    }
}

// A manifest that is refused, for its size or for what it lists, leaves the staging folder
// empty: nothing is written before the whole manifest is checked, and no more than the header
// of an over-large one is read.
TEST_F(DeltaApply, RefusesOverLargeManifestsAndTreesBeforeWritingAnything) {
    std::string header = std::string(orvo::DELTA_MAGIC) + std::string("\x01\x00\x00\x01", 4);
    std::size_t delivered = 0;
    // A reader that never ends: the header first, then 64 KiB of spaces for each further call. The
    // applier has to stop by itself, from the length in the header.
    const orvo::ReadPiece endless =
        [&]() -> std::expected<std::span<const std::byte>, std::string> {
        // Static, because the returned view must stay valid after the lambda returns.
        static const std::string filler(65536, ' ');
        const std::string& source = delivered == 0 ? header : filler;
        delivered += source.size();
        return std::as_bytes(std::span(source));
    };
    auto refused = orvo::apply_delta(endless, from_dir, staging, VERSIONS);
    ASSERT_FALSE(refused);
    // One more read would have added 65536 to the count.
    EXPECT_EQ(delivered, header.size());

    const std::string text = "x";
    const std::string payload = testsupport::zstd_compress(text);
    // Low limits, so small deltas can exceed them: 1 << 20 is 1048576 bytes.
    const orvo::ExtractLimits small{.max_bytes = 1 << 20, .max_entries = 3, .max_depth = 4};
    // Folders that are only implied count as entries: "a/b/c/d" needs a, a/b and a/b/c besides the
    // file, four in all, with a depth of 4 still allowed. "a/b/c/d/e" breaks both limits, and the
    // depth is the one reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {delta_of({whole_file("a/b/c/d", text)}, payload), "more than 3 entries"},
        {delta_of({whole_file("a", text), whole_file("b", text), whole_file("c", text),
                   whole_file("d", text)},
                  payload + payload + payload + payload),
         "more than 3 entries"},
        {delta_of({whole_file("a/b/c/d/e", text)}, payload), "entry nested deeper than 4 levels"},
        {[&] {
             // Only the declared size is raised, to 1048577, while the payload still unpacks to
             // one byte. The refusal must come from the manifest, and "first", listed ahead of it,
             // must not have been written.
             auto big = whole_file("big", text);
             big.size = (1 << 20) + 1;
             return delta_of({whole_file("first", text), big}, payload + payload);
         }(),
         "more than 1048576 bytes"},
    };
    for (const auto& [delta, cause] : cases) {
        SCOPED_TRACE(cause);
        auto applied =
            orvo::apply_delta(from_memory(delta, 4096), from_dir, staging, VERSIONS, small);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), "Delta not used: " + cause);
        EXPECT_TRUE(fs::is_empty(staging));
    }
}

// Cut anywhere (in the magic, the length, the manifest, a payload, between payloads, one byte
// before its end), a delta is refused.
TEST_F(DeltaApply, RefusesATruncatedDeltaWhereverItIsCut) {
    const fs::path a = package("a.tar.zst", version_a());
    const fs::path b = package("b.tar.zst", version_b());
    const fs::path delta_file = dir.path() / "d.delta";
    ASSERT_EQ(delta_tool(a, b, delta_file), 0);
    unpack(a, from_dir);
    const std::string delta = contents(delta_file);
    // The header gives the manifest's length, so the sum is the offset of the first payload byte.
    const std::size_t manifest_end =
        orvo::DELTA_HEADER_BYTES + *orvo::read_delta_header(delta.substr(0, 12));
    // The cut at manifest_end leaves a complete manifest without payloads, and the one after it
    // leaves a single payload byte. These neighbours test the change from one stage to the next.
    const std::vector<std::size_t> cuts = {0,
                                           5,
                                           10,
                                           orvo::DELTA_HEADER_BYTES + 3,
                                           manifest_end - 1,
                                           manifest_end,
                                           manifest_end + 1,
                                           (manifest_end + delta.size()) / 2,
                                           delta.size() - 1};
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        fs::remove_all(staging);
        fs::create_directories(staging);
        // Kept in a variable of its own because the reader only refers to it.
        const std::string cut_delta = delta.substr(0, cut);
        auto applied = orvo::apply_delta(from_memory(cut_delta, 1000), from_dir, staging, VERSIONS);
        ASSERT_FALSE(applied);
        // Only the beginning is compared, since the reason depends on where the cut falls.
        EXPECT_TRUE(applied.error().starts_with("Delta not used: ")) << applied.error();
        // Before this point the manifest is incomplete and nothing may be written. After it, files
        // whose payloads arrived whole may already be in staging, so its content is not checked.
        if (cut < manifest_end) {
            EXPECT_TRUE(fs::is_empty(staging));
        }
    }
}

// A folder where the installed file was, or a file where its folder was, is not read as either.
TEST_F(DeltaApply, RefusesAnInstalledTreeWhoseKindsChanged) {
    const fs::path a = package("a.tar.zst", version_a());
    const fs::path b = package("b.tar.zst", version_b());
    const fs::path delta = dir.path() / "d.delta";
    ASSERT_EQ(delta_tool(a, b, delta), 0);
    // The first is a file and becomes a folder; the second is a folder and becomes a file, which
    // takes away the files below it.
    for (const std::string swapped : {"orvo-cli", "lib"}) {
        SCOPED_TRACE(swapped);
        fs::remove_all(from_dir);
        fs::remove_all(staging);
        fs::create_directories(staging);
        unpack(a, from_dir);
        // Has to be noted before the removal, as the old kind cannot be asked for afterwards.
        const bool was_folder = fs::is_directory(from_dir / swapped);
        fs::remove_all(from_dir / swapped);
        if (was_folder)
            write(from_dir / swapped, "a file now");
        else
            fs::create_directory(from_dir / swapped);
        auto applied = orvo::apply_delta_file(delta, from_dir, staging, VERSIONS);
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().ends_with("of version 1.0.0 is missing or was changed"))
            << applied.error();
    }
    // The same rule for the delta file: a folder given in its place is refused as unreadable.
    auto folder = orvo::apply_delta_file(from_dir, from_dir, staging, VERSIONS);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Delta not used: cannot read the delta file"));
}

// Wine makes no symbolic links, and Windows lets only administrators make them.
#ifndef _WIN32
// Links in the installed folder are never followed to the files a patch or copy needs, and a
// link at the delta file's own name is not read.
TEST_F(DeltaApply, FollowsNoLinkInTheInstalledFolder) {
    const fs::path a = package("a.tar.zst", version_a());
    const fs::path b = package("b.tar.zst", version_b());
    const fs::path delta = dir.path() / "d.delta";
    ASSERT_EQ(delta_tool(a, b, delta), 0);
    // The real files sit outside; the installed folder only points at them.
    const fs::path outside = dir.path() / "outside";
    // The files behind the links have the right content, so an applier that followed the links
    // would succeed. Only a refusal shows that they were not followed.
    unpack(a, outside);
    fs::create_directories(from_dir);
    fs::create_symlink(outside / "orvo-cli", from_dir / "orvo-cli");
    // Here the files themselves are real and a folder above them is the link, so checking only the
    // last part of a path would not be enough.
    fs::create_directory_symlink(outside / "lib", from_dir / "lib");
    auto applied = orvo::apply_delta_file(delta, from_dir, staging, VERSIONS);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().ends_with("of version 1.0.0 is missing or was changed"))
        << applied.error();

    fs::create_symlink(delta, dir.path() / "link.delta");
    // Takes the intact tree in outside as the installed version, so the link at the delta's name
    // is the only thing wrong.
    auto linked = orvo::apply_delta_file(dir.path() / "link.delta", outside, staging, VERSIONS);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("Delta not used: cannot read the delta file"));
}
#endif

}  // namespace
