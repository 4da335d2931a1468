// The tests' way into the image ring: an empty ring at any position and
// totals, and filling it as the receive handler does.
#ifndef FPDCONN_TESTS_HOOKS_CRECVBUFFERTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CRECVBUFFERTESTHOOK_H

#include "image/RecvBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

struct CRecvBufferTestHook {
    // An empty ring whose positions start at `position` and whose totals
    // start at `total` (to reach the ring's end or the 2^32 wrap without
    // streaming gigabytes). Only while neither side runs.
    template <unsigned S, unsigned N>
    static void ResetAt(CRecvBuffer<S, N>& ring, uint32_t position, uint32_t total) {
        ring.ResetAt(position % ring.Capacity(), total);
    }

    // One read as the receive handler makes it: up to maxRead of the n bytes
    // copied to WritePointer, at most ContiguousFree, then committed.
    // Returns what Commit published (0: the ring had no contiguous room).
    template <unsigned S, unsigned N>
    static uint32_t Read(CRecvBuffer<S, N>& ring, const unsigned char* src, uint32_t n,
                         uint32_t maxRead = UINT32_MAX) {
        const uint32_t room = std::min(ring.ContiguousFree(), maxRead);
        const uint32_t take = std::min(room, n);
        if (take == 0) return 0;
        std::memcpy(ring.WritePointer(), src, take);
        return ring.Commit(take);
    }

    // The n bytes through as many reads as the ring's end needs (at most
    // maxRead each); all or, when they do not fit the free space, none.
    template <unsigned S, unsigned N>
    static bool Receive(CRecvBuffer<S, N>& ring, const unsigned char* src, uint32_t n,
                        uint32_t maxRead = UINT32_MAX) {
        if (n > ring.FreeSpace()) return false;
        for (uint32_t done = 0; done < n;) {
            const uint32_t r = Read(ring, src + done, n - done, maxRead);
            if (r == 0) return false;  // cannot happen: the free space only grows
            done += r;
        }
        return true;
    }
};

#endif
