#include "support/SimpleThread.h"

#include "support/Log.h"

#include <exception>

CSimpleThread::CSimpleThread() = default;

// The derived part is already gone here, so WakeForStop would be the empty base version. A derived
// class whose Run uses its own members must call Stop in its own destructor, as CSimpleJobT does.
CSimpleThread::~CSimpleThread() { Stop(); }

bool CSimpleThread::Start() {
    fpd::platform::CsLock lock(m_lock);
    if (!m_thread.joinable()) {
        m_stopRequested.store(false, std::memory_order_release);
        m_thread = boost::thread(&CSimpleThread::ThreadProc, this);
    }
    return true;
}

void CSimpleThread::Stop() {
    boost::thread worker;
    {
        fpd::platform::CsLock lock(m_lock);
        if (!m_thread.joinable()) return;
        if (m_thread.get_id() == boost::this_thread::get_id()) {
            yall::ProcessLogger()(2, yall::yall_string(2, "SimpleThread", __LINE__,
                                                       L"Stop() called on the worker's own thread; ignored"));
            return;
        }
        // The flag first: a body that swallows the interruption still sees it.
        m_stopRequested.store(true, std::memory_order_release);
        m_thread.interrupt();
        worker = std::move(m_thread);
    }
    WakeForStop();
    // The body is bounded; waiting past the first 200 ms keeps a worker that
    // still holds a lock of the object from being abandoned.
    if (!worker.try_join_for(boost::chrono::milliseconds(200))) {
        worker.join();
    }
}

void CSimpleThread::ChangePriority(int32_t priority) {
    fpd::platform::CsLock lock(m_lock);
    m_priority = priority;
    int64_t tid = m_nativeTid.load();
    if (m_thread.joinable() && tid != 0) {
        fpd::platform::SetThreadPriorityOf(tid, priority);
    }
}

bool CSimpleThread::IsWorkerThread() const {
    int64_t tid = m_nativeTid.load();
    return tid != 0 && tid == fpd::platform::CurrentThreadId();
}

bool CSimpleThread::IsRunning() {
    fpd::platform::CsLock lock(m_lock);
    return m_thread.joinable();
}

uint32_t CSimpleThread::ThreadProc(CSimpleThread* self) {
    int32_t priority;
    {
        fpd::platform::CsLock lock(self->m_lock);
        priority = self->m_priority;
        self->m_nativeTid = fpd::platform::CurrentThreadId();
    }
    if (priority != 0) fpd::platform::SetThreadPriorityOf(self->m_nativeTid.load(), priority);
    try {
        self->Run();
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        yall::ProcessLogger()(2, yall::yall_string(2, "SimpleThread", __LINE__,
                                                   L"worker ended by an exception: %S", e.what()));
    } catch (...) {
        yall::ProcessLogger()(2, yall::yall_string(2, "SimpleThread", __LINE__,
                                                   L"worker ended by an unknown exception"));
    }
    // Cleared because the system may give the id to another thread later.
    self->m_nativeTid = 0;
    return 0;
}
