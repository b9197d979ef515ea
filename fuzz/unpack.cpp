// A downloaded package is unpacked from memory: zstd, then tar, into a folder of its own. The
// input is the compressed package; the mutator below mostly edits the tar inside it, where the
// structure is. After each input nothing outside the folder may have changed, and nothing in it
// may point, link or grant more than an agent package needs.

#include <sys/stat.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "launcher/tar_extract.hpp"
#include "launcher/zstd_stream.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

namespace fs = std::filesystem;

// More decompressed data than this is not compared or mutated: a bomb must stay cheap.
constexpr std::size_t DECODED_CAP = std::size_t{4} << 20;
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

// zstd's plain streaming loop: the whole output, or nothing when the data is damaged, ends
// inside a frame, or decodes to more than DECODED_CAP. Once a frame is complete, a call that
// neither takes input nor gives output only hints at the next frame's header.
std::optional<std::string> reference_decode(std::span<const std::byte> input) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::string output;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    bool at_frame_boundary = true;
    for (;;) {
        const std::size_t taken = in.pos;
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(ctx.get(), &out, &in);
        if (ZSTD_isError(rc)) return std::nullopt;
        if (rc == 0)
            at_frame_boundary = true;
        else if (in.pos != taken || out.pos != 0)
            at_frame_boundary = false;
        output.append(buffer.data(), out.pos);
        if (output.size() > DECODED_CAP) return std::nullopt;
        if (in.pos == in.size && out.pos < out.size) break;
    }
    if (!at_frame_boundary) return std::nullopt;
    return output;
}

// ZstdStream must agree with the plain loop on every input the loop can judge.
void check_stream(std::span<const std::byte> input) {
    auto expected = reference_decode(input);
    auto stream = orvo::ZstdStream::create(input);
    if (!stream) fuzz::fail("cannot create a zstd stream");
    std::string output;
    for (;;) {
        auto piece = stream->read();
        if (!piece) {
            fuzz::require(!expected, "the zstd stream refuses only what zstd refuses");
            return;
        }
        if (piece->empty()) break;
        output.append(reinterpret_cast<const char*>(piece->data()), piece->size());
        if (output.size() > DECODED_CAP) return;
    }
    fuzz::require(expected == output, "the zstd stream yields what zstd yields");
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

// No setuid, setgid or sticky bit, and nothing writable by group or others.
void check_mode(const struct stat& info) {
    constexpr mode_t FORBIDDEN = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;
    fuzz::require((info.st_mode & FORBIDDEN) == 0, "no entry grants more than its owner has");
}

// Every entry below dest; a hard-linked file must have all its names there.
void check_unpacked() {
    std::map<ino_t, nlink_t> links_seen;
    std::map<ino_t, nlink_t> links_total;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(scratch().dest, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat info {};
        if (lstat(it->path().c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            check_link(it->path());
            continue;
        }
        check_mode(info);
        if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
            ++links_seen[info.st_ino];
            links_total[info.st_ino] = info.st_nlink;
        }
    }
    fuzz::require(links_seen == links_total, "hard links stay among the unpacked files");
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
    auto stream = orvo::ZstdStream::create(package);
    if (!stream) fuzz::fail("cannot create a zstd stream");
    (void)orvo::extract_tar([&] { return stream->read(); }, s.dest);
    check_outside();
    check_unpacked();
    fuzz::empty_folder(s.dest);
}

std::optional<std::vector<std::uint8_t>> decode_for_mutation(const std::uint8_t* data,
                                                             std::size_t size) {
    auto decoded = reference_decode(std::as_bytes(std::span(data, size)));
    if (!decoded) return std::nullopt;
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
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
    auto tar = random() % 8 == 0 ? std::nullopt : decode_for_mutation(data, size);
    if (!tar) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t tar_size = tar->size();
    tar->resize(tar_size + 4096);
    tar->resize(LLVMFuzzerMutate(tar->data(), tar_size, tar->size()));
    std::vector<std::uint8_t> packed(ZSTD_compressBound(tar->size()));
    const std::size_t packed_size =
        ZSTD_compress(packed.data(), packed.size(), tar->data(), tar->size(), 1);
    if (ZSTD_isError(packed_size) || packed_size > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, packed.data(), packed_size);
    return packed_size;
}
