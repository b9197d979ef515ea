#pragma once

// Streaming zstd decompression, one compressed piece in and one decompressed piece out at a time,
// so neither the package nor what it holds ever has to be in memory as a whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/package/byte_source.hpp"

struct ZSTD_DCtx_s;

namespace orvo {

// The decompressed size its first frame's header declares, from the start of a zstd stream;
// absent when the header does not say it or `start` is too short to hold the header. A size
// of the whole stream only when it is one frame.
std::optional<std::uint64_t> zstd_content_size(std::span<const std::byte> start);

class ZstdStream {
  public:
    // Fails only when the decompression context cannot be created.
    static std::expected<ZstdStream, std::string> create(ReadPiece input);

    // The next piece of decompressed data, valid until the next call; empty once the input is
    // used up at a frame boundary. Damaged data, input that ends inside a frame, or a failure of
    // `input` is an error.
    std::expected<std::span<const std::byte>, std::string> read();

  private:
    struct Deleter {
        void operator()(ZSTD_DCtx_s* ctx) const;
    };
    ZstdStream(std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx, ReadPiece input);

    std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx_;
    ReadPiece input_;
    std::span<const std::byte> piece_;  // the compressed piece being read
    std::size_t consumed_ = 0;          // of piece_
    bool input_ended_ = false;
    std::vector<std::byte> output_;
    // zstd's hint from the last call: 0 means the last frame is complete.
    std::size_t frame_remaining_ = 0;
    // The last call filled the output inside a frame, so zstd may still hold decoded bytes.
    bool may_have_more_ = false;
};

}  // namespace orvo
