// Worker threads of the connection: CSimpleThread owns one Boost thread;
// CSimpleJobT<T> calls a bound member function of T over and over on it.
//
// Interruption (the only stop signal) is acted on between two calls of the
// body, at the loop's interruption point or during its pause. Bodies must
// not contain other interruption points: they use standard sleeps and
// waits, so an interruption can never leave a lock of the object held.
//
//   idle --Start--> running --Stop--> idle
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
#include <cstdint>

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
    static uint32_t ThreadProc(CSimpleThread* self);

    fpd::platform::CCriticalSection m_lock{1024};  // guards m_thread and m_priority
    boost::thread m_thread;
    int32_t m_priority = 0;
    std::atomic<int64_t> m_nativeTid{0};             // worker's native id while it runs
};

template <class T>
class CSimpleJobT : public CSimpleThread {
public:
    using Body = void (T::*)();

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
    // Pause between two calls of the body (0: none).
    void SetPauseMs(uint32_t ms) { m_pauseMs = ms; }
    uint32_t PauseMs() const { return m_pauseMs; }

    void Run() override {
        if (m_job.empty()) return;
        try {
            for (;;) {
                m_job();
                if (m_pauseMs == 0) {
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

private:
    boost::function<void()> m_job;
    uint32_t m_pauseMs = 50;
};

#endif
