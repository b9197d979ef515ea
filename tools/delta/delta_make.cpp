/*
 * Builds a delta by walking the new tree in order and choosing, for each file, the cheapest way to
 * send it: nothing when the content is unchanged, a zstd patch against the old file, or the file
 * compressed whole. build_file makes that choice and returns a manifest entry with its payload.
 * make_delta collects the entries and joins the payloads in the same order, then writes header,
 * manifest and payloads. One compression context serves all files, and the first failure ends the
 * run with a message.
 */
#include "tools/delta/delta_make.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <span>

#include "launcher/package/delta_manifest.hpp"
#include "launcher/package/sha256.hpp"

namespace delta_tool {

namespace {

using Failure = std::unexpected<std::string>;
using orvo::DeltaEntry;

// Slow, but a vendor makes a delta once and every device downloads it.
constexpr int LEVEL = 19;
constexpr int SMALLEST_WINDOW_LOG = 10;  // zstd's own minimum

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

std::expected<std::string, std::string> sha256_of(std::string_view bytes) {
    auto hash = orvo::Sha256::create();
    if (!hash) return Failure(hash.error());
    if (auto done = hash->update(std::as_bytes(std::span(bytes))); !done)
        return Failure(done.error());
    return hash->finish();
}

// A window that holds the reference and the file, so every match into the reference reaches;
// never above what the launcher decodes.
int window_log_for(std::uint64_t bytes) {
    // The smallest power of two that holds `bytes`: 5000 gives 13 (8192), and exactly 4096 gives
    // 12. The max keeps 0 from wrapping around on the subtraction; it yields 0, which the clamp
    // raises to 10.
    const int log = static_cast<int>(std::bit_width(std::max<std::uint64_t>(bytes, 1) - 1));
    return std::clamp(log, SMALLEST_WINDOW_LOG, orvo::DELTA_WINDOW_LOG_MAX);
}

std::expected<std::string, std::string> compress(ZSTD_CCtx* ctx, std::string_view data,
                                                 std::string_view reference) {
    // The context is shared between files, so settings and any reference left from the previous
    // call are cleared first.
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    const int window = window_log_for(data.size() + reference.size());
    // Braces evaluate in order, so the reference is attached after the parameters. zstd doesn't
    // copy it: `reference` must stay alive and unchanged until ZSTD_compress2 returns. The frame
    // carries no checksum, as the manifest entry holds the file's SHA-256.
    const std::size_t rc[] = {
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, LEVEL),
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_enableLongDistanceMatching, 1),
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window),
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 0),
        reference.empty() ? 0 : ZSTD_CCtx_refPrefix(ctx, reference.data(), reference.size()),
    };
    for (std::size_t code : rc)
        if (ZSTD_isError(code)) return Failure(std::string(ZSTD_getErrorName(code)));
    // Sized for the worst case so that a single call can finish the frame, then cut to the size
    // actually written.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress2(ctx, out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(size)) return Failure(std::string(ZSTD_getErrorName(size)));
    out.resize(size);
    return out;
}

// The payload stays empty for a file marked Same.
struct Built {
    DeltaEntry entry;
    std::string payload;
};

std::expected<Built, std::string> build_file(ZSTD_CCtx* ctx, const TreeEntry& file,
                                             const TreeEntry* old) {
    auto sha256 = sha256_of(file.content);
    if (!sha256) return Failure(sha256.error());
    Built built{.entry = {.path = file.path,
                          .kind = DeltaEntry::Kind::File,
                          .mode = file.mode,
                          .size = file.content.size(),
                          .sha256 = *sha256}};
    // Only the content is compared. The mode comes from the new file, so a file whose mode alone
    // changed still costs no payload.
    if (old && old->content == file.content) {
        built.entry.source = DeltaEntry::Source::Same;
        return built;
    }
    auto whole = compress(ctx, file.content, {});
    if (!whole) return Failure(file.path + ": " + whole.error());
    built.entry.source = DeltaEntry::Source::Whole;
    built.payload = std::move(*whole);
    // An empty old file is skipped, since compressing without a reference would just repeat the
    // result above.
    if (old && !old->content.empty()) {
        auto patch = compress(ctx, file.content, old->content);
        if (!patch) return Failure(file.path + ": " + patch.error());
        // On a tie the whole file wins, because it can be unpacked without the old one. A patch
        // also records the hash of the old content it was made from.
        if (patch->size() < built.payload.size()) {
            auto base = sha256_of(old->content);
            if (!base) return Failure(base.error());
            built.entry.source = DeltaEntry::Source::Patch;
            built.entry.base_sha256 = *base;
            built.payload = std::move(*patch);
        }
    }
    built.entry.payload_size = built.payload.size();
    return built;
}

}  // namespace

std::expected<MadeDelta, std::string> make_delta(const PackageTree& from, const PackageTree& to,
                                                 const std::string& from_version,
                                                 const std::string& to_version) {
    // Holds pointers into `from.entries`. Links and folders are left out, so a file that replaces
    // one at the same path is treated as new.
    std::map<std::string, const TreeEntry*> old_files;
    for (const TreeEntry& entry : from.entries)
        if (entry.kind == TreeEntry::Kind::File) old_files[entry.path] = &entry;
    CCtx ctx(ZSTD_createCCtx());
    if (!ctx) return Failure(std::string("cannot allocate a zstd compression context"));
    orvo::DeltaManifest manifest{.from_version = from_version, .to_version = to_version};
    MadeDelta made;
    std::string payloads;
    for (const TreeEntry& entry : to.entries) {
        if (entry.kind == TreeEntry::Kind::Folder) {
            manifest.entries.push_back(
                {.path = entry.path, .kind = DeltaEntry::Kind::Folder, .mode = entry.mode});
            continue;
        }
        if (entry.kind == TreeEntry::Kind::Link) {
            manifest.entries.push_back(
                {.path = entry.path, .kind = DeltaEntry::Kind::Link, .target = entry.target});
            continue;
        }
        const auto old = old_files.find(entry.path);
        auto built = build_file(ctx.get(), entry, old == old_files.end() ? nullptr : old->second);
        if (!built) return Failure(built.error());
        switch (built->entry.source) {
            case DeltaEntry::Source::Same:
                ++made.same;
                break;
            case DeltaEntry::Source::Patch:
                ++made.patched;
                break;
            case DeltaEntry::Source::Whole:
                ++made.whole;
                break;
        }
        // Payloads follow the order of the manifest entries, so each starts where the earlier
        // sizes add up to: after payloads of 300 and 120 bytes, the next begins at 420. A file
        // marked Same adds nothing.
        payloads += built->payload;
        manifest.entries.push_back(std::move(built->entry));
    }
    // Written after the loop, because the entries need their final payload sizes and the header
    // needs the length of this text.
    const std::string text = orvo::write_delta_manifest(manifest);
    // What the launcher would refuse is not worth publishing.
    if (auto checked = orvo::read_delta_manifest(text); !checked)
        return Failure("the delta would not be accepted: " + checked.error());
    made.bytes = orvo::delta_header(text.size()) + text + payloads;
    return made;
}

}  // namespace delta_tool
