// The queue between the download and the unpacking: order, the end of the stream, a stream that
// breaks off, and a consumer that stops early never holding up the producer.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "launcher/package/block_pipe.hpp"

namespace {

std::vector<std::byte> block_of(std::size_t size, unsigned char value) {
    return std::vector<std::byte>(size, std::byte{value});
}

// What the consumer saw. A clean end sets ended and a failure sets error; a reader that stops
// early sets neither.
struct Seen {
    std::vector<std::byte> bytes;
    std::string error;
    bool ended = false;
};

// An empty piece marks the end of the stream. With stop_after at 0 it reads until the end or an
// error; with 1 it returns after one piece. The Seen is held by reference, so it must outlive the
// pipe.
std::function<void(const orvo::ReadPiece&)> reader(Seen& seen, std::size_t stop_after = 0) {
    return [&seen, stop_after](const orvo::ReadPiece& read) {
        for (std::size_t pieces = 0; stop_after == 0 || pieces < stop_after; ++pieces) {
            auto piece = read();
            if (!piece) {
                seen.error = piece.error();
                return;
            }
            if (piece->empty()) {
                seen.ended = true;
                return;
            }
            seen.bytes.insert(seen.bytes.end(), piece->begin(), piece->end());
        }
    };
}

TEST(BlockPipe, DeliversEveryBlockInOrderThenTheEnd) {
    Seen seen;
    std::vector<std::byte> sent;
    {
        orvo::BlockPipe pipe(reader(seen), 2);
        for (unsigned i = 0; i < 200; ++i) {
            // Sizes run from 1000 to 1199 and values from 0 to 199, so each block is distinct and
            // a lost or swapped one changes the bytes.
            auto block = block_of(1000 + i, static_cast<unsigned char>(i));
            // Copied before the push, which moves the block away.
            sent.insert(sent.end(), block.begin(), block.end());
            pipe.push(std::move(block));
        }
        pipe.finish();
    }
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.bytes, sent);
}

TEST(BlockPipe, AStreamThatBreaksOffIsAnErrorNotAnEnd) {
    Seen seen;
    {
        orvo::BlockPipe pipe(reader(seen), 4);
        pipe.push(block_of(10, 1));
        pipe.abandon();
    }
    EXPECT_FALSE(seen.ended);
    EXPECT_EQ(seen.error, "the download broke off");
    // Dropping the pipe without a word breaks it off too.
    Seen dropped;
    { orvo::BlockPipe pipe(reader(dropped), 4); }
    EXPECT_EQ(dropped.error, "the download broke off");
}

TEST(BlockPipe, AConsumerThatStopsEarlyNeverBlocksTheProducer) {
    Seen seen;
    orvo::BlockPipe pipe(reader(seen, 1), 1);
    // The reader takes one block and returns; the other 99 pushes must still come back, or the
    // test would hang here.
    for (int i = 0; i < 100; ++i) pipe.push(block_of(4096, 7));
    pipe.finish();
    EXPECT_EQ(seen.bytes.size(), 4096u);
    EXPECT_FALSE(seen.ended);
}

}  // namespace
