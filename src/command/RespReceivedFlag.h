// The response flag of the command channel (m_respReceived).
//
// Set while no request waits. While one waits, the word also holds the
// sequence number S whose acknowledgement releases it. Flag and S share one
// atomic word, and the command I/O thread changes it only with a
// compare-exchange that expects exactly {waiting, S}: an acknowledgement of
// an earlier request (a duplicate, or one that arrives after its request gave
// up) can never release the request that follows, however the two threads
// interleave. With S = 0 every request awaits 0, so a late acknowledgement
// of the previous unnumbered request releases the current one, as the
// protocol has it.
#ifndef FPDCONN_COMMAND_RESPRECEIVEDFLAG_H
#define FPDCONN_COMMAND_RESPRECEIVEDFLAG_H

#include <atomic>
#include <cstdint>

class CRespReceivedFlag {
public:
    // Requester, before its first transmission: clear, awaiting s.
    void ClearFor(uint32_t s) { m_word.store(kWaiting | s); }
    // Requester, when it stops waiting (acknowledged, given up, not sent),
    // and the open operation's reset.
    void Set() { m_word.fetch_and(~kWaiting); }
    // True when no request waits.
    bool IsSet() const { return (m_word.load() & kWaiting) == 0; }
    // Command I/O thread: an acknowledgement of s. Sets the flag only when a
    // request waits for exactly s; true when this call released it.
    bool SetIfAwaiting(uint32_t s) {
        uint64_t expected = kWaiting | s;
        return m_word.compare_exchange_strong(expected, s);
    }

private:
    static constexpr uint64_t kWaiting = uint64_t{1} << 32;
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "one lock-free word");
    std::atomic<uint64_t> m_word{0};  // bit 32: a request waits; bits 0-31: the S it awaits
};

#endif
