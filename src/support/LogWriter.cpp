#include "support/LogWriter.h"

#include <chrono>

namespace fpd {

namespace {

// Spins a drain waits for a claimed record to be published: the producer is
// between its claim and its last store, so this is short unless it was
// preempted there.
constexpr unsigned kWriterPatience = 1u << 12;
constexpr unsigned kFlushPatience = 1u << 16;

}  // namespace

CLogWriter::CLogWriter(size_t slots, size_t reserve, Output output, bool exitWhenIdle)
    : m_ring(slots, reserve), m_wakeAt(slots / 4), m_exitWhenIdle(exitWhenIdle), m_output(std::move(output)) {
    if (!m_exitWhenIdle) StartThread();
}

CLogWriter::~CLogWriter() { StopThread(); }

void CLogWriter::StartThread() {
    std::lock_guard<std::mutex> lock(m_startLock);
    if (m_stop.load() || m_running.load()) return;
    m_running.store(true);
    boost::thread thread([this] { Run(); });
    if (m_exitWhenIdle) {
        thread.detach();
    } else {
        m_thread = std::move(thread);
    }
}

void CLogWriter::StopThread() {
    boost::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_startLock);
        m_stop.store(true);
        thread = std::move(m_thread);
    }
    m_signal.Wake();
    if (thread.joinable()) thread.join();
    // What came after the writer's last batch (or with no writer thread).
    std::lock_guard<std::mutex> lock(m_drainLock);
    DrainLocked(kFlushPatience, true);
}

bool CLogWriter::IsWriterThread() const {
    const int64_t tid = m_writerTid.load(std::memory_order_relaxed);
    return tid != 0 && tid == fpd::platform::CurrentThreadId();
}

size_t CLogWriter::DrainLocked(unsigned patience, bool last) {
    m_kicked.store(false, std::memory_order_relaxed);
    const size_t taken = m_ring.Drain(m_output.record, patience);
    if (m_output.endBatch) m_output.endBatch(last);
    return taken;
}

void CLogWriter::Flush() {
    std::lock_guard<std::mutex> lock(m_drainLock);
    DrainLocked(kFlushPatience, false);
}

void CLogWriter::FlushWithin(uint32_t waitMs) {
    const uint32_t start = fpd::platform::TickCount();
    std::unique_lock<std::mutex> lock(m_drainLock, std::try_to_lock);
    while (!lock.owns_lock() && fpd::platform::TickCount() - start < waitMs) {
        fpd::platform::SleepMs(1);
        (void)lock.try_lock();
    }
    if (lock.owns_lock()) DrainLocked(kFlushPatience, false);
}

void CLogWriter::Run() {
    m_writerTid.store(fpd::platform::CurrentThreadId());
    for (;;) {
        if (m_output.beforeBatch) m_output.beforeBatch();
        size_t taken;
        {
            std::lock_guard<std::mutex> lock(m_drainLock);
            taken = DrainLocked(kWriterPatience, false);
        }
        if (m_stop.load()) break;
        if (taken != 0 || m_ring.HasClaimed() || (m_output.hasReport && m_output.hasReport())) {
            m_signal.Pause(kLingerMs);
            continue;
        }
        const bool woken = m_signal.Park([this] { return m_ring.HasClaimed() || m_stop.load(); },
                                         m_exitWhenIdle ? kIdleExitMs : kParkMs);
        if (woken || !m_exitWhenIdle) continue;
        // Idle: end the thread unless a record came meanwhile. A producer
        // that pushed before this store sees the ring claimed below; one
        // that pushes after it finds no writer running and starts one.
        m_running.store(false, std::memory_order_seq_cst);
        if (!m_ring.HasClaimed() || m_stop.load()) {
            m_writerTid.store(0);
            return;
        }
        m_running.store(true, std::memory_order_seq_cst);
    }
    m_writerTid.store(0);
}

}  // namespace fpd
