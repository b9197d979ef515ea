#pragma once

// Streaming zstd decompression of an in-memory buffer, one output piece at a time, so the
// decompressed data never has to be held as a whole.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct ZSTD_DCtx_s;

namespace orvo {

class ZstdStream {
  public:
    // Fails only when the decompression context cannot be created.
    static std::expected<ZstdStream, std::string> create(std::span<const std::byte> input);

    // The next piece of decompressed data, valid until the next call; empty once the input is
    // used up at a frame boundary. Damaged data, or input that ends inside a frame, is an error.
    std::expected<std::span<const std::byte>, std::string> read();

  private:
    struct Deleter {
        void operator()(ZSTD_DCtx_s* ctx) const;
    };
    ZstdStream(std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx, std::span<const std::byte> input);

    std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx_;
    std::span<const std::byte> input_;
    std::size_t consumed_ = 0;
    std::vector<std::byte> output_;
    // zstd's hint from the last call: 0 means the last frame is complete.
    std::size_t frame_remaining_ = 0;
    // The last call filled the output inside a frame, so zstd may still hold decoded bytes.
    bool may_have_more_ = false;
};

}  // namespace orvo
