// The image receive ring: SlotCount * SlotSize bytes followed by a mirror
// of the ring's first SlotSize bytes, so that the SlotSize bytes behind any
// read position are contiguous in memory even across the ring's end.
//
// One producer (the image receive handler) and one consumer (the image
// dispatch job), no lock. Each side writes only its own index and count and
// reads the other side's count with acquire; counts are advanced with
// release only after the bytes are in place (producer) or done with
// (consumer). fill = writeCount - readCount (mod 2^32), 0..capacity.
//
// Mirror invariant: for p < SlotSize the byte at capacity + p equals the
// byte at p, for every byte written since the last Reset.
//
// Reset writes both sides' fields: it may only run while the other side is
// provably idle (the image channel lets the consumer perform it on the
// connect's request while the producer is held back, see TcpConnection.cpp).
#ifndef FPDCONN_IMAGE_RECVBUFFER_H
#define FPDCONN_IMAGE_RECVBUFFER_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <unsigned SlotSize, unsigned SlotCount>
class CRecvBuffer {
    static_assert(SlotSize > 4 && SlotCount > 0, "a slot holds at least a marker and a byte");
    static_assert(static_cast<uint64_t>(SlotSize) * SlotCount < (uint64_t{1} << 31),
                  "the fill must fit a signed 32-bit number");

public:
    static constexpr uint32_t kSlotSize = SlotSize;
    static constexpr uint32_t kCapacity = static_cast<uint32_t>(SlotSize) * SlotCount;

    // The data bytes are not touched: the owner's storage is zero-filled.
    CRecvBuffer() : m_data(AlignedStart(m_storage)), m_capacity(kCapacity) {}
    virtual ~CRecvBuffer() = default;
    CRecvBuffer(const CRecvBuffer&) = delete;
    CRecvBuffer& operator=(const CRecvBuffer&) = delete;

    // ---- producer side ----
    uint32_t FreeSpace() const { return m_capacity - Fill(); }

    // Receiving in place: the free bytes that follow the write position
    // contiguously (up to the ring's end), to be filled by a read and then
    // published by Commit.
    unsigned char* WritePointer() { return m_data + m_writeIndex; }
    uint32_t ContiguousFree() const { return std::min<uint32_t>(FreeSpace(), m_capacity - m_writeIndex); }
    // Publishes n bytes put at WritePointer (at most ContiguousFree), copying
    // the part that lies below SlotSize to the mirror area first; returns n,
    // or 0 (nothing published) for more.
    uint32_t Commit(uint32_t n) {
        if (n == 0 || n > ContiguousFree()) return 0;
        const uint32_t w = m_writeIndex;
        MirrorIn(w, n);
        m_writeIndex = static_cast<uint32_t>((static_cast<uint64_t>(w) + n) % m_capacity);
        m_writeCount.store(m_writeCount.load(std::memory_order_relaxed) + n, std::memory_order_release);
        return n;
    }

    // Appends the block whole and returns its length, or appends nothing and
    // returns 0 (null, empty, or larger than the free space). Fills the ring
    // as a read does, through WritePointer and Commit: one piece up to the
    // ring's end, the rest from position 0.
    uint32_t Write(const unsigned char* src, uint32_t length) {
        if (src == nullptr || length == 0 || length > FreeSpace()) return 0;
        // The free space only grows meanwhile (the consumer), so the pieces
        // fit: at most two, as the write position wraps once.
        for (uint32_t done = 0; done < length;) {
            const uint32_t n = std::min(ContiguousFree(), length - done);
            std::memcpy(WritePointer(), src + done, n);
            done += Commit(n);
        }
        return length;
    }

    // ---- consumer side ----
    uint32_t Available() const { return Fill(); }
    // The bytes behind the read position that can be read in place: all
    // that have arrived, but at most SlotSize (the mirror's reach).
    uint32_t Readable() const { return std::min<uint32_t>(Available(), SlotSize); }
    const unsigned char* ReadPointer() const { return m_data + m_readIndex; }
    void Consume(uint32_t n) {
        if (n == 0) return;
        n = std::min(n, Available());
        if (n == 0) return;
        m_readIndex = static_cast<uint32_t>((static_cast<uint64_t>(m_readIndex) + n) % m_capacity);
        m_readCount.store(m_readCount.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }

    // Empties the ring; the data bytes stay and count as free space.
    void Reset() { ResetAt(0, 0); }

    uint32_t Capacity() const { return m_capacity; }
    uint32_t ReadIndex() const { return m_readIndex; }
    uint32_t WriteIndex() const { return m_writeIndex; }
    uint32_t ReadCount() const { return m_readCount.load(std::memory_order_acquire); }
    uint32_t WriteCount() const { return m_writeCount.load(std::memory_order_acquire); }
    const unsigned char* Data() const { return m_data; }

private:
    // The tests' way to an empty ring at any position and totals.
    friend struct CRecvBufferTestHook;

    uint32_t Fill() const {
        return m_writeCount.load(std::memory_order_acquire) - m_readCount.load(std::memory_order_acquire);
    }
    void ResetAt(uint32_t position, uint32_t total) {
        m_readIndex = position;
        m_writeIndex = position;
        m_readCount.store(total, std::memory_order_release);
        m_writeCount.store(total, std::memory_order_release);
    }
    // The part of the n bytes at `position` that lies below SlotSize, copied
    // to the mirror area behind the ring's end.
    void MirrorIn(uint32_t position, uint32_t n) {
        if (position < SlotSize) {
            std::memcpy(m_data + m_capacity + position, m_data + position, std::min<uint32_t>(n, SlotSize - position));
        }
    }

    // The ring starts on a 64-byte boundary whatever the owner's alignment
    // (malloc's 16 at best): copies into a line-aligned destination run at
    // full speed, a misaligned one at about two thirds of it.
    static constexpr size_t kAlign = 64;
    static unsigned char* AlignedStart(unsigned char* raw) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(raw);
        return raw + ((kAlign - a % kAlign) % kAlign);
    }

    unsigned char m_storage[(static_cast<size_t>(SlotCount) + 1) * SlotSize + kAlign - 1];
    unsigned char* const m_data;  // ring, then the mirror area
    const uint32_t m_capacity;
    // Consumer's fields, then the producer's on another cache line, so the
    // two threads do not invalidate each other's line on every update.
    // (Padding rather than alignas: the owner is allocated with malloc's
    // alignment.)
    uint32_t m_readIndex = 0;
    std::atomic<uint32_t> m_readCount{0};
    unsigned char m_pad[64] = {};
    uint32_t m_writeIndex = 0;
    std::atomic<uint32_t> m_writeCount{0};
};

#endif
