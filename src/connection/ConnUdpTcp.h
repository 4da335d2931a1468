// CConnUdpTcp: the one implementation of IFpdConnection. It builds and wires
// the channels and the supervisor, keeps the sink and the settings, and
// drives them through Open and Close; each channel owns its sockets, locks,
// state and threads and knows nothing of the connection beyond its wiring.
//
// Threads of an open object besides the caller's: three I/O threads (command,
// heartbeat, image), one per channel, and three jobs (command dispatch,
// image dispatch, supervision).
//
// Locks (all re-entrant): the command channel's m_cmdRequestLock before its
// m_udpSendLock; the image channel's m_tcpLock is never held with another
// lock of the object. The sink is called while m_tcpLock is held (the image
// channel's Not_connect and Closed notifications; Ok is notified after
// leaving it) and while m_udpSendLock is held (the command-state
// notification of Close). Image reception takes m_tcpLock only on its error
// path.
//
// The object is large (the image ring and the command channel's UDP queue
// live inside it) and is allocated zero-filled by its own operator new.
#ifndef FPDCONN_CONNECTION_CONNUDPTCP_H
#define FPDCONN_CONNECTION_CONNUDPTCP_H

#include "fpdconn/FpdConnection.h"

#include "command/CmdChannel.h"
#include "image/ImageChannel.h"
#include "platform/FineTimer.h"
#include "platform/Platform.h"
#include "supervision/HeartBeatChannel.h"
#include "supervision/SupervisedLink.h"
#include "supervision/Supervisor.h"
#include "support/IoThread.h"
#include "support/Log.h"
#include "support/SimpleThread.h"
#include "wire/Packets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CConnUdpTcp : public IFpdConnection, public CLogAble, private ISupervisedLink {
    // The tests' seams into the connection, listed in one place.
    friend struct CConnUdpTcpTestHook;

public:
    using io_context = boost::asio::io_context;
    using UdpSocket = boost::asio::ip::udp::socket;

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
    int32_t GetImageChannelState() override { return m_imageChannel.State(); }
    bool Reserved7() override { return true; }
    void AbortAcquire() override;
    int32_t SendCmd(const unsigned char* payload, int32_t length, bool waitForResponse) override;
    int32_t BroadcastCmd(const unsigned char* payload, int32_t length) override;
    int32_t SendImageSyncMsg(const unsigned char* data, int32_t length) override;
    void Reserved12() override {}
    int32_t SetLogPriority(int32_t priority) override;
    int32_t Reserved14() override { return 0; }

    // True when the calling thread is one of this connection's own threads
    // (Close from there would make the thread join itself).
    bool IsOwnThread();

private:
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
    int32_t ReportBroadcastModeOk(const OpenSettings& settings);
    int32_t ShakeHandsForOpen(const OpenSettings& settings);
    void StartImageChannel();
    int32_t ConnectImageChannelForOpen(const OpenSettings& settings);
    // True when a Close (from a sink call of Open) has run since Open began.
    bool ClosedDuringOpen() const { return m_closing.load(); }

    // ---- Close's steps, in order (Close.cpp); none throws ----
    // Stops the parts in the reverse of their start, the release notice
    // sent just before the command channel stops.
    void StopChannels() noexcept;
    void SendReleaseNoticeIfOk() noexcept;
    void FlushSuppressedLines() noexcept;

    // ---- support ----
    // Writes the summaries of what the rate limits held back (all of them,
    // or only those whose second has passed), then the buffered lines.
    void FlushLogs(bool all);

    // ---- the channels' wiring (ConnUdpTcp.cpp) ----
    void WireCmdChannel();
    void WireHeartBeatChannel();
    void WireImageChannel();
    void WireSupervisor();

    // Logs at warn, from inside a catch block, that `what` ended by the
    // exception being handled and was dropped. Never throws.
    void NoteException(const wchar_t* what) noexcept override;
    // Calls the sink; an exception it throws is noted and goes no further,
    // so that a state notification cannot end the thread that makes it.
    template <class F>
    void CallSink(const wchar_t* what, F&& call) noexcept {
        fpd::CallSink([this](const wchar_t* w) { NoteException(w); }, what, call);
    }

    // ---- the link as the supervisor sees it (ConnUdpTcp.cpp) ----
    Ticks LastReceiveTicks() override;
    void FlushDueLogs() override { FlushLogs(false); }
    bool LogsPending() override;
    int32_t CmdState() override { return m_cmdChannel.State(); }
    void SetCmdState(int32_t state) override { m_cmdChannel.SetState(state); }
    void NotifyCmdState(bool ok) override;
    int32_t Handshake() override { return m_cmdChannel.SendHandshake(); }
    void SendReleaseNotice() override { m_cmdChannel.SendReleaseNotice(); }
    void SendHeartBeat(uint32_t now) override;
    void HeartBeatSeen(uint32_t now) override;
    int32_t ImageState() override { return m_imageChannel.State(); }
    void TakeDownImage() override { m_imageChannel.Break(); }
    bool ReconnectImage(const wchar_t* okLine) override;

    // ======== members, in construction order ========

    // ---- its parts: each owns its sockets, locks, state and threads, and
    // is driven only by Open and Close (the caller's thread) and, for the
    // channels, by the supervisor through this object's ISupervisedLink ----

    // The command channel: its socket, I/O service and thread, numbering,
    // handshake, receive queue and dispatch job.
    CCmdChannel m_cmdChannel;
    // The image channel: its socket, I/O service and thread, ring, reset
    // protocol, m_tcpLock, reception, dispatch and sending.
    CImageChannel m_imageChannel;
    // The heartbeat channel: its socket, I/O service and thread, receive
    // buffer and ticks.
    CHeartBeatChannel m_heartBeatChannel;
    // Supervision: its job and counters.
    CSupervisor m_supervisor;
    // Every part with threads of its own, in the order Open starts them;
    // Close stops them in the reverse order.
    IChannel* const m_channels[4] = {&m_cmdChannel, &m_heartBeatChannel, &m_imageChannel, &m_supervisor};
    // Fine sleeps for the jobs' short pauses, from Open to Close (caller's
    // thread only).
    fpd::platform::CFineTimer m_fineTimer;

    // ---- what crosses threads: atomics, written on the caller's thread and
    // read by the channels' threads and the supervision job ----

    // Set by Close before it stops the jobs: ends long waits of an acting
    // pass and the image receive handler's wait for ring space.
    std::atomic<bool> m_closing{false};
    // The heartbeat time-out: the handshake carries it, the supervisor
    // gives the link up after it.
    std::atomic<int32_t> m_heartBeatTimeoutMs{3000};

    // ---- the settings Open stores: written on the caller's thread by Open
    // before it starts the parts that read them, unchanged until Close has
    // stopped those parts; the parts read them through their wiring ----
    char m_localIp[16];
    char m_remoteIp[16];
    int32_t m_remotePort = fpd::wire::kDefaultCmdPort;
    int32_t m_remoteHeartBeatPort = fpd::wire::kDefaultHeartBeatPort;
    int32_t m_remoteTcpPort = fpd::wire::kImagePort;
    std::wstring m_logDir;
    IFpdConnectionSink* m_pSink = nullptr;
};

#endif
