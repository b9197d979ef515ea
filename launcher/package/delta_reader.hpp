#pragma once

// Reads a delta file from a byte stream in the order it is laid out (delta_manifest.hpp): the
// header and the manifest, checked before anything is written, then each payload in pieces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "launcher/package/byte_source.hpp"
#include "launcher/package/delta_manifest.hpp"

namespace orvo {

class DeltaReader {
  public:
    explicit DeltaReader(ReadPiece source) : source_(std::move(source)) {}

    // The header and the manifest; a manifest over DELTA_MANIFEST_MAX_BYTES is refused from the
    // header alone.
    std::expected<DeltaManifest, std::string> read_manifest(const ExtractLimits& limits);

    // Up to `max` bytes of the stream (fewer when a piece ends first; never none before the
    // end); a stream that ends first is an error.
    std::expected<std::span<const std::byte>, std::string> next(std::uint64_t max);

    // Succeeds when the stream holds nothing more.
    std::expected<void, std::string> expect_end();

    // What has been taken from the stream so far.
    std::uint64_t consumed() const { return consumed_; }

  private:
    std::expected<std::string, std::string> read_exact(std::size_t size);
    std::expected<void, std::string> fill();

    ReadPiece source_;
    std::span<const std::byte> piece_;
    bool ended_ = false;
    std::uint64_t consumed_ = 0;
};

}  // namespace orvo
