#pragma once

// Decodes one payload of a delta (a zstd frame, with or without the file of the installed
// version as its reference) straight into the file it builds, so memory holds no window of its
// own: the output and the reference are the only buffers, both mapped files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "launcher/package/delta_reader.hpp"

struct ZSTD_DCtx_s;

namespace orvo {

// Each newly decoded range, in order; an error stops the decoding with it.
using OnDecoded = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

class DeltaDecoder {
  public:
    static std::expected<DeltaDecoder, std::string> create();

    // Takes exactly `payload_size` bytes from `reader`, which must be one zstd frame that decodes
    // to exactly `out.size()` bytes, with `reference` (possibly empty) as its prefix. A frame
    // whose window is above DELTA_MAX_FILE_BYTES is refused before it is decoded. The failure is
    // zstd's description, or which of these promises the payload broke.
    std::expected<void, std::string> decode(DeltaReader& reader, std::uint64_t payload_size,
                                            std::span<std::byte> out,
                                            std::span<const std::byte> reference,
                                            const OnDecoded& on_decoded);

  private:
    struct Deleter {
        void operator()(ZSTD_DCtx_s* ctx) const;
    };
    explicit DeltaDecoder(std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx_;
};

}  // namespace orvo
