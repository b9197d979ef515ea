#include "launcher/package/zstd_stream.hpp"

#include <zstd.h>

namespace orvo {

std::optional<std::uint64_t> zstd_content_size(std::span<const std::byte> start) {
    const unsigned long long size = ZSTD_getFrameContentSize(start.data(), start.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

void ZstdStream::Deleter::operator()(ZSTD_DCtx_s* ctx) const {
    ZSTD_freeDCtx(ctx);
}

ZstdStream::ZstdStream(std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx, ReadPiece input)
    : ctx_(std::move(ctx)), input_(std::move(input)), output_(ZSTD_DStreamOutSize()) {}

std::expected<ZstdStream, std::string> ZstdStream::create(ReadPiece input) {
    std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx(ZSTD_createDCtx());
    if (!ctx) return std::unexpected("cannot allocate a zstd decompression context");
    return ZstdStream(std::move(ctx), std::move(input));
}

std::expected<std::span<const std::byte>, std::string> ZstdStream::read() {
    for (;;) {
        if (consumed_ == piece_.size() && !may_have_more_) {
            if (!input_ended_) {
                auto next = input_();
                if (!next) return std::unexpected(next.error());
                piece_ = *next;
                consumed_ = 0;
                input_ended_ = next->empty();
                continue;
            }
            if (frame_remaining_ != 0) return std::unexpected("zstd data ends inside a frame");
            return std::span<const std::byte>{};
        }
        ZSTD_inBuffer in{piece_.data(), piece_.size(), consumed_};
        ZSTD_outBuffer out{output_.data(), output_.size(), 0};
        std::size_t rc = ZSTD_decompressStream(ctx_.get(), &out, &in);
        if (ZSTD_isError(rc)) return std::unexpected(ZSTD_getErrorName(rc));
        consumed_ = in.pos;
        frame_remaining_ = rc;
        // 0 means the frame is complete and flushed, even when it filled the output exactly.
        may_have_more_ = rc != 0 && out.pos == out.size;
        if (out.pos > 0) return std::span<const std::byte>(output_.data(), out.pos);
    }
}

}  // namespace orvo
