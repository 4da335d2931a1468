// The tests' one way into an image channel's parts and steps: the ring and
// its reset flags, the held socket and m_tcpLock, the dispatch job, the
// steps that Start, TcpConnect and reception are made of, and the seams on
// the image I/O thread. A test that needs another seam adds it here, so that
// what the tests reach is listed in one place.
#ifndef FPDCONN_TESTS_HOOKS_CIMAGECHANNELTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CIMAGECHANNELTESTHOOK_H

#include "image/ImageChannel.h"

#include <atomic>
#include <functional>
#include <utility>

struct CImageChannelTestHook {
    using TcpSocket = CImageChannel::TcpSocket;

    // ---- the ring and its reset protocol ----
    static CImageChannel::ImageRing& Ring(CImageChannel& c) { return c.m_imageRecvBuffer; }
    // Set: a reset waits for the dispatch job (a connect asked for it, or Start).
    static std::atomic<bool>& RingResetPending(CImageChannel& c) { return c.m_imageRingResetPending; }
    // Set: the pending reset drops what is left at once.
    static std::atomic<bool>& RingCutOff(CImageChannel& c) { return c.m_imageRingCutOff; }

    // ---- the held socket; both only with TcpLock held ----
    static fpd::platform::CCriticalSection& TcpLock(CImageChannel& c) { return c.m_tcpLock; }
    static boost::shared_ptr<TcpSocket>& Socket(CImageChannel& c) { return c.m_tcpImageSocket; }
    static void StoreSocket(CImageChannel& c, const boost::shared_ptr<TcpSocket>& s) { c.StoreImageSocket(s); }
    // The event a connect's completion sets and TcpConnect waits for.
    static fpd::platform::CAutoResetEvent& ConnectEvent(CImageChannel& c) { return c.m_tcpConnectEvent; }

    // ---- threads: the parts of Start, the dispatch job, the I/O thread ----
    // The I/O service and its work, and (runThread) the I/O thread.
    static void StartIo(CImageChannel& c, bool runThread = true) { c.StartIo(runThread); }
    static void StartDispatch(CImageChannel& c) { c.StartDispatch(); }
    static CSimpleJobT<CImageChannel>& DispatchJob(CImageChannel& c) { return c.m_imageDispatchJob; }
    // One dispatch pass on the caller's thread (the dispatch job not started).
    static void Dispatch(CImageChannel& c) { c.ImageDispatch(); }
    // The image I/O service: a handler posted to it runs after every
    // handler queued before it (one I/O thread, in order).
    static CImageChannel::io_context& IoService(CImageChannel& c) { return *c.m_imageIoService; }
    // The I/O service's work released and the service stopped, then the I/O
    // thread joined, without interrupting it: it ends only as its own loops
    // allow (the closing flag).
    static void StopAndJoinIoThread(CImageChannel& c) {
        c.m_imageWork.reset();
        c.m_imageIoService->stop();
        c.m_imageIoThread->join();
    }
    // Reads into the ring armed and not yet completed (image I/O thread's).
    static int32_t ReadsArmed(const CImageChannel& c) { return c.m_io.m_imageRingReadsArmed; }

    // ---- completions, as a late one of an earlier socket arrives ----
    static void RecvHandler(CImageChannel& c, const boost::system::error_code& error, std::size_t bytes,
                            const boost::shared_ptr<TcpSocket>& s) {
        c.tcp_recv_handler(error, bytes, s);
    }
    static void ConnectHandler(CImageChannel& c, const boost::system::error_code& error,
                               const boost::shared_ptr<TcpSocket>& s) {
        c.tcp_connect_handler(error, s);
    }

    // ---- seams on the image I/O thread; set only while it does not run ----
    // Called as a receive error is handled, before m_tcpLock is taken.
    static void SetOnReceiveError(CImageChannel& c, std::function<void()> f) {
        c.m_io.m_onReceiveErrorForTest = std::move(f);
    }
    // Called just before a read into the ring is started.
    static void SetBeforeImageRead(CImageChannel& c, std::function<void()> f) {
        c.m_io.m_beforeImageReadForTest = std::move(f);
    }
};

#endif
