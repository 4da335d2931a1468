// CConnUdpTcp: the one implementation of IFpdConnection.
//
// Threads of an open object besides the caller's: three I/O threads (command,
// heartbeat, image), each running its channel's io_context, and three jobs
// (command dispatch, image dispatch, supervision). The command channel
// (CCmdChannel) and the heartbeat channel (CHeartBeatChannel) are objects of
// their own, built and wired here.
//
// Locks (all re-entrant): the command channel's m_cmdRequestLock before its
// m_udpSendLock; m_tcpLock is never held with another lock of the object.
// The sink is called while m_tcpLock is held (the image channel's
// Not_connect and Closed notifications; Ok is notified after leaving it) and
// while m_udpSendLock is held (the command-state notification of Close).
// Image reception takes m_tcpLock only on its error path.
//
// The object is large (the image ring and the command channel's UDP queue
// live inside it) and is allocated zero-filled by its own operator new.
#ifndef FPDCONN_CONNECTION_CONNUDPTCP_H
#define FPDCONN_CONNECTION_CONNUDPTCP_H

#include "fpdconn/FpdConnection.h"

#include "command/CmdChannel.h"
#include "image/RecvBuffer.h"
#include "platform/FineTimer.h"
#include "platform/Platform.h"
#include "supervision/HeartBeatChannel.h"
#include "support/Log.h"
#include "support/SimpleThread.h"
#include "wire/Packets.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CConnUdpTcp : public IFpdConnection, public CLogAble {
public:
    using io_context = boost::asio::io_context;
    using WorkGuard = boost::asio::executor_work_guard<io_context::executor_type>;
    using UdpSocket = boost::asio::ip::udp::socket;
    using TcpSocket = boost::asio::ip::tcp::socket;
    using ImageRing = CRecvBuffer<32896, 1500>;

    // Largest single read of the image socket into the ring.
    static constexpr uint32_t kImageReadMaxBytes = 1u << 20;
    // Longest park of a dispatch job that no producer wakes.
    static constexpr uint32_t kDispatchMaxWaitMs = 1000;
    // Pause of a dispatch job between two passes while work streams in.
    static constexpr uint32_t kDispatchBusyPauseMs = 1;

    CConnUdpTcp();
    ~CConnUdpTcp() override;
    CConnUdpTcp(const CConnUdpTcp&) = delete;
    CConnUdpTcp& operator=(const CConnUdpTcp&) = delete;

    // Zero-filled storage that the kernel hands out lazily, so that a new
    // object does not touch its ~49 MB.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;

    // ---- IFpdConnection, in interface order ----
    int32_t Open(const FpdAttrList* attrs, IFpdConnectionSink* sink) override;
    bool IsOpen() override;
    void Close() override;
    bool Reserved4() override { return true; }
    bool Reserved5() override { return false; }
    int32_t GetImageChannelState() override { return m_tcpImageChannelState.load(); }
    bool Reserved7() override { return true; }
    void AbortAcquire() override;
    int32_t SendCmd(const unsigned char* payload, int32_t length, bool waitForResponse) override;
    int32_t BroadcastCmd(const unsigned char* payload, int32_t length) override;
    int32_t SendImageSyncMsg(const unsigned char* data, int32_t length) override;
    void Reserved12() override {}
    int32_t SetLogPriority(int32_t priority) override;
    int32_t Reserved14() override { return 0; }

    // ---- Open's steps, in order (Open.cpp) ----
    // What Open reads from the attribute list and derives from it.
    struct OpenSettings {
        int32_t logPriority = 0;
        int32_t localPort = 0;
        bool addressTooLong = false;
        uint16_t cmdPort = 0;
        uint16_t heartBeatPort = 0;
        bool broadcast = false;
        std::wstring localText;   // the addresses as the log lines write them
        std::wstring remoteText;
    };
    void ResetForOpen(IFpdConnectionSink* sink);
    void ReadAttributes(const FpdAttrList* attrs, OpenSettings* settings);
    void CreateLoggerOnce(const OpenSettings& settings);
    int32_t CheckAddressesAndPorts(OpenSettings* settings);
    int32_t StartCmdChannel(const OpenSettings& settings);
    int32_t StartHeartBeatChannel(const OpenSettings& settings);
    void ReportBroadcastModeOk(const OpenSettings& settings);
    int32_t ShakeHandsForOpen(const OpenSettings& settings);
    void StartImageChannel();
    int32_t ConnectImageChannelForOpen(const OpenSettings& settings);
    // An I/O thread of this connection (marked as such) running run.
    std::unique_ptr<boost::thread> StartIoThread(void (CConnUdpTcp::*run)());

    // ---- Close's steps, in order (Close.cpp); none throws ----
    void StopSupervision() noexcept;
    void StopImageChannel() noexcept;
    void StopHeartBeatChannel() noexcept;
    void SendReleaseNoticeIfOk() noexcept;
    void StopCmdChannel() noexcept;
    void DiscardIoServices() noexcept;
    void FlushSuppressedLines() noexcept;

    // ---- support ----
    // Writes the summaries of what the rate limits held back (all of them,
    // or only those whose second has passed), then the buffered lines.
    void FlushLogs(bool all);
    // One log line: tag, then up to 50 bytes as "%02X ". Level 0 debug,
    // 1 info, anything else warn (fpd::TracePacket to this object's log).
    void TracePacket(const unsigned char* data, int32_t length, const char* tag, int32_t level) {
        fpd::TracePacket(Logger(), data, length, tag, level);
    }

    // ---- the channels' wiring (ConnUdpTcp.cpp) ----
    void WireCmdChannel();
    void WireHeartBeatChannel();

    // ---- image channel ----
    bool TcpConnect(const char* localIp);
    // TcpConnect's steps, in order (TcpConnection.cpp).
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
    bool TcpReconnect();
    void RunImageIoService();
    // Image I/O thread, under m_tcpLock: the connect itself, started once no
    // read into the ring is pending (see TcpConnection.cpp).
    void ConnectOnImageIoThread(const boost::shared_ptr<TcpSocket>& socket,
                                const boost::asio::ip::tcp::endpoint& remote);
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
    // left, the unit at the read position waits for more, or the connection
    // closes (the fuzz target calls it directly).
    void ImageDispatch();
    // Dispatch job, before it parks: a reset waits, or bytes arrived since
    // the last pass ended (it ends when what is there is no complete unit).
    bool ImageDispatchReady() {
        return m_imageRingResetPending.load(std::memory_order_acquire) ||
               (m_pSink != nullptr && m_imageRecvBuffer.WriteCount() != m_imageDispatchSeen);
    }
    int32_t TcpWrite(const unsigned char* data, uint32_t length);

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
    // Caller holds m_tcpLock, the image channel was Ok and is now
    // Not_connect: logs logLine and notifies the sink, or, while an Ok
    // notification is being made outside the lock, leaves both to follow it.
    void NotifyImageNotConnect(const wchar_t* logLine);
    // The end of an Ok notification: delivers a Not_connect that a take-down
    // left meanwhile, under m_tcpLock as every take-down notification.
    void EndImageOkNotification() noexcept;
    // Consumer side: empties the ring, ending a run of skipped bytes first.
    void ResetImageRing();
    // Writes the line of the run of skipped bytes, if one is open.
    void EndImageSkipRun();

    // ---- supervision ----
    // One pass, as its named steps in order (Supervision.cpp).
    void SupervisionPass();
    bool PaceSupervision();
    void DetectLinkBreak();
    void BreakImageChannel();
    void CheckLastingImageBreak();
    void SendHostHeartBeat();
    void RepairChannels();
    // Sleeps up to ms, ending early when the connection is closing.
    // Returns false when it ended early.
    bool SleepUnlessClosing(uint32_t ms);
    // After a successful connect: the image channel becomes Ok (logged with
    // logLine, notified) only while the new socket is still held. False when
    // the connection was already lost again.
    bool SetImageChannelOkIfConnected(const std::wstring& logLine);

    // Logs at warn, from inside a catch block, that `what` ended by the
    // exception being handled and was dropped. Never throws.
    void NoteException(const wchar_t* what) noexcept;
    // Calls the sink; an exception it throws is noted and goes no further,
    // so that a state notification cannot end the thread that makes it.
    template <class F>
    void CallSink(const wchar_t* what, F&& call) noexcept {
        try {
            call();
        } catch (...) {
            NoteException(what);
        }
    }
    // The supervision job's body: one pass; a pass that throws is noted and
    // the job goes on with the next one.
    void RunSupervisionPass();

    // True when the calling thread is one of this connection's own threads
    // (Close from there would make the thread join itself).
    bool IsOwnThread();
    // Called first thing on each I/O thread of this connection.
    void MarkIoThread();
    // The body of every I/O thread of this connection (Run*IoService): io
    // under the one policy of support/IoThread, for as long as the
    // connection is not closing.
    void ServeIoService(io_context* io, const wchar_t* name);

    // ======== members, in construction order ========

    // -- command channel: its socket, I/O service and thread, numbering,
    // handshake, receive queue and dispatch job (wired in the constructor) --
    CCmdChannel m_cmdChannel;

    // -- image channel --
    io_context m_imageIoService;
    boost::shared_ptr<WorkGuard> m_imageWork;
    boost::shared_ptr<TcpSocket> m_tcpImageSocket;          // stored/emptied under m_tcpLock
    std::unique_ptr<boost::thread> m_imageIoThread;
    std::atomic<uint32_t> m_imageLastRecvTick{0};
    std::atomic<int32_t> m_tcpImageChannelState{Closed};
    ImageRing m_imageRecvBuffer;
    int32_t m_imageRingReadsArmed = 0;      // image I/O thread only: reads into the ring not yet completed
    std::function<void()> m_deferredImageConnect;  // image I/O thread only: waits for those reads
    CSimpleJobT<CConnUdpTcp> m_imageDispatchJob;
    fpd::platform::CCriticalSection m_tcpLock{1024};
    fpd::platform::CAutoResetEvent m_tcpConnectEvent;
    // Set on the image I/O thread (the producer, idle then) by a connect,
    // performed and cleared by the image dispatch job (the consumer), so that
    // the ring is never reset under either side's feet (TcpConnection.cpp).
    std::atomic<bool> m_imageRingResetPending{false};
    // Identity of the socket m_tcpImageSocket holds (null: none); stored with
    // it under m_tcpLock, read without the lock by the image I/O thread. A
    // receive holds its socket, so a live socket's address is never reused.
    std::atomic<const TcpSocket*> m_currentImageSocket{nullptr};
    bool m_imageReceiveStarted = false;     // m_tcpLock: the held socket's first receive is armed
    bool m_imageOkNotifying = false;        // m_tcpLock: an Ok notification runs outside the lock
    const wchar_t* m_imageNotConnectDeferred = nullptr;  // m_tcpLock: its log line, to follow the Ok
    uint32_t m_imageDispatchSeen = 0;       // image dispatch job only: ring's write count its last pass saw
    uint64_t m_imageSkipRun = 0;            // image dispatch job only: bytes skipped since the last unit

    // -- heartbeat channel: its socket, I/O service and thread, receive
    // buffer and ticks (wired in the constructor) --
    CHeartBeatChannel m_heartBeatChannel;

    // -- supervision --
    CSimpleJobT<CConnUdpTcp> m_supervisionJob;
    int32_t m_linkFailCount = 0;     // supervision thread only
    int32_t m_supervisionRound = 0;  // supervision thread only
    int32_t m_tcpBreakCount = 0;     // supervision thread only
    uint32_t m_tcpBreakTick = 0;     // supervision thread only
    // Set by Close before it stops the jobs: ends long waits of an acting
    // pass and the image receive handler's wait for ring space.
    std::atomic<bool> m_closing{false};
    // Fine sleeps for the jobs' short pauses, from Open to Close.
    fpd::platform::CFineTimer m_fineTimer;

    // -- settings --
    char m_localIp[16];
    char m_remoteIp[16];
    int32_t m_remotePort = fpd::wire::kDefaultCmdPort;
    int32_t m_remoteHeartBeatPort = fpd::wire::kDefaultHeartBeatPort;
    int32_t m_remoteTcpPort = fpd::wire::kImagePort;
    std::atomic<int32_t> m_heartBeatTimeoutMs{3000};
    std::wstring m_logDir;
    IFpdConnectionSink* m_pSink = nullptr;
};

#endif
