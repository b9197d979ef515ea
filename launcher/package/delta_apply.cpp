/*
 * Builds a new version's files in a staging folder from an installed version and a delta stream.
 * apply reads the manifest, checks that it joins the two expected versions, then passes its
 * entries in order to build_entry, which makes a folder or link, copies an unchanged file, or
 * decodes a payload with or without the old file as reference. Payloads follow one another in the
 * one stream that DeltaReader walks, so the order of entries matters. File contents are checked
 * against SHA-256 digests before the output is finished. The public functions put DELTA_NOT_USED
 * in front of failures.
 */
#include "launcher/package/delta_apply.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "launcher/package/delta_apply_os.hpp"
#include "launcher/package/delta_decode.hpp"
#include "launcher/package/delta_reader.hpp"
#include "launcher/package/sha256.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

// 1 MiB (1048576 bytes), the most that one read asks for when an unchanged file is copied or a
// delta file is read.
constexpr std::size_t COPY_BLOCK = std::size_t{1} << 20;

// What the steps of one apply call share. It owns folders; from_version, reader, decoder and block
// refer to arguments and locals of apply, so a Context must not outlive that call.
struct Context {
    std::unique_ptr<delta_os::Folders> folders;
    const std::string* from_version;
    DeltaReader* reader;
    DeltaDecoder* decoder;
    std::span<std::byte> block;  // for copying unchanged files
    DeltaApplied applied;
};

std::string changed(const Context& context, const DeltaEntry& entry) {
    return "the file " + entry.path + " of version " + *context.from_version + " was changed";
}

// The installed file an entry is built from, as a regular file of the version folder.
std::expected<std::unique_ptr<delta_os::InputFile>, std::string> open_base(
    const Context& context, const DeltaEntry& entry) {
    auto base = context.folders->open_base(entry.path);
    if (!base)
        return Failure("the file " + entry.path + " of version " + *context.from_version +
                       " is missing or was changed");
    return base;
}

std::expected<std::unique_ptr<delta_os::OutputFile>, std::string> create_file(
    const Context& context, const DeltaEntry& entry) {
    auto out = context.folders->create_file(entry.path);
    if (!out) return Failure("cannot create " + entry.path + ": " + out.error());
    return out;
}

// For decoded files: a wrong digest here speaks against the result, so the message names the entry
// and not the installed version. out.finish comes last, so a file that fails the check is never
// finished.
Done finish_file(const DeltaEntry& entry, delta_os::OutputFile& out, Sha256& hash) {
    auto digest = hash.finish();
    if (!digest) return Failure(digest.error());
    if (*digest != entry.sha256) return Failure(entry.path + " does not match its digest");
    return out.finish(entry);
}

// An unchanged file, copied in blocks and checked as it is copied.
Done copy_same(Context& context, const DeltaEntry& entry) {
    auto base = open_base(context, entry);
    if (!base) return Failure(base.error());
    // A cheap test before the output is created; the contents are still checked by digest below.
    if ((*base)->size() != entry.size) return Failure(changed(context, entry));
    auto out = create_file(context, entry);
    if (!out) return Failure(out.error());
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    std::uint64_t copied = 0;
    for (;;) {
        // Reads into the block shared by the whole run, so the piece has to be hashed and written
        // before the next turn overwrites it.
        auto piece = (*base)->read_some(context.block);
        if (!piece) return Failure("cannot read " + entry.path + ": " + piece.error());
        if (piece->empty()) break;
        // Catches a file that grew after its size was taken: with entry.size 100 and two pieces of
        // 60, the second makes 120 and fails before it is hashed or written. A file that shrank
        // ends the loop early and fails on the digest.
        if ((copied += piece->size()) > entry.size) return Failure(changed(context, entry));
        if (auto hashed = hash->update(*piece); !hashed) return hashed;
        if (auto written = (*out)->write_all(*piece); !written)
            return Failure("cannot write " + entry.path + ": " + written.error());
    }
    auto digest = hash->finish();
    if (!digest) return Failure(digest.error());
    // The bytes came from the installed version, so a mismatch is put down to that file and not to
    // the delta.
    if (*digest != entry.sha256) return Failure(changed(context, entry));
    if (auto finished = (*out)->finish(entry); !finished) return finished;
    context.applied.bytes_written += copied;
    ++context.applied.files_same;
    return {};
}

// The installed file a patch applies to, read into memory and checked there: the patch then uses
// exactly the bytes that were checked, whatever happens to the file meanwhile.
std::expected<std::vector<std::byte>, std::string> checked_base(const Context& context,
                                                                const DeltaEntry& entry) {
    auto base = open_base(context, entry);
    if (!base) return Failure(base.error());
    // The size is taken once. Bytes added to the file later are not read, and an empty file skips
    // the loop and goes straight to the digest.
    std::vector<std::byte> bytes(static_cast<std::size_t>((*base)->size()));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto piece = (*base)->read_some(std::span(bytes).subspan(filled));
        if (!piece) return Failure("cannot read " + entry.path + ": " + piece.error());
        // The file ended before the size it reported, so it became shorter while it was read.
        if (piece->empty()) return Failure(changed(context, entry));
        filled += piece->size();
    }
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    if (auto hashed = hash->update(bytes); !hashed) return Failure(hashed.error());
    auto digest = hash->finish();
    if (!digest) return Failure(digest.error());
    // base_sha256 describes the file before the patch; entry.sha256, checked in finish_file,
    // describes the result.
    if (*digest != entry.base_sha256) return Failure(changed(context, entry));
    return bytes;
}

// A file decoded from its payload into its own mapped pages; the disk space is taken first, so
// a full disk is an error here and never a fault while the pages are written.
Done decode_file(Context& context, const DeltaEntry& entry, std::span<const std::byte> reference,
                 bool patch) {
    auto out = create_file(context, entry);
    if (!out) return Failure(out.error());
    // Mapped before decoding because the decoder writes straight into these pages; there is no
    // write_all on this path.
    auto mapped = (*out)->map(entry);
    if (!mapped) return Failure(mapped.error());
    auto hash = Sha256::create();
    if (!hash) return Failure(hash.error());
    std::size_t decoded = 0;
    // Called with decoded pieces as they appear, so the digest is built along the way instead of
    // in a second pass over the file. The output is told the running total, not the piece: pieces
    // of 100 and 50 bytes report 100, then 150.
    const OnDecoded on_decoded = [&](std::span<const std::byte> piece) -> Done {
        (*out)->decoded(decoded += piece.size());
        return hash->update(piece);
    };
    const std::string kind = patch ? "the patch for " : "the payload of ";
    // The payload is taken from where the shared reader stands, so an entry skipped or handled out
    // of order would give the next one the wrong bytes.
    if (auto done = context.decoder->decode(*context.reader, entry.payload_size, *mapped, reference,
                                            on_decoded);
        !done)
        return Failure(kind + entry.path + " does not apply: " + done.error());
    if (auto finished = finish_file(entry, **out, *hash); !finished) return finished;
    context.applied.bytes_written += entry.size;
    return {};
}

Done patch_file(Context& context, const DeltaEntry& entry) {
    // Holds the old contents for as long as decode_file runs, as the decoder gets a view of them
    // and no copy.
    auto base = checked_base(context, entry);
    if (!base) return Failure(base.error());
    if (auto done = decode_file(context, entry, *base, true); !done) return done;
    ++context.applied.files_patched;
    return {};
}

// Files leave the first switch by break and are sorted by source in the second; there Whole leaves
// by break too and is decoded below. Folders and links are not counted in applied.
Done build_entry(Context& context, const DeltaEntry& entry) {
    switch (entry.kind) {
        case DeltaEntry::Kind::Folder:
            if (auto made = context.folders->make_folder(entry); !made)
                return Failure("cannot create " + entry.path + ": " + made.error());
            return {};
        case DeltaEntry::Kind::Link:
            if (auto made = context.folders->make_link(entry); !made)
                return Failure("cannot create " + entry.path + ": " + made.error());
            return {};
        case DeltaEntry::Kind::File:
            break;
    }
    switch (entry.source) {
        case DeltaEntry::Source::Same:
            return copy_same(context, entry);
        case DeltaEntry::Source::Patch:
            return patch_file(context, entry);
        case DeltaEntry::Source::Whole:
            break;
    }
    // The empty reference means that the file is built from its payload alone.
    if (auto done = decode_file(context, entry, {}, false); !done) return done;
    ++context.applied.files_whole;
    return {};
}

std::expected<DeltaApplied, std::string> apply(const ReadPiece& delta, const fs::path& from_dir,
                                               const fs::path& staging,
                                               const DeltaVersions& versions,
                                               const ExtractLimits& limits) {
    DeltaReader reader(delta);
    auto manifest = reader.read_manifest(limits);
    if (!manifest) return Failure(manifest.error());
    // Compared before the folders are opened, so a delta between other versions fails without
    // touching either of them.
    if (manifest->from_version != versions.from || manifest->to_version != versions.to)
        return Failure("the delta leads from " + manifest->from_version + " to " +
                       manifest->to_version + ", not from " + versions.from + " to " + versions.to);
    auto decoder = DeltaDecoder::create();
    if (!decoder) return Failure(decoder.error());
    auto folders = delta_os::open_folders(from_dir, staging);
    if (!folders) return Failure(folders.error());
    // Left uninitialized, since read_some fills the part that is used. Declared before context,
    // whose span points into it.
    const auto block = std::make_unique_for_overwrite<std::byte[]>(COPY_BLOCK);
    Context context{.folders = std::move(*folders),
                    .from_version = &versions.from,
                    .reader = &reader,
                    .decoder = &*decoder,
                    .block = std::span(block.get(), COPY_BLOCK),
                    .applied = {}};
    // Manifest order is payload order, and the first failure ends the run.
    for (const DeltaEntry& entry : manifest->entries) {
        if (auto built = build_entry(context, entry); !built) return Failure(built.error());
    }
    // Data left over after the last payload means that stream and manifest disagree, so it fails
    // even though the entries were built.
    if (auto ended = reader.expect_end(); !ended) return Failure(ended.error());
    context.applied.delta_bytes = reader.consumed();
    return context.applied;
}

}  // namespace

namespace delta_os {

// Cuts at each slash and keeps empty parts: "a/b" gives "a" and "b", "a//b" gives "a", "" and "b",
// and an empty path gives one empty part.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(path.substr(start, slash - start));
    parts.push_back(path.substr(start));
    return parts;
}

}  // namespace delta_os

std::expected<DeltaApplied, std::string> apply_delta(const ReadPiece& delta,
                                                     const fs::path& from_dir,
                                                     const fs::path& staging,
                                                     const DeltaVersions& versions,
                                                     const ExtractLimits& limits) {
    // Turns exceptions from the steps below, such as a failed allocation, into the same prefixed
    // failure as an ordinary error.
    try {
        auto applied = apply(delta, from_dir, staging, versions, limits);
        if (!applied) return Failure(std::string(DELTA_NOT_USED) + applied.error());
        return applied;
    } catch (const std::exception& e) {
        return Failure(std::string(DELTA_NOT_USED) + e.what());
    }
}

std::expected<DeltaApplied, std::string> apply_delta_file(const fs::path& delta_file,
                                                          const fs::path& from_dir,
                                                          const fs::path& staging,
                                                          const DeltaVersions& versions,
                                                          const ExtractLimits& limits) {
    auto file = delta_os::open_delta_file(delta_file);
    if (!file) return Failure(std::string(DELTA_NOT_USED) + file.error());
    const auto block = std::make_unique_for_overwrite<std::byte[]>(COPY_BLOCK);
    // Reuses one block for successive pieces, which fits ReadPiece's rule that a piece is valid
    // until the next call. Read errors pass through without a prefix here because apply_delta adds
    // it.
    const ReadPiece read = [&]() -> std::expected<std::span<const std::byte>, std::string> {
        auto piece = (*file)->read_some(std::span(block.get(), COPY_BLOCK));
        if (!piece) return Failure(piece.error());
        return std::span<const std::byte>(*piece);
    };
    return apply_delta(read, from_dir, staging, versions, limits);
}

}  // namespace orvo
