// The writer thread of a log: takes the records out of a CLogRing and hands
// them to its output in batches, off the threads that log them.
//
// Producers push into Ring() and then call Pushed. The writer sleeps
// between batches:
//
//   parked --record pushed--> draining --batch written--> lingering
//     ^                          ^  ^                          |
//     |                          |  +---- kLingerMs passed ----+
//     |                          +---- ring a quarter full ----+
//     +------------ a lingering pass found nothing ------------+
//
// While it lingers producers do not signal it (a burst costs one wake-up),
// so a record waits at most kLingerMs for its batch. Flush, from any other
// thread, takes the drain lock and writes out everything claimed so far
// itself, so it returns with it written. The ring, the output's state and
// the batches are touched only under the drain lock; producers never take it.
//
// With exitWhenIdle (the process-wide records, which must not keep a
// thread of a library that may be unloaded) the thread ends after
// kIdleExitMs without records and the next record starts another.
#ifndef FPDCONN_SUPPORT_LOGWRITER_H
#define FPDCONN_SUPPORT_LOGWRITER_H

#include "support/LogRing.h"
#include "support/SimpleThread.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace fpd {

class CLogWriter {
public:
    static constexpr uint32_t kLingerMs = 40;
    static constexpr uint32_t kParkMs = 10000;
    static constexpr uint32_t kIdleExitMs = 2000;

    struct Output {
        // Each record, in order, read in place.
        std::function<void(const unsigned char* data, size_t bytes)> record;
        // After each drain: write the batch out and flush it; last: the writer ends.
        std::function<void(bool last)> endBatch;
        // True while the output waits to report something (the writer then
        // lingers instead of parking).
        std::function<bool()> hasReport;
        // Called on the writer thread before each of its batches, outside the lock.
        std::function<void()> beforeBatch;
    };

    CLogWriter(size_t slots, size_t reserve, Output output, bool exitWhenIdle);
    ~CLogWriter();
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    CLogRing& Ring() { return m_ring; }

    // Producer, after a push: inUse is the ring's fill the push reported.
    void Pushed(size_t inUse) {
        if (inUse >= m_wakeAt) {
            if (!m_kicked.exchange(true, std::memory_order_relaxed)) m_signal.Wake();
        } else {
            m_signal.Notify();
        }
        if (m_exitWhenIdle && !m_running.load(std::memory_order_seq_cst)) StartThread();
    }
    // Producer whose urgent record found the ring full: the writer drains now.
    void WakeNow() {
        m_signal.Wake();
        if (m_exitWhenIdle && !m_running.load(std::memory_order_seq_cst)) StartThread();
    }
    // Any thread but the writer: everything claimed so far is written and
    // flushed when it returns.
    void Flush();
    // As Flush, but gives up when the drain lock is not free within waitMs
    // (at process exit, where the writer may have been stopped holding it).
    void FlushWithin(uint32_t waitMs);
    // True on the writer thread.
    bool IsWriterThread() const;

private:
    void StartThread();
    void Run();
    size_t DrainLocked(unsigned patience, bool last);
    void StopThread();

    CLogRing m_ring;
    const size_t m_wakeAt;
    const bool m_exitWhenIdle;
    Output m_output;
    std::mutex m_drainLock;                  // one consumer at a time; guards the output's state
    CWorkSignal m_signal;
    std::atomic<bool> m_kicked{false};       // a producer woke the writer for a filling ring
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};      // a writer thread runs (or is being started)
    std::atomic<int64_t> m_writerTid{0};
    std::mutex m_startLock;                  // starting and joining the thread
    boost::thread m_thread;                  // joinable unless exitWhenIdle
};

}  // namespace fpd

#endif
