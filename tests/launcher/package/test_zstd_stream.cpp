/*
 * Compresses known data, feeds it to orvo::ZstdStream in pieces of chosen sizes and compares what
 * comes out. The stream pulls its input from a callback, where an empty piece means the end and an
 * error is passed on; read() in turn gives output until it returns an empty piece or fails. The
 * tests cover frames that end on an output boundary, frames in a row, a source that fails midway
 * and data that stops too early.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "launcher/package/zstd_stream.hpp"
#include "tests/support/package_builder.hpp"

namespace {

// Everything the stream delivers from `compressed` handed over in pieces of `piece_size` bytes
// (0: all at once), or its failure.
std::expected<std::string, std::string> read_all(const std::string& compressed,
                                                 std::size_t piece_size = 0) {
    std::size_t offset = 0;
    const std::size_t step = piece_size == 0 ? compressed.size() : piece_size;
    auto stream =
        orvo::ZstdStream::create([&]() -> std::expected<std::span<const std::byte>, std::string> {
            // At the end of the data n becomes 0, and the empty piece tells the stream that
            // nothing more comes. The last piece may be shorter than the step.
            const std::size_t n = std::min(step, compressed.size() - offset);
            const auto piece = std::as_bytes(std::span(compressed).subspan(offset, n));
            offset += n;
            return piece;
        });
    if (!stream) return std::unexpected(stream.error());
    std::string out;
    // The bound turns a stream that keeps delivering into a test failure instead of a hang.
    for (int pieces = 0; pieces < 100000; ++pieces) {
        auto piece = stream->read();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) return out;
        out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    return std::unexpected("the stream never ends");
}

// Makes data that is the same on each run without being uniform. The seed only shifts the start:
// byte i for seed 2 is byte i + 1 for seed 1.
std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i + seed) * 2654435761u >> 13);
    return data;
}

// zstd hands out at most one block (128 KiB) per call, so a frame of a multiple of that size
// ends exactly when the output piece is full.
TEST(ZstdStream, FramesThatEndAsTheOutputFillsAreWhole) {
    const std::size_t BLOCK = 131072;
    const std::string cases[] = {
        std::string(BLOCK, '\0'),
        pattern(5 * BLOCK, 1),
        std::string(BLOCK - 1, 'a'),
        pattern(BLOCK + 1, 2),
        "x",
    };
    for (const auto& data : cases) {
        // All at once, byte by byte, and in a size that doesn't line up with the blocks.
        for (std::size_t piece_size : {0, 1, 997}) {
            SCOPED_TRACE(std::to_string(data.size()) + " in pieces of " +
                         std::to_string(piece_size));
            const std::string frame = testsupport::zstd_compress(data);
            auto got = read_all(frame, piece_size);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, data);

            // Two frames in a row must read as one stream. Handed over at once, the second frame
            // is already in the input when the first one ends, so what is left of that piece must
            // not be lost.
            auto twice = read_all(frame + frame, piece_size);
            ASSERT_TRUE(twice) << twice.error();
            EXPECT_EQ(*twice, data + data);
        }
    }
}

TEST(ZstdStream, AFailingSourceIsTheStreamsFailure) {
    const std::string frame = testsupport::zstd_compress(pattern(200000, 4));
    bool first = true;
    auto stream =
        orvo::ZstdStream::create([&]() -> std::expected<std::span<const std::byte>, std::string> {
            // Half a frame has been delivered by now, so the source's own message has to win over
            // the one for data cut short.
            if (!first) return std::unexpected("the disk went away");
            first = false;
            return std::as_bytes(std::span(frame).first(frame.size() / 2));
        });
    ASSERT_TRUE(stream);
    std::expected<std::span<const std::byte>, std::string> piece;
    // The condition does the reading: it stops at a failure or an empty piece, and after 100
    // pieces at the latest.
    for (int i = 0; i < 100 && (piece = stream->read()) && !piece->empty(); ++i) {
    }
    EXPECT_EQ(piece, std::unexpected(std::string("the disk went away")));
}

TEST(ZstdStream, FrameCutShortIsAnError) {
    const std::string whole = testsupport::zstd_compress(pattern(3 * 131072, 3));
    // Cuts off the last byte, half of the frame, and everything but six bytes, which is barely
    // more than zstd's four-byte magic number.
    for (std::size_t keep : {whole.size() - 1, whole.size() / 2, std::size_t{6}}) {
        SCOPED_TRACE(keep);
        auto got = read_all(whole.substr(0, keep));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "zstd data ends inside a frame");
    }
    // Data without the magic number must fail too, whatever the message.
    auto garbage = read_all("not zstd at all");
    EXPECT_FALSE(garbage);
}

}  // namespace
