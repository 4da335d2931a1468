// The image ring, filled as the receive handler fills it (a read into
// WritePointer's contiguous room, then Commit): the wrap and its mirror,
// consuming, the running totals across 2^32, and Write's whole-block
// contract.
#include "common/hooks/CRecvBufferTestHook.h"
#include "image/RecvBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The bytes through as many reads as the ring's end needs.
template <class Ring>
bool Receive(Ring& ring, const std::vector<unsigned char>& bytes, size_t n) {
    return CRecvBufferTestHook::Receive(ring, bytes.data(), static_cast<uint32_t>(n));
}

TEST(RecvBuffer, NewAndResetRingIsEmptyAtFullSize) {
    // The system's instance: 49,344,000 bytes of ring plus a 32896-byte mirror.
    auto ring = std::make_unique<CRecvBuffer<32896, 1500>>();
    EXPECT_EQ(ring->Capacity(), 49344000u);
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->FreeSpace(), 49344000u);
    EXPECT_EQ(ring->ContiguousFree(), 49344000u);
    EXPECT_EQ(ring->WritePointer(), ring->Data());
    EXPECT_GE(sizeof(*ring), 49376896u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ring->Data()) % 64, 0u);  // reads land line-aligned

    const auto block = Bytes(1000, 1);
    ASSERT_TRUE(Receive(*ring, block, 1000));
    ring->Consume(10);
    ring->Reset();
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->FreeSpace(), 49344000u);
    EXPECT_EQ(ring->ReadIndex(), 0u);
    EXPECT_EQ(ring->WriteIndex(), 0u);
    EXPECT_EQ(ring->ReadCount(), 0u);
    EXPECT_EQ(ring->WriteCount(), 0u);
}

// The room a read gets ends at the ring's end and at the read position;
// a commit of more than that room publishes nothing.
TEST(RecvBuffer, ContiguousRoomAndRefusedCommits) {
    struct Case {
        const char* what;
        uint32_t position;  // where the empty ring starts
        uint32_t filled;    // then received
        uint32_t consumed;  // then consumed
        uint32_t room;      // ContiguousFree then
    } cases[] = {
        {"empty at 0: all of it", 0, 0, 0, 64},
        {"40 held: up to the end", 0, 40, 0, 24},
        {"empty near the end: up to the end only", 54, 0, 0, 10},
        {"wrapped, read position ahead: up to it", 54, 30, 5, 39},
        {"full", 20, 64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = NewSmallRing();
        CRecvBufferTestHook::ResetAt(*ring, c.position, 0);
        const auto block = Bytes(64, 1);
        ASSERT_TRUE(Receive(*ring, block, c.filled));
        ring->Consume(c.consumed);
        ASSERT_EQ(ring->ContiguousFree(), c.room);
        const uint32_t write = ring->WriteIndex();
        const uint32_t held = ring->Available();
        for (const uint32_t n : {0u, c.room + 1, 0xFFFFFFF0u}) {
            EXPECT_EQ(ring->Commit(n), 0u) << n;
            EXPECT_EQ(ring->WriteIndex(), write);
            EXPECT_EQ(ring->Available(), held);
            EXPECT_EQ(ring->WriteCount(), c.filled);
        }
        if (c.room == 0) continue;
        EXPECT_EQ(ring->WritePointer(), ring->Data() + write);
        EXPECT_EQ(ring->Commit(c.room), c.room);  // exactly the room fits
        EXPECT_EQ(ring->Available(), held + c.room);
        // Up to the end: the next read starts at 0; else it met the read position.
        EXPECT_EQ(ring->ContiguousFree(), write + c.room == 64 ? 64 - ring->Available() : 0u);
    }
}

TEST(RecvBuffer, ReadEndingExactlyAtTheEndDoesNotWrap) {
    auto ring = NewSmallRing();
    const auto head = Bytes(48, 1);
    ASSERT_TRUE(Receive(*ring, head, 48));
    ring->Consume(48);
    const auto block = Bytes(16, 100);
    ASSERT_EQ(CRecvBufferTestHook::Read(*ring, block.data(), 16), 16u);
    EXPECT_EQ(ring->WriteIndex(), 0u);
    EXPECT_EQ(std::memcmp(ring->Data() + 48, block.data(), 16), 0);
    // Position 0 still holds the first block's byte: nothing spilled over.
    EXPECT_EQ(ring->Data()[0], 1);
    EXPECT_EQ(std::memcmp(ring->ReadPointer(), block.data(), 16), 0);
    EXPECT_EQ(ring->WritePointer(), ring->Data());
    EXPECT_EQ(ring->ContiguousFree(), 48u);
}

TEST(RecvBuffer, ReadsAcrossTheEndLandAtZeroAndInTheMirror) {
    auto ring = NewSmallRing();
    CRecvBufferTestHook::ResetAt(*ring, 54, 0);  // 10 bytes before the end
    const auto block = Bytes(30, 1);
    // The first read stops at the ring's end; the next starts at 0.
    ASSERT_EQ(CRecvBufferTestHook::Read(*ring, block.data(), 30), 10u);
    EXPECT_EQ(ring->WriteIndex(), 0u);
    ASSERT_EQ(CRecvBufferTestHook::Read(*ring, block.data() + 10, 20), 20u);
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

TEST(RecvBuffer, ReadsBelowSlotSizeAreMirrored) {
    auto ring = NewSmallRing();
    const auto a = Bytes(5, 1);
    const auto b = Bytes(20, 50);
    ASSERT_TRUE(Receive(*ring, a, 5));
    ASSERT_TRUE(Receive(*ring, b, 20));  // positions 5..24: 11 of them mirrored
    EXPECT_EQ(std::memcmp(ring->Data() + 64, a.data(), 5), 0);
    EXPECT_EQ(std::memcmp(ring->Data() + 64 + 5, b.data(), 11), 0);
    EXPECT_EQ(std::memcmp(ring->Data(), ring->Data() + 64, 16), 0);
}

TEST(RecvBuffer, ConsumeZeroAndBeyondTheFill) {
    auto ring = NewSmallRing();
    const auto block = Bytes(30, 1);
    ASSERT_TRUE(Receive(*ring, block, 30));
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
    CRecvBufferTestHook::ResetAt(*ring, 0, 0xFFFFFFF0u);
    const auto block = Bytes(40, 1);
    ASSERT_TRUE(Receive(*ring, block, 40));  // write total wraps
    EXPECT_LT(ring->WriteCount(), 0x100u);
    EXPECT_EQ(ring->Available(), 40u);
    EXPECT_EQ(ring->FreeSpace(), 24u);
    EXPECT_EQ(ring->ContiguousFree(), 24u);  // the full check still holds
    EXPECT_EQ(ring->Commit(25), 0u);
    ring->Consume(20);  // read total wraps too
    EXPECT_EQ(ring->Available(), 20u);
    EXPECT_EQ(ring->FreeSpace(), 44u);
    EXPECT_EQ(*ring->ReadPointer(), block[20]);
    ring->Consume(20);
    EXPECT_EQ(ring->Available(), 0u);
    EXPECT_EQ(ring->ReadCount(), ring->WriteCount());
}

// Write appends a block whole, through the same reads and commits, or
// nothing at all.
TEST(RecvBuffer, WriteAppendsTheWholeBlockOrNothing) {
    const auto block = Bytes(64, 1);
    struct Case {
        const char* what;
        const unsigned char* src;
        uint32_t length;
        uint32_t result;
    } cases[] = {
        {"no source", nullptr, 10, 0},
        {"nothing to write", block.data(), 0, 0},
        {"24 free: part would fit, none is written", block.data(), 25, 0},
        {"a length that would wrap a 32-bit sum", block.data(), 0xFFFFFFF0u, 0},
        {"exactly the free space, across the end", block.data() + 1, 24, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = NewSmallRing();
        CRecvBufferTestHook::ResetAt(*ring, 20, 0);  // 40 held from 20: 4 free at the end, 20 at 0
        ASSERT_TRUE(Receive(*ring, block, 40));
        EXPECT_EQ(ring->Write(c.src, c.length), c.result);
        EXPECT_EQ(ring->Available(), 40u + c.result);
        EXPECT_EQ(ring->FreeSpace(), 24u - c.result);
        EXPECT_EQ(ring->WriteIndex(), (60u + c.result) % 64);
        if (c.result == 0) continue;
        EXPECT_EQ(std::memcmp(ring->Data() + 60, c.src, 4), 0);
        EXPECT_EQ(std::memcmp(ring->Data(), c.src + 4, c.result - 4), 0);
        EXPECT_EQ(std::memcmp(ring->Data() + 64, ring->Data(), 16), 0);  // mirrored as a read is
    }
}

// One producer and one consumer on their own threads, the producer reading
// pieces of odd sizes into the contiguous room as the receive handler does,
// wrapping again and again: every byte arrives once, in order, and every
// read position shows its slot contiguously.
TEST(RecvBuffer, ProducerAndConsumerThreadsAgree) {
    auto ring = NewSmallRing();
    constexpr uint32_t kTotal = 400000;
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        uint32_t next = 0;
        uint32_t size = 1;
        while (next < kTotal && !failed) {
            const uint32_t n = std::min({size, kTotal - next, ring->ContiguousFree()});
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            unsigned char* p = ring->WritePointer();
            for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>((next + i) * 7u);
            if (ring->Commit(n) != n) failed = true;
            next += n;
            size = size % 16 + 1;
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
