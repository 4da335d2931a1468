// N, the next number the host expects of the detector's requests
// (m_buddySeqNo), together with whether a request has been accepted since
// the last reset. N alone cannot tell: it is 0 both before the first
// request and after request 0xFFFFFFFF. Both live in one atomic word, so
// that a request on another thread never pairs the flag of one state with
// the number of another. The command I/O thread changes it; Open resets it
// before that thread runs.
#ifndef FPDCONN_COMMAND_BUDDYSEQNO_H
#define FPDCONN_COMMAND_BUDDYSEQNO_H

#include "wire/Packets.h"

#include <atomic>
#include <cstdint>

class CBuddySeqNo {
public:
    // N.
    uint32_t load() const { return static_cast<uint32_t>(m_word.load()); }
    bool Accepted() const { return (m_word.load() & kAccepted) != 0; }
    // The uBuddySeqNo of the host's requests: N - 1, or 0 while none was accepted.
    uint32_t AckNumber() const {
        const uint64_t word = m_word.load();
        return fpd::wire::AckNumber(static_cast<uint32_t>(word), (word & kAccepted) != 0);
    }
    // Nothing accepted, N = 0 (Open, and an accepted handshake).
    void Reset() { m_word.store(0); }
    // N = n after the request numbered n - 1 was accepted.
    void SetAccepted(uint32_t n) { m_word.store(kAccepted | n); }

private:
    static constexpr uint64_t kAccepted = uint64_t{1} << 32;
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "one lock-free word");
    std::atomic<uint64_t> m_word{0};  // bit 32: accepted; bits 0-31: N
};

#endif
