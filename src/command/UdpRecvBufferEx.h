// The UDP receive queue: a fixed ring of SlotCount entries shared by the
// command and heartbeat receptions (producers, under the queue's lock) and
// the command dispatch job (the only consumer, without a lock).
//
// Invariant: stored entries = pushed - popped (unsigned, wrapping); empty
// when equal, full when the difference is the capacity. A producer writes an
// entry completely before it publishes the pushed count (release); the
// consumer publishes the popped count only after the sink is done with the
// entry (release). Both read the other side's count with acquire.
#ifndef FPDCONN_COMMAND_UDPRECVBUFFEREX_H
#define FPDCONN_COMMAND_UDPRECVBUFFEREX_H

#include "platform/Platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
template <unsigned SlotSize>
struct CUdpRecvEntry {
    unsigned char data[SlotSize];
    uint16_t length;        // 1 .. SlotSize
    char senderAddress[16]; // NUL-terminated IPv4 text
    uint16_t senderPort;    // host byte order; directly behind the address
};
#pragma pack(pop)

template <unsigned SlotSize, unsigned SlotCount, unsigned KeyBytes>
class CUdpRecvBufferEx {
public:
    using Entry = CUdpRecvEntry<SlotSize>;
    static_assert(KeyBytes >= 1 && KeyBytes <= 4, "key is read as a little-endian number");

    // The entries are not touched: the owner's storage is zero-filled.
    CUdpRecvBufferEx() : m_capacity(SlotCount), m_keyLength(KeyBytes), m_spinCount(1024), m_lock(1024) {}
    virtual ~CUdpRecvBufferEx() = default;

    // Stores one entry; returns length, or 0 when nothing was stored (absent
    // or empty data, too long, a duplicate, or a full queue).
    uint32_t Push(const unsigned char* data, uint32_t length, const char* address, uint16_t port) {
        if (data == nullptr || length == 0 || length > SlotSize) return 0;
        uint32_t key = 0;
        if (length >= KeyBytes) {
            for (unsigned i = 0; i < KeyBytes; ++i) key |= static_cast<uint32_t>(data[i]) << (8 * i);
        } else {
            key = 1;  // too short to carry a key: no duplicate test
        }
        fpd::platform::CsLock lock(m_lock);
        const uint32_t cap = m_capacity;
        const uint32_t readIndex = m_readIndex.load(std::memory_order_acquire);
        const uint32_t writeIndex = m_writeIndex;
        if (key == 0) {
            // Walk back from the newest entry over everything unconsumed and
            // the seven entries consumed last.
            uint32_t stop = (readIndex + cap - 8) % cap;
            uint32_t c = (writeIndex + cap - 1) % cap;
            while (c != stop) {
                if (std::memcmp(data + KeyBytes, m_entries[c].data + KeyBytes, length - KeyBytes) == 0) {
                    return 0;
                }
                c = (c + cap - 1) % cap;
            }
        }
        if (m_pushed.load(std::memory_order_relaxed) - m_popped.load(std::memory_order_acquire) == cap) {
            return 0;
        }
        Entry& e = m_entries[writeIndex];
        std::memcpy(e.data, data, length);
        // At most 15 characters and the terminator.
        size_t n = 0;
        while (address != nullptr && n + 1 < sizeof e.senderAddress && address[n] != '\0') {
            e.senderAddress[n] = address[n];
            ++n;
        }
        std::memset(e.senderAddress + n, 0, sizeof e.senderAddress - n);
        e.length = static_cast<uint16_t>(length);
        e.senderPort = port;
        m_writeIndex = (writeIndex + 1) % cap;
        m_pushed.fetch_add(1, std::memory_order_release);
        return length;
    }

    // Unlocked full test that the producers make before they push.
    bool IsFull() const {
        return m_pushed.load(std::memory_order_acquire) - m_popped.load(std::memory_order_acquire) == m_capacity;
    }
    uint32_t Count() const {
        return m_pushed.load(std::memory_order_acquire) - m_popped.load(std::memory_order_acquire);
    }

    // Consumer side (the dispatch job only).
    const Entry& Front() const { return m_entries[m_readIndex.load(std::memory_order_relaxed)]; }
    void Advance() {
        m_readIndex.store((m_readIndex.load(std::memory_order_relaxed) + 1) % m_capacity,
                          std::memory_order_release);
        m_popped.fetch_add(1, std::memory_order_release);
    }
    uint32_t Pushed() const { return m_pushed.load(std::memory_order_acquire); }
    uint32_t Popped() const { return m_popped.load(std::memory_order_acquire); }

    // Empties the queue; only while no producer or consumer runs.
    void Reset() {
        fpd::platform::CsLock lock(m_lock);
        m_readIndex.store(0);
        m_writeIndex = 0;
        m_popped.store(0);
        m_pushed.store(0);
    }

    uint32_t Capacity() const { return m_capacity; }

private:
    // Producers write an entry (under m_lock) before they publish m_pushed;
    // the consumer reads entries up to the pushed count.
    Entry m_entries[SlotCount];
    uint32_t m_capacity;                   // fixed at construction
    std::atomic<uint32_t> m_readIndex{0};  // the consumer's; producers read it
    uint32_t m_writeIndex = 0;             // producers only, under m_lock
    std::atomic<uint32_t> m_popped{0};     // published by the consumer
    std::atomic<uint32_t> m_pushed{0};     // published by the producers, under m_lock
    uint32_t m_keyLength;
    uint32_t m_spinCount;
    // Serializes the producers (Push) and Reset; the consumer takes no lock.
    fpd::platform::CCriticalSection m_lock;
};

#endif
