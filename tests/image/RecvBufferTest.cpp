// The image ring: whole-block writes, the wrap and its mirror, consuming,
// and the running totals across 2^32.
#include "image/RecvBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Slot 16 bytes, 4 slots: capacity 64, mirror 16.
using SmallRing = CRecvBuffer<16, 4>;

std::vector<unsigned char> Bytes(size_t n, unsigned char first) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::unique_ptr<SmallRing> NewSmallRing() {
    auto ring = std::make_unique<SmallRing>();
    std::memset(const_cast<unsigned char*>(ring->Data()), 0xEE, (4 + 1) * 16);
    return ring;
}

TEST(RecvBuffer, NewAndResetRingIsEmptyAtFullSize) {
    // The system's instance: 49,344,000 bytes of ring plus a 32896-byte mirror.
    auto ring = std::make_unique<CRecvBuffer<32896, 1500>>();
    EXPECT_EQ(ring->Capacity(), 49344000u);
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->FreeSpace(), 49344000u);
    EXPECT_GE(sizeof(*ring), 49376896u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ring->Data()) % 64, 0u);  // copies run line-aligned

    const auto block = Bytes(1000, 1);
    ASSERT_EQ(ring->Write(block.data(), 1000), 1000u);
    ring->Consume(10);
    ring->Reset();
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->FreeSpace(), 49344000u);
    EXPECT_EQ(ring->ReadIndex(), 0u);
    EXPECT_EQ(ring->WriteIndex(), 0u);
    EXPECT_EQ(ring->ReadCount(), 0u);
    EXPECT_EQ(ring->WriteCount(), 0u);
}

TEST(RecvBuffer, RefusedWritesChangeNothing) {
    auto ring = NewSmallRing();
    const auto block = Bytes(64, 1);
    ASSERT_EQ(ring->Write(block.data(), 40), 40u);
    struct Case {
        const unsigned char* src;
        uint32_t length;
    } cases[] = {
        {nullptr, 10},              // no source
        {block.data(), 0},          // nothing to write
        {block.data(), 25},         // 24 free: part would fit, none is written
        {block.data(), 0xFFFFFFF0u},  // a length that would wrap a 32-bit sum
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ring->Write(c.src, c.length), 0u) << c.length;
        EXPECT_EQ(ring->Available(), 40u);
        EXPECT_EQ(ring->FreeSpace(), 24u);
        EXPECT_EQ(ring->WriteIndex(), 40u);
    }
    EXPECT_EQ(ring->Write(block.data(), 24), 24u);  // exactly the free space fits
    EXPECT_EQ(ring->FreeSpace(), 0u);
}

TEST(RecvBuffer, BlockEndingExactlyAtTheEndDoesNotWrap) {
    auto ring = NewSmallRing();
    const auto head = Bytes(48, 1);
    ASSERT_EQ(ring->Write(head.data(), 48), 48u);
    ring->Consume(48);
    const auto block = Bytes(16, 100);
    ASSERT_EQ(ring->Write(block.data(), 16), 16u);
    EXPECT_EQ(ring->WriteIndex(), 0u);
    EXPECT_EQ(std::memcmp(ring->Data() + 48, block.data(), 16), 0);
    // Position 0 still holds the first block's byte: nothing spilled over.
    EXPECT_EQ(ring->Data()[0], 1);
    EXPECT_EQ(std::memcmp(ring->ReadPointer(), block.data(), 16), 0);
}

TEST(RecvBuffer, WrappingBlockLandsAtZeroAndInTheMirror) {
    auto ring = NewSmallRing();
    ring->ResetForTest(54, 0);  // 10 bytes before the end
    const auto block = Bytes(30, 1);
    ASSERT_EQ(ring->Write(block.data(), 30), 30u);
    EXPECT_EQ(ring->WriteIndex(), 20u);
    // Head at the end of the ring, tail at position 0 ...
    EXPECT_EQ(std::memcmp(ring->Data() + 54, block.data(), 10), 0);
    EXPECT_EQ(std::memcmp(ring->Data(), block.data() + 10, 20), 0);
    // ... and the tail's first slot in the mirror, no further.
    EXPECT_EQ(std::memcmp(ring->Data() + 64, block.data() + 10, 16), 0);
    // So the unit reads in one piece from the read position.
    EXPECT_EQ(ring->Readable(), 16u);
    EXPECT_EQ(std::memcmp(ring->ReadPointer(), block.data(), 26), 0);
    EXPECT_EQ(ring->Available(), 30u);
}

TEST(RecvBuffer, WriteBelowSlotSizeIsMirrored) {
    auto ring = NewSmallRing();
    const auto a = Bytes(5, 1);
    const auto b = Bytes(20, 50);
    ASSERT_EQ(ring->Write(a.data(), 5), 5u);
    ASSERT_EQ(ring->Write(b.data(), 20), 20u);  // positions 5..24: 11 of them mirrored
    EXPECT_EQ(std::memcmp(ring->Data() + 64, a.data(), 5), 0);
    EXPECT_EQ(std::memcmp(ring->Data() + 64 + 5, b.data(), 11), 0);
    EXPECT_EQ(std::memcmp(ring->Data(), ring->Data() + 64, 16), 0);
}

TEST(RecvBuffer, ConsumeZeroAndBeyondTheFill) {
    auto ring = NewSmallRing();
    const auto block = Bytes(30, 1);
    ASSERT_EQ(ring->Write(block.data(), 30), 30u);
    ring->Consume(0);
    EXPECT_EQ(ring->Available(), 30u);
    EXPECT_EQ(ring->ReadIndex(), 0u);
    ring->Consume(7);
    EXPECT_EQ(ring->Available(), 23u);
    EXPECT_EQ(*ring->ReadPointer(), block[7]);
    ring->Consume(1000);  // clipped to the fill
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->ReadIndex(), 30u);
    EXPECT_EQ(ring->FreeSpace(), 64u);
    ring->Consume(5);  // nothing left: nothing happens
    EXPECT_EQ(ring->ReadIndex(), 30u);
    EXPECT_EQ(ring->ReadCount(), 30u);
}

TEST(RecvBuffer, TotalsPastTwoToTheThirtyTwo) {
    auto ring = NewSmallRing();
    ring->ResetCountsForTest(0xFFFFFFF0u);
    const auto block = Bytes(40, 1);
    ASSERT_EQ(ring->Write(block.data(), 40), 40u);  // write total wraps
    EXPECT_LT(ring->WriteCount(), 0x100u);
    EXPECT_EQ(ring->Available(), 40u);
    EXPECT_EQ(ring->FreeSpace(), 24u);
    EXPECT_EQ(ring->Write(block.data(), 25), 0u);  // the full check still holds
    ring->Consume(20);  // read total wraps too
    EXPECT_EQ(ring->Available(), 20u);
    EXPECT_EQ(ring->FreeSpace(), 44u);
    EXPECT_EQ(*ring->ReadPointer(), block[20]);
    ring->Consume(20);
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->ReadCount(), ring->WriteCount());
}

// One producer and one consumer on their own threads, with blocks of odd
// sizes wrapping again and again: every byte arrives once, in order, and
// every read position shows its slot contiguously.
TEST(RecvBuffer, ProducerAndConsumerThreadsAgree) {
    auto ring = NewSmallRing();
    constexpr uint32_t kTotal = 400000;
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        unsigned char block[16];
        uint32_t next = 0;
        uint32_t size = 1;
        while (next < kTotal && !failed) {
            const uint32_t n = std::min<uint32_t>(size, kTotal - next);
            for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<unsigned char>((next + i) * 7u);
            if (ring->Write(block, n) == n) {
                next += n;
                size = size % 16 + 1;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint32_t seen = 0;
    // Fails on a stall (no progress for 10 s), not on the total time, which
    // depends on how busy the machine is.
    constexpr auto kStall = std::chrono::seconds(10);
    auto lastProgress = std::chrono::steady_clock::now();
    while (seen < kTotal && std::chrono::steady_clock::now() - lastProgress < kStall) {
        const uint32_t readable = ring->Readable();
        const unsigned char* p = ring->ReadPointer();
        for (uint32_t i = 0; i < readable; ++i) {
            if (p[i] != static_cast<unsigned char>((seen + i) * 7u)) failed = true;
        }
        if (failed) break;
        const uint32_t take = readable > 3 ? readable - 3 : readable;  // leave some behind at times
        ring->Consume(take);
        seen += take;
        if (take == 0) {
            std::this_thread::yield();
        } else {
            lastProgress = std::chrono::steady_clock::now();
        }
    }
    failed = failed || seen != kTotal;
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(ring->Available(), 0u);
}

}  // namespace
