// The image receive ring: SlotCount * SlotSize bytes followed by a mirror
// of the ring's first SlotSize bytes, so that the SlotSize bytes behind any
// read position are contiguous in memory even across the ring's end.
//
// One producer (the image receive handler) and one consumer (the image
// dispatch job), no lock. Each side writes only its own index and count and
// reads the other side's count with acquire; counts are advanced with
// release only after the bytes are in place (producer) or done with
// (consumer). fill = writeCount - readCount (mod 2^32), 0..capacity.
#ifndef FPDCONN_IMAGE_RECVBUFFER_H
#define FPDCONN_IMAGE_RECVBUFFER_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

template <unsigned SlotSize, unsigned SlotCount>
class CRecvBuffer {
public:
    static constexpr uint32_t kCapacity = static_cast<uint32_t>(SlotSize) * SlotCount;

    // The data bytes are not touched: the owner's storage is zero-filled.
    CRecvBuffer() : m_capacity(kCapacity) {}
    virtual ~CRecvBuffer() = default;

    // Producer side.
    uint32_t FreeSpace() const { return m_capacity - Fill(); }
    uint32_t Write(const unsigned char* src, uint32_t length) {
        if (src == nullptr || length == 0) return 0;
        const uint32_t fill = m_writeCount.load(std::memory_order_relaxed) -
                              m_readCount.load(std::memory_order_acquire);
        if (static_cast<uint64_t>(fill) + length > m_capacity) return 0;
        const uint32_t w = m_writeIndex;
        if (static_cast<uint64_t>(w) + length > m_capacity) {
            const uint32_t n = m_capacity - w;
            CopyIn(w, src, n);
            const uint32_t rest = length - n;
            std::memcpy(m_data, src + n, rest);
            std::memcpy(m_data + m_capacity, src + n, std::min<uint32_t>(rest, SlotSize));
        } else {
            CopyIn(w, src, length);
        }
        m_writeIndex = static_cast<uint32_t>((static_cast<uint64_t>(w) + length) % m_capacity);
        m_writeCount.store(m_writeCount.load(std::memory_order_relaxed) + length, std::memory_order_release);
        return length;
    }

    // Consumer side.
    uint32_t Available() const { return Fill(); }
    const unsigned char* ReadPointer() const { return m_data + m_readIndex; }
    void Consume(uint32_t n) {
        if (n == 0) return;
        n = std::min(n, Available());
        m_readIndex = static_cast<uint32_t>((static_cast<uint64_t>(m_readIndex) + n) % m_capacity);
        m_readCount.store(m_readCount.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }

    // Empties the ring. Only while neither side runs, or by the consumer on
    // behalf of the producer (see the image channel's reset handshake).
    void Reset() {
        m_readIndex = 0;
        m_writeIndex = 0;
        m_readCount.store(0, std::memory_order_release);
        m_writeCount.store(0, std::memory_order_release);
    }

    // Test seam: start both totals at `total` (an empty ring at position 0).
    void ResetCountsForTest(uint32_t total) {
        Reset();
        m_readCount.store(total);
        m_writeCount.store(total);
    }

    uint32_t Capacity() const { return m_capacity; }
    uint32_t ReadIndex() const { return m_readIndex; }
    uint32_t WriteIndex() const { return m_writeIndex; }
    const unsigned char* Data() const { return m_data; }

private:
    uint32_t Fill() const {
        return m_writeCount.load(std::memory_order_acquire) - m_readCount.load(std::memory_order_acquire);
    }
    void CopyIn(uint32_t position, const unsigned char* src, uint32_t n) {
        std::memcpy(m_data + position, src, n);
        const int64_t room = static_cast<int64_t>(SlotSize) - position;
        if (room > 0) {
            std::memcpy(m_data + m_capacity + position, src, std::min<int64_t>(n, room));
        }
    }

    unsigned char m_data[(static_cast<size_t>(SlotCount) + 1) * SlotSize];
    uint32_t m_capacity;
    uint32_t m_readIndex = 0;   // consumer only
    uint32_t m_writeIndex = 0;  // producer only
    std::atomic<uint32_t> m_readCount{0};
    std::atomic<uint32_t> m_writeCount{0};
};

#endif
