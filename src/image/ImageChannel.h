// The image channel: the image socket, its I/O service and thread, the ring
// and its reset protocol, m_tcpLock, reception, dispatch into the sink,
// sending, and the channel's state with its notifications.
//
// Threads: the image I/O thread (connects, reception: the ring's producer),
// the image dispatch job (the ring's consumer, the only caller of the sink's
// packet calls), the callers of SendImageSyncMsg, and whoever drives the
// connection (Open's connect, supervision's take-down and reconnect, Close).
// The members are grouped by the thread that owns them; m_tcpLock's rule is
// written where it is declared.
//
// The owner wires the channel once (Wire) and drives it: Start,
// TcpConnect and SetImageChannelOkIfConnected in Open; Break, TcpReconnect
// and the state from supervision; EndConnectWait and Stop in Close. The
// channel knows nothing of its owner beyond its Wiring. It is large (the
// ring lives inside it): allocated on its own it is zero-filled by its
// operator new, so that the ring's pages are backed only once touched.
#ifndef FPDCONN_IMAGE_IMAGECHANNEL_H
#define FPDCONN_IMAGE_IMAGECHANNEL_H

#include "fpdconn/FpdConnection.h"

#include "image/RecvBuffer.h"
#include "platform/Platform.h"
#include "support/Channel.h"
#include "support/ChannelWiring.h"
#include "support/IoThread.h"
#include "support/Log.h"
#include "support/SimpleThread.h"
#include "wire/Packets.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CImageChannel : public IChannel {
public:
    using io_context = boost::asio::io_context;
    using WorkGuard = boost::asio::executor_work_guard<io_context::executor_type>;
    using TcpSocket = boost::asio::ip::tcp::socket;
    using ImageRing = CRecvBuffer<32896, 1500>;

    // Largest single read of the image socket into the ring.
    static constexpr uint32_t kImageReadMaxBytes = 1u << 20;
    // How long a new connection's first read waits for the dispatch job to
    // deliver the old connection's units; what is left then is dropped.
    static constexpr uint32_t kOldUnitsDrainMs = 600;

    // What the channel uses of its owner, beyond what every channel does.
    struct Wiring : fpd::ChannelWiring {
        const char* localIp = nullptr;                // the host's address the socket binds, NUL-terminated
        const int32_t* remoteTcpPort = nullptr;       // the detector's image port
    };

    CImageChannel();
    ~CImageChannel();
    CImageChannel(const CImageChannel&) = delete;
    CImageChannel& operator=(const CImageChannel&) = delete;

    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;

    void Wire(Wiring wiring) { m_wiring = std::move(wiring); }
    // The owner's log, for the log macros.
    CLog* Logger() const { return m_wiring.Logger(); }

    // ---- life cycle (ImageChannel.cpp) ----
    // The work guard, a ring reset requested at once (what an earlier
    // opening left is never dispatched), the dispatch job, the I/O thread.
    void Start() override;
    // The I/O thread ended, then the dispatch job, then the socket taken
    // down under m_tcpLock (a held socket: the state becomes Closed,
    // notified), then the I/O service discarded with the operations it still
    // held.
    void Stop() noexcept override;
    // The I/O thread or the dispatch job.
    bool IsOwnThread() const override {
        return fpd::IsChannelIoThread(this) || m_imageDispatchJob.IsWorkerThread();
    }
    const wchar_t* Name() const override { return L"image"; }
    // Ends a connect's wait at once (Close, after setting the closing flag).
    void EndConnectWait() { m_tcpConnectEvent.Set(); }

    // ---- state and ticks ----
    int32_t State() const { return m_tcpImageChannelState.load(); }
    void SetState(int32_t state) { m_tcpImageChannelState.store(state); }
    uint32_t LastRecvTick() const { return m_imageLastRecvTick.load(); }
    void SetLastRecvTick(uint32_t tick) { m_imageLastRecvTick.store(tick); }

    // ---- connect and repair (TcpConnection.cpp) ----
    bool TcpConnect(const char* localIp);
    // A connect from the wired local address, only while no socket is held.
    bool TcpReconnect();
    // After a successful connect: the channel becomes Ok (logged with
    // logLine, notified) only while the new socket is still held. False when
    // the connection was already lost again.
    bool SetImageChannelOkIfConnected(const std::wstring& logLine);
    // The command channel broke: an Ok channel becomes Not_connect (notified)
    // and its socket is taken down.
    void Break();

    // ---- sending (ImageSend.cpp) ----
    int32_t SendImageSyncMsg(const unsigned char* data, int32_t length);

private:
    // The tests' one way to the channel's parts and steps.
    friend struct CImageChannelTestHook;

    // ---- life cycle (ImageChannel.cpp) ----
    // The parts of Start: the I/O service, its work and (runThread) the I/O
    // thread serving it; the dispatch job.
    void StartIo(bool runThread = true);
    void StartDispatch() { m_imageDispatchJob.Start(); }
    void RunImageIoService();

    // ---- connect (TcpConnection.cpp) ----
    // TcpConnect's steps, in order.
    boost::shared_ptr<TcpSocket> OpenBoundImageSocket(const char* localIp);
    bool SetImageSocketOptions(TcpSocket& socket);
    bool ImageRemoteEndpoint(boost::asio::ip::tcp::endpoint* out);
    void StartImageConnect(const boost::shared_ptr<TcpSocket>& socket,
                           const boost::asio::ip::tcp::endpoint& remoteEndpoint);
    bool WaitForImageConnect();
    void GiveUpImageConnect(const boost::shared_ptr<TcpSocket>& socket);
    // A socket that TcpConnect has not published yet: closed here.
    static void CloseUnpublishedSocket(TcpSocket& socket);
    void tcp_connect_handler(const boost::system::error_code& error,
                             const boost::shared_ptr<TcpSocket>& socket);
    // Image I/O thread, under m_tcpLock: the connect itself, started once no
    // read into the ring is pending (see TcpConnection.cpp).
    void ConnectOnImageIoThread(const boost::shared_ptr<TcpSocket>& socket,
                                const boost::asio::ip::tcp::endpoint& remote);
    // Once no read into the ring is pending: the connect that waited for
    // that, if any. Image I/O thread.
    void StartDeferredImageConnect() noexcept;

    // ---- reception and dispatch (ImageReceive.cpp) ----
    // The first receive of a connected socket: a wait until it is readable,
    // which holds no part of the ring. Image I/O thread.
    void ArmImageFirstReceive(const boost::shared_ptr<TcpSocket>& socket);
    // The next read, straight into the ring's contiguous free space, unless
    // the socket is no longer the held one. Needs free space and no reset
    // pending. Image I/O thread.
    void ArmImageReceive(const boost::shared_ptr<TcpSocket>& socket);
    void tcp_recv_handler(const boost::system::error_code& error, std::size_t bytes,
                          const boost::shared_ptr<TcpSocket>& socket);
    void ReceiveImageChunk(std::size_t bytes, const boost::shared_ptr<TcpSocket>& socket);
    // One pass: hands the ring's units to the sink until at most 4 bytes are
    // left, the unit at the read position waits for more, or the owner
    // closes.
    void ImageDispatch();
    // Dispatch job, before it parks: a reset waits, or bytes arrived since
    // the last pass ended (it ends when what is there is no complete unit).
    // A pass that finds a reset pending ends with it performed.
    bool ImageDispatchReady() {
        return m_imageRingResetPending.load(std::memory_order_acquire) ||
               (m_wiring.Sink() != nullptr && m_imageRecvBuffer.WriteCount() != m_dispatch.m_imageDispatchSeen);
    }
    // Caller holds m_tcpLock, the channel was Ok and is now Not_connect:
    // logs logLine and notifies the sink, or, while an Ok notification is
    // being made outside the lock, leaves both to follow it.
    void NotifyImageNotConnect(const wchar_t* logLine);
    // The end of an Ok notification: delivers a Not_connect that a take-down
    // left meanwhile, under m_tcpLock as every take-down notification.
    void EndImageOkNotification() noexcept;
    // Consumer side: empties the ring, ending a run of skipped bytes first;
    // what it held is counted as dropped (pastBound: undelivered units too,
    // the drain's bound had passed) and the reset's cost is logged.
    void ResetImageRing(bool pastBound);
    // Image I/O thread, a connect has succeeded: the ring is to be reset
    // once the old connection's complete units are delivered.
    void RequestImageRingDrain();
    // Writes the line of the run of skipped bytes, if one is open.
    void EndImageSkipRun();

    // ---- sending (ImageSend.cpp) ----
    int32_t TcpWrite(const unsigned char* data, uint32_t length);

    // ---- the held socket ----
    // Caller holds m_tcpLock. Makes socket (or none) the held image socket.
    void StoreImageSocket(const boost::shared_ptr<TcpSocket>& socket);
    // True when socket is the held image socket. Without m_tcpLock: the
    // image I/O thread asks this for every chunk.
    bool IsCurrentImageSocket(const boost::shared_ptr<TcpSocket>& socket) const {
        return socket && m_currentImageSocket.load(std::memory_order_acquire) == socket.get();
    }
    // Caller holds m_tcpLock. The one take-down of the held image socket:
    // shut down both ways, closed, released. closeHere: the caller is the
    // image I/O thread, or that thread has ended. Any other thread only shuts
    // a socket with a running receive down: the receive then ends on the I/O
    // thread, which releases the last reference and so closes the socket
    // (an Asio socket must not be closed while another thread starts an
    // operation on it). Returns whether the socket was open.
    bool TakeDownImageSocket(bool closeHere);

    // ---- the wiring ----
    const char* LocalIp() const { return m_wiring.localIp != nullptr ? m_wiring.localIp : ""; }
    uint16_t RemoteTcpPort() const {
        return static_cast<uint16_t>(m_wiring.remoteTcpPort != nullptr ? *m_wiring.remoteTcpPort : 0);
    }
    // Calls the sink; an exception it throws is noted and goes no further,
    // so that a state notification cannot end the thread that makes it.
    template <class F>
    void CallSink(const wchar_t* what, F&& call) noexcept {
        fpd::CallSink([this](const wchar_t* w) { m_wiring.NoteException(w); }, what, call);
    }

    // ======== members ========

    // ---- the driver's: set by Wire, made and discarded by Start and Stop
    // while neither the I/O thread nor the dispatch job runs ----
    Wiring m_wiring;
    std::unique_ptr<io_context> m_imageIoService;
    boost::shared_ptr<WorkGuard> m_imageWork;
    std::unique_ptr<boost::thread> m_imageIoThread;

    // ---- the image dispatch job's own ----
    struct DispatchState {
        uint32_t m_imageDispatchSeen = 0;  // the ring's write count its last pass saw
        uint64_t m_imageSkipRun = 0;       // bytes skipped since the last unit
    } m_dispatch;

    // ---- across threads ----
    // m_tcpLock (re-entrant) guards the held socket: m_tcpImageSocket,
    // m_imageReceiveStarted, m_imageOkNotifying, m_imageNotConnectDeferred,
    // and the state changes of a take-down and of Ok. It is never held with
    // another lock of the owner; the sink is called while it is held (the
    // Not_connect and Closed notifications; Ok is notified after leaving
    // it). Reception takes it only on its error path. Everything else below
    // is an atomic or synchronises itself (the event, the job, the ring's
    // lock-free protocol) and is used without the lock.
    fpd::platform::CCriticalSection m_tcpLock{1024};
    boost::shared_ptr<TcpSocket> m_tcpImageSocket;
    bool m_imageReceiveStarted = false;                  // the held socket's first receive is armed
    bool m_imageOkNotifying = false;                     // an Ok notification runs outside the lock
    const wchar_t* m_imageNotConnectDeferred = nullptr;  // its log line, to follow the Ok
    // Identity of the socket m_tcpImageSocket holds (null: none); stored with
    // it under m_tcpLock, read without the lock by the image I/O thread. A
    // receive holds its socket, so a live socket's address is never reused.
    std::atomic<const TcpSocket*> m_currentImageSocket{nullptr};
    // Set by the connect's completion (I/O thread), waited for by TcpConnect.
    fpd::platform::CAutoResetEvent m_tcpConnectEvent;
    std::atomic<int32_t> m_tcpImageChannelState{Closed};
    std::atomic<uint32_t> m_imageLastRecvTick{0};
    // Notified and woken by the I/O thread, started and stopped by the driver.
    CSimpleJobT<CImageChannel> m_imageDispatchJob;
    // Set on the image I/O thread (the producer, idle then) by a successful
    // connect, performed and cleared by the image dispatch job (the
    // consumer) once it has delivered the complete units the ring holds, so
    // that the ring is never reset under either side's feet and no complete
    // unit of the old connection is lost (TcpConnection.cpp).
    std::atomic<bool> m_imageRingResetPending{false};
    // Set with or after a pending reset (by Start, or by the producer when
    // the drain's bound has passed): the reset drops what is left at once.
    std::atomic<bool> m_imageRingCutOff{false};
    std::atomic<bool> m_imageRingResetQuiet{false};  // set by Start: that reset concerns no reconnect
    // Unit bytes (markers included) handed to the sink so far; written by the
    // image dispatch job only.
    std::atomic<uint64_t> m_imageDeliveredTotal{0};
    // The held socket's connection was lost (its take-down, under m_tcpLock):
    // the delivered total then, for the reset's line about what the break
    // cost. Cleared by the reset that logs it.
    std::atomic<uint64_t> m_imageBreakDelivered{0};
    std::atomic<bool> m_imageBreakMarked{false};
    // Producer: the image I/O thread; consumer: the image dispatch job. Last
    // of the shared members, so that the I/O thread's own follow the ring's
    // producer fields (one thread's writes, one cache line) and the dispatch
    // job's own lie far from them.
    ImageRing m_imageRecvBuffer;

    // ---- the image I/O thread's own (Stop clears them once it has ended);
    // right behind the ring ----
    struct IoThreadState {
        int32_t m_imageRingReadsArmed = 0;              // reads into the ring not yet completed
        std::function<void()> m_deferredImageConnect;   // waits for those reads
        uint32_t m_imageDrainStartTick = 0;             // tick of the connect that asked for the drain
        // Test seams; set only while the I/O thread does not run. A test
        // makes them throw as a log call or an allocation there may: as a
        // receive error is handled, before its lock is taken; and just
        // before a read into the ring is started.
        std::function<void()> m_onReceiveErrorForTest;
        std::function<void()> m_beforeImageReadForTest;
    } m_io;
};

#endif
