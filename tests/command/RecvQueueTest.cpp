// The UDP receive queue: capacity, duplicate test, consumer access and the
// publication of entries between threads.
#include "command/UdpRecvBufferEx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using Queue = CUdpRecvBufferEx<1472, 500, 2>;

// The queue lives in the zero-filled connection object; give it the same
// zero-filled storage here.
struct QueueDeleter {
    void operator()(Queue* q) const {
        q->~Queue();
        std::free(q);
    }
};
std::unique_ptr<Queue, QueueDeleter> NewQueue() {
    void* mem = std::calloc(1, sizeof(Queue));
    return std::unique_ptr<Queue, QueueDeleter>(new (mem) Queue);
}

std::vector<uint8_t> Payload(size_t n, uint16_t key, uint32_t body) {
    std::vector<uint8_t> p(n, 0);
    p[0] = static_cast<uint8_t>(key);
    if (n > 1) p[1] = static_cast<uint8_t>(key >> 8);
    for (size_t i = 2; i < n && i < 6; ++i) p[i] = static_cast<uint8_t>(body >> (8 * (i - 2)));
    return p;
}

uint32_t PushV(Queue& q, const std::vector<uint8_t>& p) {
    return q.Push(p.data(), static_cast<uint32_t>(p.size()), "127.0.1.9", 4242);
}

}  // namespace

TEST(RecvQueue, RefusesAbsentEmptyAndTooLong) {
    auto q = NewQueue();
    std::vector<uint8_t> big(1473, 0x11);
    EXPECT_EQ(q->Push(nullptr, 10, "a", 1), 0u);
    EXPECT_EQ(q->Push(big.data(), 0, "a", 1), 0u);
    EXPECT_EQ(q->Push(big.data(), 1473, "a", 1), 0u);
    EXPECT_EQ(q->Push(big.data(), 1472, "a", 1), 1472u);
    EXPECT_EQ(q->Count(), 1u);
    EXPECT_EQ(q->Front().length, 1472);
}

TEST(RecvQueue, FullAtFiveHundredAndReusesTheFreedEntry) {
    auto q = NewQueue();
    for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(PushV(*q, Payload(8, 0x0101, i)), 8u) << i;
    EXPECT_TRUE(q->IsFull());
    EXPECT_EQ(PushV(*q, Payload(8, 0x0101, 999)), 0u);

    const Queue::Entry* first = &q->Front();
    q->Advance();
    EXPECT_FALSE(q->IsFull());
    EXPECT_EQ(PushV(*q, Payload(8, 0x0101, 777)), 8u);
    EXPECT_TRUE(q->IsFull());
    // The new entry took the freed slot: the ring's first entry.
    EXPECT_EQ(first->data[2], 777 & 0xFF);
    EXPECT_EQ(first->data[3], 777 >> 8);
}

TEST(RecvQueue, EntryCarriesLengthSenderAndPortBehindTheAddress) {
    auto q = NewQueue();
    std::vector<uint8_t> p = Payload(22, 0x0203, 5);
    ASSERT_EQ(q->Push(p.data(), 22, "255.255.255.255-too-long", 0xBEEF), 22u);
    const Queue::Entry& e = q->Front();
    EXPECT_EQ(e.length, 22);
    EXPECT_EQ(0, std::memcmp(e.data, p.data(), 22));
    EXPECT_STREQ(e.senderAddress, "255.255.255.255");  // at most 15 characters
    const char* text = e.senderAddress;
    uint16_t port;
    std::memcpy(&port, text + 16, sizeof port);
    EXPECT_EQ(port, 0xBEEF);
}

TEST(RecvQueue, DuplicateTestOnlyForAZeroKey) {
    auto q = NewQueue();
    // Zero key: the second identical payload is a duplicate.
    EXPECT_EQ(PushV(*q, Payload(12, 0x0000, 1)), 12u);
    EXPECT_EQ(PushV(*q, Payload(12, 0x0000, 1)), 0u);
    // Zero key, differing after the key: stored.
    EXPECT_EQ(PushV(*q, Payload(12, 0x0000, 2)), 12u);
    // Key not zero: identical payloads are both stored.
    EXPECT_EQ(PushV(*q, Payload(12, 0x0100, 1)), 12u);
    EXPECT_EQ(PushV(*q, Payload(12, 0x0100, 1)), 12u);
    // A one-byte payload has no key: stored twice.
    const uint8_t zero = 0;
    EXPECT_EQ(q->Push(&zero, 1, "a", 1), 1u);
    EXPECT_EQ(q->Push(&zero, 1, "a", 1), 1u);
    EXPECT_EQ(q->Count(), 6u);
}

TEST(RecvQueue, DuplicateWalkCoversTheSevenEntriesConsumedLast) {
    auto q = NewQueue();
    for (uint32_t i = 1; i <= 8; ++i) ASSERT_EQ(PushV(*q, Payload(12, 0, 100 + i)), 12u);
    for (int i = 0; i < 8; ++i) q->Advance();
    ASSERT_EQ(q->Count(), 0u);
    // Entries 2..8 are the seven consumed last: refused.
    for (uint32_t i = 2; i <= 8; ++i) EXPECT_EQ(PushV(*q, Payload(12, 0, 100 + i)), 0u) << i;
    // Entry 1 is the eighth back: stored.
    EXPECT_EQ(PushV(*q, Payload(12, 0, 101)), 12u);
}

TEST(RecvQueue, ZeroPayloadRefusedWhileTheEntriesBehindStillHoldZeros) {
    auto q = NewQueue();
    std::vector<uint8_t> zeros(16, 0);
    EXPECT_EQ(PushV(*q, zeros), 0u);
    EXPECT_EQ(q->Count(), 0u);
}

TEST(RecvQueue, WithFourHundredNinetyThreeStoredNothingIsCompared) {
    auto q = NewQueue();
    for (uint32_t i = 0; i < 493; ++i) ASSERT_EQ(PushV(*q, Payload(12, 0, 1000 + i)), 12u);
    // Equal to the newest entry, but the walk starts where it stops.
    EXPECT_EQ(PushV(*q, Payload(12, 0, 1000 + 492)), 12u);
    // With 494 stored the walk covers the newest entry again.
    EXPECT_EQ(PushV(*q, Payload(12, 0, 1000 + 492)), 0u);
}

TEST(RecvQueue, ResetEmptiesTheQueue) {
    auto q = NewQueue();
    for (uint32_t i = 0; i < 10; ++i) PushV(*q, Payload(8, 0x0101, i));
    q->Advance();
    q->Reset();
    EXPECT_EQ(q->Count(), 0u);
    EXPECT_EQ(q->Pushed(), 0u);
    EXPECT_EQ(q->Popped(), 0u);
    EXPECT_EQ(PushV(*q, Payload(8, 0x0101, 55)), 8u);
    EXPECT_EQ(q->Front().data[2], 55);
}

// Two producers and the consumer at full speed: every stored entry arrives
// once, whole, in each producer's order.
TEST(RecvQueue, ProducersAndConsumerAcrossThreads) {
    auto q = NewQueue();
    constexpr uint32_t kPerProducer = 20000;
    std::atomic<bool> stop{false};
    auto produce = [&](uint16_t key) {
        uint32_t seq = 0;
        while (seq < kPerProducer) {
            std::vector<uint8_t> p(200, static_cast<uint8_t>(seq));
            p[0] = static_cast<uint8_t>(key);
            p[1] = 1;
            std::memcpy(p.data() + 2, &seq, sizeof seq);
            if (!q->IsFull() && PushV(*q, p) == 200) {
                ++seq;
            } else {
                std::this_thread::yield();
            }
        }
    };
    uint32_t next[2] = {0, 0};
    bool ok = true;
    std::thread consumer([&] {
        while (!stop.load() || q->Count() != 0) {
            while (q->Count() != 0) {
                const Queue::Entry& e = q->Front();
                const int who = e.data[0] - 1;
                uint32_t seq;
                std::memcpy(&seq, e.data + 2, sizeof seq);
                if (who < 0 || who > 1 || seq != next[who] || e.length != 200 ||
                    e.data[199] != static_cast<uint8_t>(seq)) {
                    ok = false;
                }
                if (who >= 0 && who <= 1) next[who] = seq + 1;
                q->Advance();
            }
            std::this_thread::yield();
        }
    });
    std::thread p1(produce, 1), p2(produce, 2);
    p1.join();
    p2.join();
    stop.store(true);
    consumer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(next[0], kPerProducer);
    EXPECT_EQ(next[1], kPerProducer);
}
