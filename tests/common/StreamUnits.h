// The long-stream units of the image tests and the reset soak: test packets
// (ImagePeer.h layout) of pseudo-random length and contents, each ending in
// a checksum fast enough for gigabytes (the test packets' FNV-1a is not).
#pragma once

#include "common/ImagePeer.h"
#include "wire/Packets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fpdtest {

// xorshift64: the stream's lengths and contents.
inline uint64_t NextRandom(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// 64-bit multiply-xor over 8-byte words, folded to 32 bits.
inline uint32_t StreamChecksum(const uint8_t* p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Appends "IRSP" and a test packet of a pseudo-random length with
// pseudo-random contents, numbered seq, its last four bytes StreamChecksum.
inline void AppendStreamUnit(std::vector<uint8_t>& out, uint32_t seq, uint64_t& rng) {
    const uint32_t length =
        kTestPacketMin + static_cast<uint32_t>(NextRandom(rng) % (kTestPacketMax - kTestPacketMin + 1));
    const size_t at = out.size();
    out.resize(at + 4 + length);
    uint8_t* u = out.data() + at;
    std::memcpy(u, fpd::wire::kImageMarker, fpd::wire::kImageMarkerSize);
    uint8_t* p = u + 4;
    p[0] = 0x34;  // type 0x1234: not traced
    p[1] = 0x12;
    p[2] = p[3] = 0;
    fpd::wire::PutU32(p + 4, length);
    fpd::wire::PutU32(p + 8, seq);
    uint64_t x = rng | 1;
    for (uint32_t i = kTestPacketHeader; i < length - 4; i += 8) {
        const uint64_t w = NextRandom(x);
        std::memcpy(p + i, &w, std::min<uint32_t>(8, length - 4 - i));
    }
    fpd::wire::PutU32(p + length - 4, StreamChecksum(p, length - 4));
}

}  // namespace fpdtest
