// Worker threads of the connection: CSimpleThread owns one Boost thread;
// CSimpleJobT<T> calls a bound member function of T over and over on it.
//
// Stop sets the worker's stop flag, then interrupts it. The loop looks at
// the flag after every call of the body and whenever it parks or pauses;
// the interruption is acted on between two calls of the body, at the loop's
// interruption point or during its pause. Bodies must not contain other
// interruption points: they use standard sleeps and waits, so an
// interruption can never leave a lock of the object held. A body that still
// meets one (a sink's Boost wait) and swallows the interruption cannot keep
// the worker running: the flag ends the loop once the body returns.
//
//   idle --Start--> running --Stop--> idle
//
// A job bound with BindWaiting parks between two calls of its body until a
// producer signals new work (Notify), Stop is requested, or its longest
// wait has passed; see CWorkSignal.
//
// Stop waits up to 200 ms for the body to return and, when it is still
// running (a supervision pass inside a handshake or a reconnect), keeps
// waiting: the bodies are bounded, and a worker is never abandoned while it
// may hold a lock of the object. Once Stop has returned the body is never
// entered again.
#ifndef FPDCONN_SUPPORT_SIMPLETHREAD_H
#define FPDCONN_SUPPORT_SIMPLETHREAD_H

#include "platform/Platform.h"

#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace fpd {

// Timing of the channels' dispatch jobs. The longest park only bounds a
// wake-up that never comes: every producer signals its work and Stop wakes
// the job, so an idle job wakes once per period for nothing. While work
// streams in the job looks once per busy pause instead, well within the
// 2 ms an entry may wait.
constexpr uint32_t kDispatchMaxWaitMs = 5000;
constexpr uint32_t kDispatchBusyPauseMs = 1;

}  // namespace fpd

// Wake-up of a consumer that parks while it has no work. The consumer marks
// itself parked, looks for work once more and only then sleeps on an
// auto-reset event; a producer publishes its work first and signals the
// event only when it finds the consumer parked, so a burst of work costs one
// system call, not one per item. Both sides change the mark by a
// read-modify-write (the consumer's acquires, the producer's releases): when
// the producer's comes first, the consumer's look for work sees the work;
// when the consumer's comes first, the producer signals. So a wake-up is
// never lost between the consumer's last look and its sleep. The event
// keeps a signal given just before the sleep; a signal that finds the work
// already taken only costs the consumer one extra look.
class CWorkSignal {
public:
    // Consumer: sleeps up to maxWaitMs unless hasWork() or a signal says
    // otherwise. True when it returned without sleeping the whole time.
    template <class HasWork>
    bool Park(HasWork&& hasWork, uint32_t maxWaitMs) {
        (void)m_parked.exchange(true, std::memory_order_acq_rel);
        bool woken = true;
        if (!hasWork()) {
            if (m_beforeSleepForTest) m_beforeSleepForTest();
            woken = m_event.Wait(maxWaitMs);
        }
        m_parked.store(false, std::memory_order_relaxed);
        return woken;
    }
    // Producer, after its work is published.
    void Notify() {
        if (m_parked.exchange(false, std::memory_order_acq_rel)) m_event.Set();
    }
    // Any thread: wakes the consumer whether it is parked or not (its next
    // park returns at once when it is not).
    void Wake() { m_event.Set(); }
    // Consumer: a pause while not parked (producers do not signal it); a
    // Wake ends it early.
    void Pause(uint32_t ms) { (void)m_event.Wait(ms); }
    bool IsParked() const { return m_parked.load(); }

private:
    // The tests' seam into the park, listed in one place.
    friend struct CWorkSignalTestHook;

    // Called on the consumer after its last look found no work, just before
    // it sleeps; empty outside tests. Set only while the consumer does not
    // run.
    std::function<void()> m_beforeSleepForTest;
    std::atomic<bool> m_parked{false};
    fpd::platform::CAutoResetEvent m_event;
};

class CSimpleThread {
public:
    CSimpleThread();
    virtual ~CSimpleThread();
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // The work of the worker thread; called once per thread, on that thread.
    virtual void Run() = 0;

    // Starts the worker unless one is attached; true in both cases.
    // Thread creation failure leaves as an exception.
    bool Start();
    // Asks the worker to end and waits until its body has returned.
    // Called from the worker itself it only logs: a thread cannot join itself.
    void Stop();
    void ChangePriority(int32_t priority);

    // True when the calling thread is this object's worker.
    bool IsWorkerThread() const;
    bool IsRunning();

protected:
    // Called by Stop after the stop flag and the interruption request, so
    // that a parked worker notices them at once.
    virtual void WakeForStop() {}
    static uint32_t ThreadProc(CSimpleThread* self);
    // Worker: Stop has asked this worker to end.
    bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    fpd::platform::CCriticalSection m_lock{1024};  // guards m_thread and m_priority
    boost::thread m_thread;
    int32_t m_priority = 0;
    std::atomic<int64_t> m_nativeTid{0};             // worker's native id while it runs
    std::atomic<bool> m_stopRequested{false};        // set by Stop, cleared by Start (under m_lock)
};

template <class T>
class CSimpleJobT : public CSimpleThread {
public:
    using Body = void (T::*)();
    using Ready = bool (T::*)();

    CSimpleJobT() = default;
    ~CSimpleJobT() override {
        Stop();
        m_job.clear();
    }

    // Binds the body; the body paces itself, so the pause becomes 0.
    void Bind(T* object, Body body) {
        m_job = boost::bind(body, object);
        m_pauseMs = 0;
    }
    // Binds a body that runs when there is work: between two calls the job
    // parks until Notify or Wake, or for at most maxWaitMs, and does not park
    // at all while ready() says there is work. busyPauseMs (0: none): after
    // a call whose work came within busyPauseMs of the job's park (work
    // streams in), the job pauses this long unparked before it looks again,
    // so that it runs at most once per pause and producers make no system
    // call for it. Work that comes more rarely is taken at once, with one
    // wake-up per item instead of a wake-up and a pause.
    void BindWaiting(T* object, Body body, Ready ready, uint32_t maxWaitMs, uint32_t busyPauseMs = 0) {
        m_job = boost::bind(body, object);
        m_ready = boost::bind(ready, object);
        m_maxWaitMs = maxWaitMs;
        m_busyPauseMs = busyPauseMs;
        m_pauseMs = 0;
    }
    // Pause between two calls of the body (0: none).
    void SetPauseMs(uint32_t ms) { m_pauseMs = ms; }
    uint32_t PauseMs() const { return m_pauseMs; }
    // Longest park of a waiting job; only while it does not run.
    void SetMaxWaitMs(uint32_t ms) { m_maxWaitMs = ms; }

    // Producer side of a waiting job: new work is published.
    void Notify() { m_signal.Notify(); }
    // Wakes a waiting job whether it is parked or not.
    void Wake() { m_signal.Wake(); }
    // Also called when Stop has asked the worker to end: ends a wait of the
    // body's own (set only while the job does not run).
    void SetStopWake(std::function<void()> wake) { m_stopWake = std::move(wake); }
    CWorkSignal& Signal() { return m_signal; }

    void Run() override {
        if (m_job.empty()) return;
        try {
            bool streaming = false;
            for (;;) {
                m_job();
                if (StopRequested()) return;
                if (!m_ready.empty()) {
                    boost::this_thread::interruption_point();
                    if (streaming) {
                        m_signal.Pause(m_busyPauseMs);
                        if (StopRequested()) return;
                        boost::this_thread::interruption_point();
                    }
                    const auto parked = std::chrono::steady_clock::now();
                    const bool worked = m_signal.Park(
                        [this] {
                            return StopRequested() || boost::this_thread::interruption_requested() || m_ready();
                        },
                        m_maxWaitMs);
                    streaming = worked && m_busyPauseMs != 0 &&
                                std::chrono::steady_clock::now() - parked < std::chrono::milliseconds(m_busyPauseMs);
                    if (StopRequested()) return;
                    boost::this_thread::interruption_point();
                } else if (m_pauseMs == 0) {
                    boost::this_thread::interruption_point();
                } else {
                    boost::this_thread::sleep_until(boost::chrono::steady_clock::now() +
                                                    boost::chrono::milliseconds(m_pauseMs));
                }
            }
        } catch (const boost::thread_interrupted&) {
            // a stop request: the thread ends normally
        }
    }

protected:
    void WakeForStop() override {
        m_signal.Wake();
        if (m_stopWake) m_stopWake();
    }

private:
    boost::function<void()> m_job;
    std::function<void()> m_stopWake;
    boost::function<bool()> m_ready;
    uint32_t m_pauseMs = 50;
    uint32_t m_maxWaitMs = 100;
    uint32_t m_busyPauseMs = 0;
    CWorkSignal m_signal;
};

#endif
