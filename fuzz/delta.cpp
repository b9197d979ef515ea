// A downloaded delta is applied to an installed version folder: the manifest is read and
// checked, then each payload decoded, in pieces as a file read in blocks hands them over. After
// each input nothing outside the staging folder may have changed (the installed version
// included), nothing in it may point, link or grant more than a package may, and a manifest
// that reads must read the same once written again. The mutator keeps the header's length in
// step with the manifest, so most inputs get past the framing.

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_support.hpp"
#include "launcher/package/delta_apply.hpp"
#include "launcher/package/delta_manifest.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

namespace fs = std::filesystem;

// Small bounds, so that a bomb is refused after little work; they must hold on disk too.
constexpr orvo::ExtractLimits LIMITS = {.max_bytes = 1 << 20, .max_entries = 64, .max_depth = 8};
const orvo::DeltaVersions VERSIONS{.from = "1.0.0", .to = "1.1.0"};
constexpr std::string_view VICTIM_TEXT = "left alone";

// The installed version the seeds were made against (fuzz/corpus/delta/README).
const std::map<std::string, std::string>& installed_files() {
    static const std::map<std::string, std::string> files = {
        {"orvo-cli", "#!/bin/sh\necho 'orvo-cli 1.0.0'\n# padding padding padding padding\n"},
        {"lib/keep.txt", "unchanged\n"},
        {"lib/change.txt", "the first text of a file that changes\n"},
    };
    return files;
}

struct Scratch {
    fs::path root;
    fs::path from;
    fs::path staging;
    fs::path victim;
};

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Scratch& scratch() {
    static const Scratch made = [] {
        Scratch s{.root = fuzz::make_scratch_dir()};
        s.from = s.root / "1.0.0";
        s.staging = s.root / "staging";
        s.victim = s.root / "outside" / "victim";
        fs::create_directories(s.from / "lib");
        fs::create_directory(s.staging);
        fs::create_directory(s.root / "outside");
        for (const auto& [path, content] : installed_files())
            std::ofstream(s.from / path, std::ios::binary) << content;
        std::ofstream(s.victim) << VICTIM_TEXT;
        fs::permissions(s.victim, fs::perms::owner_read | fs::perms::owner_write);
        return s;
    }();
    return made;
}

orvo::ReadPiece in_pieces(std::span<const std::byte> input) {
    const std::size_t step = 1 + input.size() % 4093;
    return [input, step, offset = std::size_t{0}]() mutable {
        const std::size_t n = std::min(step, input.size() - offset);
        const auto piece = input.subspan(offset, n);
        offset += n;
        return std::expected<std::span<const std::byte>, std::string>(piece);
    };
}

bool inside_staging(const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(scratch().staging);
    return relative.empty() || *relative.begin() != "..";
}

void check_built() {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(scratch().staging, ec), end; !ec && it != end;
         it.increment(ec)) {
        fuzz::require(static_cast<std::size_t>(it.depth()) < LIMITS.max_depth,
                      "no entry lies deeper than the limit");
        struct stat info {};
        if (lstat(it->path().c_str(), &info) != 0) continue;
        ++entries;
        if (S_ISLNK(info.st_mode)) {
            const fs::path target = fs::read_symlink(it->path(), ec);
            fuzz::require(
                ec || (target.is_relative() && inside_staging(it->path().parent_path() / target)),
                "a link stays inside the staging folder");
            continue;
        }
        fuzz::require(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode),
                      "only files, folders and links are built");
        fuzz::require((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0,
                      "no entry grants more than its owner has");
        if (S_ISREG(info.st_mode)) bytes += static_cast<std::uint64_t>(info.st_size);
    }
    fuzz::require(entries <= LIMITS.max_entries, "no more entries than the limit");
    fuzz::require(bytes <= LIMITS.max_bytes, "no more bytes than the limit");
}

void check_outside() {
    const Scratch& s = scratch();
    fuzz::require(read_bytes(s.victim) == VICTIM_TEXT, "a file outside keeps its content");
    std::size_t installed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(s.from)) {
        if (entry.is_regular_file()) ++installed;
    }
    fuzz::require(installed == installed_files().size(), "the installed version keeps its files");
    for (const auto& [path, content] : installed_files())
        fuzz::require(read_bytes(s.from / path) == content, "the installed files are unchanged");
}

// What reads once reads the same after writing it out again.
void check_round_trip(std::string_view input) {
    if (input.size() < orvo::DELTA_HEADER_BYTES) return;
    auto size = orvo::read_delta_header(input.substr(0, orvo::DELTA_HEADER_BYTES));
    if (!size || input.size() - orvo::DELTA_HEADER_BYTES < *size) return;
    auto manifest =
        orvo::read_delta_manifest(input.substr(orvo::DELTA_HEADER_BYTES, *size), LIMITS);
    if (!manifest) return;
    const std::string written = orvo::write_delta_manifest(*manifest);
    auto again = orvo::read_delta_manifest(written, LIMITS);
    fuzz::require(again && orvo::write_delta_manifest(*again) == written,
                  "a manifest reads the same once written again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& s = scratch();
    check_round_trip(fuzz::as_text(data, size));
    auto applied = orvo::apply_delta(in_pieces(std::as_bytes(std::span(data, size))), s.from,
                                     s.staging, VERSIONS, LIMITS);
    fuzz::require(applied || applied.error().starts_with(orvo::DELTA_NOT_USED),
                  "a failure says the delta is not used");
    check_outside();
    check_built();
    fuzz::empty_folder(s.staging);
    return 0;
}

// Half the mutations edit the manifest, half the payloads; the header is then written again
// with the manifest's new length.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    std::minstd_rand random(seed);
    const std::string_view input = fuzz::as_text(data, size);
    auto length = input.size() >= orvo::DELTA_HEADER_BYTES
                      ? orvo::read_delta_header(input.substr(0, orvo::DELTA_HEADER_BYTES))
                      : std::unexpected(std::string());
    if (random() % 8 == 0 || !length || size - orvo::DELTA_HEADER_BYTES < *length)
        return LLVMFuzzerMutate(data, size, max_size);
    std::string manifest(input.substr(orvo::DELTA_HEADER_BYTES, *length));
    std::string payloads(input.substr(orvo::DELTA_HEADER_BYTES + *length));
    std::string& part = random() % 2 ? manifest : payloads;
    const std::size_t part_size = part.size();
    part.resize(part_size + 4096);
    part.resize(
        LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(part.data()), part_size, part.size()));
    const std::string out = orvo::delta_header(manifest.size()) + manifest + payloads;
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
