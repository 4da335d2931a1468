// The bounded queue between the threads that log and a log's writer thread.
//
// Many producers, one consumer at a time (the writer thread, or a thread
// that flushes, under the writer's drain lock). Records are byte strings of
// any size up to MaxRecordBytes(), each stored in consecutive slots of
// kSlotBytes:
//
//   positions:  head ........................ tail
//               [ consumed ][ claimed, being written or published ][ free ]
//
// A producer claims room by a compare-exchange on the tail, which also
// checks that the claim stays within the ring (the last `reserve` slots
// only for urgent records), writes its record in place and publishes it by
// storing the record's position + 1 in the ready word of its first slot.
// The consumer takes the record at head once its ready word says so and
// moves head past it (release), which hands the slots back to producers
// (their claim reads head with acquire). A record never wraps around the
// ring's end: a claim that would is preceded by a padding record up to the
// end. Producers take no lock and never wait: a ring that is too full
// refuses the record.
#ifndef FPDCONN_SUPPORT_LOGRING_H
#define FPDCONN_SUPPORT_LOGRING_H

#include "platform/Platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace fpd {

class CLogRing {
public:
    static constexpr size_t kSlotBytes = 128;
    static constexpr size_t kHeaderBytes = 8;  // slots taken, payload bytes
    // Largest record in slots; longer records are the owner's to shorten.
    static constexpr size_t kMaxRecordSlots = 64;

    // slots: a power of two; reserve: slots only urgent records may take.
    CLogRing(size_t slots, size_t reserve)
        : m_slots(slots),
          m_mask(slots - 1),
          m_reserve(reserve < slots ? reserve : 0),
          m_ready(new std::atomic<uint64_t>[slots]),
          m_data(new unsigned char[slots * kSlotBytes]) {
        for (size_t i = 0; i < slots; ++i) m_ready[i].store(0, std::memory_order_relaxed);
    }
    CLogRing(const CLogRing&) = delete;
    CLogRing& operator=(const CLogRing&) = delete;

    static constexpr size_t MaxRecordBytes() { return kMaxRecordSlots * kSlotBytes - kHeaderBytes; }
    size_t Slots() const { return m_slots; }

    // Producer, any thread: room for bytes (at most MaxRecordBytes()),
    // written by fill(unsigned char* dst). False when the ring is too full;
    // *fillAfter then tells nothing. On success *fillAfter is the number of
    // slots in use once this record is counted (for the owner's wake-up).
    template <class Fill>
    bool Push(size_t bytes, bool urgent, Fill&& fill, size_t* fillAfter = nullptr) {
        if (bytes > MaxRecordBytes()) return false;
        const size_t need = (kHeaderBytes + bytes + kSlotBytes - 1) / kSlotBytes;
        const size_t limit = urgent ? m_slots : m_slots - m_reserve;
        uint64_t pos = m_tail.load(std::memory_order_relaxed);
        size_t pad = 0;
        for (;;) {
            const size_t index = static_cast<size_t>(pos & m_mask);
            pad = index + need > m_slots ? m_slots - index : 0;
            const uint64_t head = m_head.load(std::memory_order_acquire);
            if (pos + pad + need - head > limit) return false;
            if (m_tail.compare_exchange_weak(pos, pos + pad + need, std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
                if (fillAfter != nullptr) *fillAfter = static_cast<size_t>(pos + pad + need - head);
                break;
            }
        }
        if (pad != 0) {
            Publish(pos, pad, kPadding, nullptr);
            pos += pad;
        }
        unsigned char* at = m_data.get() + static_cast<size_t>(pos & m_mask) * kSlotBytes;
        fill(at + kHeaderBytes);
        Publish(pos, need, static_cast<uint32_t>(bytes), at);
        return true;
    }

    // Consumer: hands each published record, in order, to
    // f(const unsigned char* data, size_t bytes), which reads it in place,
    // until the records claimed when it began are taken or one of them is
    // still being written after patience spins (then it stops there).
    // Returns the number of records taken.
    template <class F>
    size_t Drain(F&& f, unsigned patience) {
        uint64_t head = m_head.load(std::memory_order_relaxed);
        const uint64_t end = m_tail.load(std::memory_order_acquire);
        size_t taken = 0;
        while (head != end) {
            const size_t index = static_cast<size_t>(head & m_mask);
            unsigned spins = 0;
            while (m_ready[index].load(std::memory_order_acquire) != head + 1) {
                if (++spins > patience) return taken;
                Relax(spins);
            }
            const unsigned char* at = m_data.get() + index * kSlotBytes;
            uint32_t slots = 0, bytes = 0;
            std::memcpy(&slots, at, 4);
            std::memcpy(&bytes, at + 4, 4);
            if (bytes != kPadding) {
                f(at + kHeaderBytes, static_cast<size_t>(bytes));
                ++taken;
            }
            head += slots;
            m_head.store(head, std::memory_order_release);
        }
        return taken;
    }

    // True while records are claimed that the consumer has not taken.
    bool HasClaimed() const {
        return m_tail.load(std::memory_order_seq_cst) != m_head.load(std::memory_order_seq_cst);
    }
    // Slots claimed and not yet taken.
    size_t InUse() const {
        return static_cast<size_t>(m_tail.load(std::memory_order_relaxed) -
                                   m_head.load(std::memory_order_relaxed));
    }

private:
    static constexpr uint32_t kPadding = 0xFFFFFFFFu;

    void Publish(uint64_t pos, size_t slots, uint32_t bytes, unsigned char* at) {
        const size_t index = static_cast<size_t>(pos & m_mask);
        if (at == nullptr) at = m_data.get() + index * kSlotBytes;
        const uint32_t s = static_cast<uint32_t>(slots);
        std::memcpy(at, &s, 4);
        std::memcpy(at + 4, &bytes, 4);
        m_ready[index].store(pos + 1, std::memory_order_release);
    }
    static void Relax(unsigned spins) {
        if (spins % 64 == 0) fpd::platform::YieldThread();
    }

    const size_t m_slots;
    const uint64_t m_mask;
    const size_t m_reserve;
    std::unique_ptr<std::atomic<uint64_t>[]> m_ready;  // per slot: position + 1 of the record published there
    std::unique_ptr<unsigned char[]> m_data;           // slots * kSlotBytes
    alignas(64) std::atomic<uint64_t> m_tail{0};       // next position to claim (producers)
    alignas(64) std::atomic<uint64_t> m_head{0};       // next position to take (the consumer)
};

}  // namespace fpd

#endif
