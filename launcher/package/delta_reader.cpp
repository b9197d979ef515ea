/*
 * Turns a source that yields pieces of arbitrary size into reads bounded by what the caller asks
 * for. The calls follow the file's layout: read_manifest, then next for the payloads in manifest
 * order, then expect_end. All of them draw on the same unread rest of the current piece, so bytes
 * taken by one are gone for the next.
 */
#include "launcher/package/delta_reader.hpp"

#include <algorithm>

namespace orvo {

namespace {

using Failure = std::unexpected<std::string>;

}  // namespace

// An empty piece means the end, and the source is not called again after it.
std::expected<void, std::string> DeltaReader::fill() {
    while (piece_.empty() && !ended_) {
        auto got = source_();
        if (!got) return Failure("cannot read the delta: " + got.error());
        piece_ = *got;
        ended_ = got->empty();
    }
    return {};
}

// May return fewer bytes than `max`, so callers loop. With 100 bytes held and a `max` of 12 it
// returns 12 and keeps 88. The span points into the source's piece and is no copy.
std::expected<std::span<const std::byte>, std::string> DeltaReader::next(std::uint64_t max) {
    if (auto filled = fill(); !filled) return Failure(filled.error());
    if (piece_.empty()) return Failure(std::string("the delta ends early"));
    const auto taken =
        piece_.first(static_cast<std::size_t>(std::min<std::uint64_t>(max, piece_.size())));
    piece_ = piece_.subspan(taken.size());
    consumed_ += taken.size();
    return taken;
}

// Copies, because even the 12-byte header may be split across pieces.
std::expected<std::string, std::string> DeltaReader::read_exact(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        auto piece = next(size - bytes.size());
        if (!piece) return Failure(piece.error());
        bytes.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    return bytes;
}

std::expected<DeltaManifest, std::string> DeltaReader::read_manifest(const ExtractLimits& limits) {
    auto header = read_exact(DELTA_HEADER_BYTES);
    if (!header) return Failure(header.error());
    auto size = read_delta_header(*header);
    if (!size) return Failure(size.error());
    auto text = read_exact(*size);
    if (!text) return Failure(text.error());
    return read_delta_manifest(*text, limits);
}

// May have to ask the source once more, as only an empty piece proves the end.
std::expected<void, std::string> DeltaReader::expect_end() {
    if (auto filled = fill(); !filled) return Failure(filled.error());
    if (!piece_.empty())
        return Failure(std::string("the delta holds more than its manifest lists"));
    return {};
}

}  // namespace orvo
