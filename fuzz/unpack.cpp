// A downloaded package is unpacked from memory: zstd, then tar, into a folder of its own. The
// input is the compressed package; the mutator below mostly edits the tar inside it, where the
// structure is. After each input nothing outside the folder may have changed, and nothing in it
// may point, link or grant more than an agent package needs.

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "launcher/package/tar_extract.hpp"
#include "launcher/package/zstd_stream.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

namespace fs = std::filesystem;

// Small bounds, so that a bomb is refused after little work; they must hold on disk too.
constexpr orvo::ExtractLimits LIMITS = {.max_bytes = 1 << 20, .max_entries = 64, .max_depth = 8};
// Past the byte limit the unpacking has stopped, so the zstd readers are compared only this far;
// tars larger than MUTATION_CAP are mutated as compressed bytes.
constexpr std::size_t DECODED_CAP = std::size_t{2} << 20;
constexpr std::size_t MUTATION_CAP = std::size_t{256} << 10;
constexpr std::string_view VICTIM_TEXT = "left alone";

struct Scratch {
    fs::path root;
    fs::path dest;
    fs::path victim;
};

const Scratch& scratch() {
    static const Scratch made = [] {
        Scratch s{.root = fuzz::make_scratch_dir()};
        s.dest = s.root / "dest";
        s.victim = s.root / "outside" / "victim";
        fs::create_directory(s.root / "outside");
        std::ofstream(s.victim) << VICTIM_TEXT;
        fs::permissions(s.victim, fs::perms::owner_read | fs::perms::owner_write);
        return s;
    }();
    return made;
}

// What zstd's plain streaming loop makes of some data, as far as `cap` bytes of output.
struct Decoded {
    enum class Outcome { Whole, Refused, TooLarge };
    Outcome outcome;
    std::string bytes;
};

// Damaged data and data that ends inside a frame are refused. Once a frame is complete, a call
// that neither takes input nor gives output only hints at the next frame's header.
Decoded reference_decode(std::span<const std::byte> input, std::size_t cap = DECODED_CAP) {
    using enum Decoded::Outcome;
    // Kept between calls: a fresh context allocates and clears its window every time.
    static const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(),
                                                                          ZSTD_freeDCtx);
    ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
    static std::vector<char> buffer(ZSTD_DStreamOutSize());
    std::string output;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    bool at_frame_boundary = true;
    for (;;) {
        const std::size_t taken = in.pos;
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(ctx.get(), &out, &in);
        if (ZSTD_isError(rc)) return {Refused, {}};
        if (rc == 0)
            at_frame_boundary = true;
        else if (in.pos != taken || out.pos != 0)
            at_frame_boundary = false;
        output.append(buffer.data(), out.pos);
        if (output.size() > cap) return {TooLarge, {}};
        if (in.pos == in.size && out.pos < out.size) break;
    }
    if (!at_frame_boundary) return {Refused, {}};
    return {Whole, std::move(output)};
}

// The input handed over in pieces whose size the input's length picks, as a file read in blocks
// hands it over, so pieces end anywhere in a frame.
orvo::ReadPiece in_pieces(std::span<const std::byte> input) {
    const std::size_t step = 1 + input.size() % 4093;
    return [input, step, offset = std::size_t{0}]() mutable {
        const std::size_t n = std::min(step, input.size() - offset);
        const auto piece = input.subspan(offset, n);
        offset += n;
        return std::expected<std::span<const std::byte>, std::string>(piece);
    };
}

// ZstdStream must agree with the plain loop on every input the loop decodes within its cap.
void check_stream(std::span<const std::byte> input) {
    const Decoded expected = reference_decode(input);
    if (expected.outcome == Decoded::Outcome::TooLarge) return;
    const bool whole = expected.outcome == Decoded::Outcome::Whole;
    auto stream = orvo::ZstdStream::create(in_pieces(input));
    if (!stream) fuzz::fail("cannot create a zstd stream");
    std::size_t offset = 0;
    for (;;) {
        auto piece = stream->read();
        if (!piece) {
            fuzz::require(!whole, "the zstd stream refuses only what zstd refuses");
            return;
        }
        if (piece->empty()) break;
        const std::string_view got(reinterpret_cast<const char*>(piece->data()), piece->size());
        fuzz::require(!whole || (offset + got.size() <= expected.bytes.size() &&
                                 expected.bytes.compare(offset, got.size(), got) == 0),
                      "the zstd stream yields what zstd yields");
        offset += got.size();
    }
    fuzz::require(whole && expected.bytes.size() == offset, "the zstd stream ends where zstd ends");
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_below(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

bool inside_dest(const fs::path& path) {
    const fs::path& dest = scratch().dest;
    return path == dest || is_below(path, dest);
}

void check_link(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return;
    fuzz::require(target.is_relative() && inside_dest(link.parent_path() / target),
                  "a link's text stays inside the folder");
    const fs::path resolved = fs::weakly_canonical(link, ec);
    fuzz::require(ec || inside_dest(resolved), "a link resolves inside the folder");
}

// No setuid, setgid or sticky bit, nothing writable by group or others, and the owner can
// always read and write (and enter folders), so the store can replace and remove it.
void check_mode(const struct stat& info) {
    constexpr mode_t FORBIDDEN = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;
    fuzz::require((info.st_mode & FORBIDDEN) == 0, "no entry grants more than its owner has");
    const mode_t owner = S_ISDIR(info.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
    fuzz::require((info.st_mode & owner) == owner, "the owner keeps control of every entry");
}

// What an unpacked tree adds up to; each file's bytes count once, however many names it has.
struct Totals {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    std::map<ino_t, nlink_t> names_seen;
    std::map<ino_t, nlink_t> names_total;
};

void count_entry(const struct stat& info, Totals& totals) {
    ++totals.entries;
    if (!S_ISREG(info.st_mode)) return;
    if (info.st_nlink > 1) {
        totals.names_total[info.st_ino] = info.st_nlink;
        if (totals.names_seen[info.st_ino]++ > 0) return;
    }
    totals.bytes += static_cast<std::uint64_t>(info.st_size);
}

// Every entry below dest; a hard-linked file must have all its names there.
void check_unpacked() {
    Totals totals;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(scratch().dest, ec), end; !ec && it != end;
         it.increment(ec)) {
        fuzz::require(static_cast<std::size_t>(it.depth()) < LIMITS.max_depth,
                      "no entry lies deeper than the limit");
        struct stat info {};
        if (lstat(it->path().c_str(), &info) != 0) continue;
        count_entry(info, totals);
        if (S_ISLNK(info.st_mode))
            check_link(it->path());
        else
            check_mode(info);
    }
    fuzz::require(totals.entries <= LIMITS.max_entries, "no more entries than the limit");
    fuzz::require(totals.bytes <= LIMITS.max_bytes, "no more bytes than the limit");
    fuzz::require(totals.names_seen == totals.names_total,
                  "hard links stay among the unpacked files");
}

void check_outside() {
    const Scratch& s = scratch();
    std::size_t children = 0;
    for (const auto& entry : fs::directory_iterator(s.root)) {
        (void)entry;
        ++children;
    }
    fuzz::require(children == 2, "nothing appears beside the folder");
    struct stat info {};
    fuzz::require(lstat(s.victim.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_nlink == 1 && (info.st_mode & 07777) == 0600,
                  "a file outside keeps its name, links and mode");
    fuzz::require(read_bytes(s.victim) == VICTIM_TEXT, "a file outside keeps its content");
}

void unpack(std::span<const std::byte> package) {
    const Scratch& s = scratch();
    fs::create_directory(s.dest);
    auto stream = orvo::ZstdStream::create(in_pieces(package));
    if (!stream) fuzz::fail("cannot create a zstd stream");
    (void)orvo::extract_tar([&] { return stream->read(); }, s.dest, LIMITS);
    check_outside();
    check_unpacked();
    fuzz::empty_folder(s.dest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto package = std::as_bytes(std::span(data, size));
    check_stream(package);
    unpack(package);
    return 0;
}

// One mutation in eight edits the compressed bytes, so the zstd reader is fuzzed too; the rest
// edit the tar inside and compress it again, fast.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    std::minstd_rand random(seed);
    if (random() % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
    Decoded tar = reference_decode(std::as_bytes(std::span(data, size)), MUTATION_CAP);
    if (tar.outcome != Decoded::Outcome::Whole) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t tar_size = tar.bytes.size();
    tar.bytes.resize(tar_size + 4096);
    tar.bytes.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(tar.bytes.data()), tar_size,
                                      tar.bytes.size()));
    const std::size_t bound = ZSTD_compressBound(tar.bytes.size());
    const auto packed = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t packed_size =
        ZSTD_compress(packed.get(), bound, tar.bytes.data(), tar.bytes.size(), 1);
    if (ZSTD_isError(packed_size) || packed_size > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, packed.get(), packed_size);
    return packed_size;
}
