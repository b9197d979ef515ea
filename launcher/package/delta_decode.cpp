#include "launcher/package/delta_decode.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>

namespace orvo {

namespace {

using Failure = std::unexpected<std::string>;

// What one step of decoding aims to produce at most, and the input slices that steer it: 64
// bytes of zstd hold at most 16 blocks (an RLE block is 4 bytes), so about 2 MiB.
constexpr std::size_t OUTPUT_PER_STEP = std::size_t{2} << 20;
constexpr std::size_t SMALLEST_SLICE = 64;
constexpr std::size_t LARGEST_SLICE = std::size_t{64} << 10;

std::expected<void, std::string> check(std::size_t rc) {
    if (ZSTD_isError(rc)) return Failure(std::string(ZSTD_getErrorName(rc)));
    return {};
}

}  // namespace

void DeltaDecoder::Deleter::operator()(ZSTD_DCtx_s* ctx) const {
    ZSTD_freeDCtx(ctx);
}

std::expected<DeltaDecoder, std::string> DeltaDecoder::create() {
    std::unique_ptr<ZSTD_DCtx_s, Deleter> ctx(ZSTD_createDCtx());
    if (!ctx) return Failure(std::string("cannot allocate a zstd decompression context"));
    // The output is the whole file, so zstd keeps no window buffer of its own: its size would
    // be the frame's to choose.
    if (auto set = check(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_stableOutBuffer, 1)); !set)
        return Failure(set.error());
    if (auto set =
            check(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, DELTA_WINDOW_LOG_MAX));
        !set)
        return Failure(set.error());
    return DeltaDecoder(std::move(ctx));
}

std::expected<void, std::string> DeltaDecoder::decode(DeltaReader& reader,
                                                      std::uint64_t payload_size,
                                                      std::span<std::byte> out,
                                                      std::span<const std::byte> reference,
                                                      const OnDecoded& on_decoded) {
    if (auto reset = check(ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only)); !reset)
        return reset;
    if (!reference.empty()) {
        if (auto ref = check(ZSTD_DCtx_refPrefix(ctx_.get(), reference.data(), reference.size()));
            !ref)
            return ref;
    }
    std::byte none{};
    ZSTD_outBuffer output{out.empty() ? &none : out.data(), out.size(), 0};
    std::uint64_t left = payload_size;
    std::size_t hint = 1;
    std::size_t slice = SMALLEST_SLICE;
    while (left > 0) {
        auto piece = reader.next(left);
        if (!piece) return Failure(piece.error());
        left -= piece->size();
        for (std::size_t pos = 0; pos < piece->size();) {
            if (hint == 0) return Failure(std::string("the payload holds more than one frame"));
            // zstd decodes whatever the input it is given allows; a patch of a few bytes may
            // stand for the whole file. Small slices keep each step small, so the caller can
            // let go of the pages behind it.
            ZSTD_inBuffer input{piece->data(), std::min(piece->size(), pos + slice), pos};
            const std::size_t before = output.pos;
            hint = ZSTD_decompressStream(ctx_.get(), &output, &input);
            if (auto decoded = check(hint); !decoded) return decoded;
            pos = input.pos;
            const std::size_t produced = output.pos - before;
            if (produced > 0) {
                auto taken = on_decoded(out.subspan(before, produced));
                if (!taken) return taken;
            }
            if (produced > OUTPUT_PER_STEP)
                slice = std::max(SMALLEST_SLICE, slice / 8);
            else if (produced < OUTPUT_PER_STEP / 4)
                slice = std::min(LARGEST_SLICE, slice * 2);
        }
    }
    if (hint != 0) return Failure(std::string("the payload ends inside its frame"));
    if (output.pos != out.size())
        return Failure(std::string("the payload decodes to fewer bytes than the file holds"));
    return {};
}

}  // namespace orvo
