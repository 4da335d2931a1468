// The image ring's Write + Consume of 32 KiB chunks, beside a plain memcpy
// of the same chunks to the same positions of a buffer of the ring's size,
// measured in the same run. Goal: the ring at >= 0.9x memcpy.
#include "image/RecvBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Ring = CRecvBuffer<32896, 1500>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunk = 32768;
constexpr uint64_t kBytesPerRun = 4ull << 30;  // about 87 passes over the ring
constexpr int kRuns = 5;

double RingRun(Ring& ring, const unsigned char* src, volatile unsigned char* sink) {
    const uint64_t chunks = kBytesPerRun / kChunk;
    const Clock::time_point t0 = Clock::now();
    for (uint64_t i = 0; i < chunks; ++i) {
        ring.Write(src + (i & 7) * kChunk, kChunk);
        *sink = *ring.ReadPointer();  // the consumer looks at the chunk
        ring.Consume(kChunk);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same bytes to the same places: split where the ring's end falls.
double MemcpyRun(unsigned char* dst, uint32_t capacity, const unsigned char* src, volatile unsigned char* sink) {
    const uint64_t chunks = kBytesPerRun / kChunk;
    uint32_t pos = 0;
    const Clock::time_point t0 = Clock::now();
    for (uint64_t i = 0; i < chunks; ++i) {
        const unsigned char* s = src + (i & 7) * kChunk;
        const uint32_t first = std::min(kChunk, capacity - pos);
        std::memcpy(dst + pos, s, first);
        if (first < kChunk) std::memcpy(dst, s + first, kChunk - first);
        *sink = dst[pos];
        pos = static_cast<uint32_t>((static_cast<uint64_t>(pos) + kChunk) % capacity);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    std::unique_ptr<Ring> ring(new Ring);
    // The baseline's destination starts on a 64-byte boundary, as the
    // ring's data does: both copies then meet the same alignment.
    std::vector<unsigned char> dstStorage(Ring::kCapacity + 64);
    unsigned char* dst = dstStorage.data() + (64 - reinterpret_cast<uintptr_t>(dstStorage.data()) % 64) % 64;
    std::vector<unsigned char> src(8 * kChunk);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 13u + 1u);
    unsigned char dummy = 0;
    volatile unsigned char* sink = &dummy;

    // Touch every page of both once, so no run pays for first faults.
    RingRun(*ring, src.data(), sink);
    MemcpyRun(dst, Ring::kCapacity, src.data(), sink);

    double bestRing = 1e9, bestCopy = 1e9;
    for (int r = 0; r < kRuns; ++r) {
        bestCopy = std::min(bestCopy, MemcpyRun(dst, Ring::kCapacity, src.data(), sink));
        bestRing = std::min(bestRing, RingRun(*ring, src.data(), sink));
    }
    const double ringRate = kBytesPerRun / bestRing / 1e6;
    const double copyRate = kBytesPerRun / bestCopy / 1e6;
    std::printf("ring Write+Consume, 32 KiB chunks: %8.1f MB/s   memcpy baseline %8.1f MB/s   ratio %.2f (goal >= 0.90)\n",
                ringRate, copyRate, ringRate / copyRate);
    return 0;
}
