// The command channel: the command socket, its I/O service and thread, the
// request/response numbering (S and N), the handshake, the UDP receive queue
// and the command dispatch job that empties it into the sink.
//
// Threads: the command I/O thread (reception, responses, matching of
// acknowledgements, one datagram at a time), the dispatch job (the queue's
// only consumer) and the callers of SendCmd, BroadcastCmd and SendHandshake.
// The members are grouped below by the thread that owns them; the locks and
// their order are described where they are declared.
//
// The owner wires the channel once (Wire) and drives it: ResetSequence and
// Start/SetupCmdConnection in Open, SendHandshake and the state from
// supervision, Stop in Close. The channel knows nothing
// of its owner beyond its Wiring. It is large (the queue lives inside it):
// allocated on its own it is zero-filled by its operator new, as the queue
// expects of its storage.
#ifndef FPDCONN_COMMAND_CMDCHANNEL_H
#define FPDCONN_COMMAND_CMDCHANNEL_H

#include "fpdconn/FpdConnection.h"

#include "command/BuddySeqNo.h"
#include "command/HeartBeatDelivery.h"
#include "command/RespReceivedFlag.h"
#include "command/UdpRecvBufferEx.h"
#include "platform/Platform.h"
#include "support/Channel.h"
#include "support/ChannelWiring.h"
#include "support/HandlerMemory.h"
#include "support/Log.h"
#include "support/SimpleThread.h"
#include "wire/Packets.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// After each transmission a waiting SendCmd spins this long before it parks
// on the acknowledgement's event. Measured by bench_command_roundtrip: on
// loopback the acknowledgement comes 23 us (median) to 35 us (p99) after
// the request leaves, so the spin covers it with room to spare and a round
// trip pays no scheduler wake-up; a detector farther away, whose
// acknowledgement comes later, finds the request parked, and the wake-up's
// few microseconds add little to its longer round trip. A request never
// answered spins five times this: about 0.4 ms of CPU.
constexpr std::chrono::microseconds kAckSpin{80};

class CCmdChannel : public IChannel, public IHeartBeatDelivery {
public:
    using io_context = boost::asio::io_context;
    using WorkGuard = boost::asio::executor_work_guard<io_context::executor_type>;
    using UdpSocket = boost::asio::ip::udp::socket;
    using UdpRecvQueue = CUdpRecvBufferEx<static_cast<unsigned>(fpd::wire::kMaxDatagram), 500, 2>;

    static constexpr uint32_t kUdpRecvSize = static_cast<uint32_t>(fpd::wire::kMaxDatagram);

    // What the channel uses of its owner, beyond what every channel does.
    struct Wiring : fpd::ChannelWiring {
        const int32_t* remotePort = nullptr;                    // the detector's command port
        const std::atomic<int32_t>* heartBeatTimeoutMs = nullptr;  // carried by the handshake
    };

    CCmdChannel();
    CCmdChannel(const CCmdChannel&) = delete;
    CCmdChannel& operator=(const CCmdChannel&) = delete;

    // Zero-filled storage, as inside the connection object.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;

    void Wire(Wiring wiring) { m_wiring = std::move(wiring); }

    // ---- life cycle (CmdChannel.cpp) ----
    // No I/O service, socket or I/O thread: the channel is not in use.
    bool IsIdle() const { return !m_cmdIoService && !m_udpCmdSocket && !m_cmdIoThread; }
    // S and N back to 0, no request waiting (before the channel starts).
    void ResetSequence();
    // Open's start: the I/O service and its work, an empty queue, the
    // dispatch job, the I/O thread.
    void Start() override;
    // The socket bound to localIp:localPort (the wildcard address in
    // broadcast mode), tuned, its first receive armed: 0, or the bind's code.
    // Needs the I/O service first.
    int32_t SetupCmdConnection(const char* localIp, uint16_t localPort);
    // True while the command socket is held and open.
    bool IsOpen();
    // The I/O thread ended, then the dispatch job, then the socket closed and
    // released under m_udpSendLock (the state becomes Closed, notified), then
    // the I/O service discarded with the operations it still held.
    void Stop() noexcept override;
    // The I/O thread or the dispatch job.
    bool IsOwnThread() const override {
        return fpd::IsChannelIoThread(this) || m_cmdDispatchJob.IsWorkerThread();
    }
    const wchar_t* Name() const override { return L"command"; }
    // Ends a handshake's wait at once (Close, after setting the closing flag).
    void EndHandshakeWait() { m_handshakeEvent.Set(); }
    // Ends the wait of a request for its acknowledgement at once (Close,
    // after setting the closing flag): the request gives up.
    void EndRequestWait() { m_respEvent.Set(); }
    // Returns once no caller is inside SendCmd or BroadcastCmd (the owner's
    // destructor, after Close: a closing channel makes them return at once).
    void WaitForRequestsToLeave();

    // ---- state (its transitions are the owner's, except Stop's Closed) ----
    int32_t State() const { return m_udpCmdChannelState.load(); }
    void SetState(int32_t state) { m_udpCmdChannelState.store(state); }
    uint32_t LastRecvTick() const { return m_cmdLastRecvTick.load(); }
    void SetLastRecvTick(uint32_t tick) { m_cmdLastRecvTick.store(tick); }
    void SetMySeqNo(uint32_t s) { m_mySeqNo.store(s); }

    // ---- sending (CmdSend.cpp) ----
    int32_t SendCmd(const unsigned char* payload, int32_t length, bool waitForResponse);
    int32_t BroadcastCmd(const unsigned char* payload, int32_t length);
    // 0 accepted, 2 refused (occupied), 1 unanswered or closing.
    int32_t SendHandshake();
    int32_t SendReleaseNotice();

    // ---- what the heartbeat channel hands on (CmdReceive.cpp) ----
    // Goes into the UDP receive queue; a full queue drops it quietly.
    void DeliverHeartBeat(const unsigned char* data, uint32_t length, const char* sender,
                          uint16_t senderPort) override;

private:
    // The tests' one way in (tests/common/hooks/CCmdChannelTestHook.h).
    friend struct CCmdChannelTestHook;

    // ---- life cycle ----
    // The parts of Start: the I/O service and its work and (runThread) the
    // I/O thread serving it; the dispatch job.
    void StartIo(bool runThread = true);
    void StartDispatch() { m_cmdDispatchJob.Start(); }
    void StartIoThread();
    void RunCmdIoService();

    // ---- sending ----
    // Every send on the command socket; failures are logged at warn.
    int32_t UdpSendTo(const char* ip, uint16_t port, const unsigned char* data, size_t size);
    // The adapter that holds localIp, for sending from a wildcard-bound
    // socket: 0 with both set (both 0 for the wildcard address itself); a
    // bind's failure code when no adapter holds it.
    int32_t FindSendAdapter(const char* localIp, uint16_t localPort, uint32_t* sourceIp, uint32_t* ifIndex);
    // One datagram through interface ifIndex from m_cmdSendSourceIp; under
    // m_udpSendLock.
    size_t SendThroughAdapter(UdpSocket& socket, uint32_t destIp, uint16_t port, const unsigned char* data,
                              size_t size, uint32_t ifIndex, boost::system::error_code& ec);
    // The handler PollIoForAck posts to wake the command I/O thread.
    struct IoWake {
        CCmdChannel* channel;
        using allocator_type = fpd::HandlerAllocator<void>;
        allocator_type get_allocator() const noexcept { return allocator_type(&channel->m_ioWakeMemory); }
        void operator()() const { channel->m_ioWakePending.store(false); }
    };
    void PollIoForAck();
    bool IoPollsForAck() const;

    // ---- reception, on the command I/O thread (CmdReceive.cpp) ----
    void ArmCmdReceive();
    void udp_recv_handler(const boost::system::error_code& error, std::size_t bytes);
    // Sender check, link packets and command packets of one received datagram.
    void HandleDatagram(std::size_t bytes);
    void HandleCmdPacket(const unsigned char* packet, uint32_t length, const char* senderIp,
                         uint16_t senderPort);
    void PushCmdPayload(const unsigned char* payload, uint32_t length, const char* senderIp,
                        uint16_t senderPort);
    void SendResponse();
    // An acknowledgement of s: releases the request that waits for exactly s.
    bool ReleaseWaitingRequest(uint32_t s);

    // ---- dispatch (CommandDispatch.cpp) ----
    // One pass: every queued entry to the sink, in order.
    void CommandDispatch();
    // Dispatch job, before it parks: entries wait and a sink takes them.
    bool CommandDispatchReady() { return m_wiring.Sink() != nullptr && m_udpRecvQueue.Count() != 0; }

    // ---- the owner's side ----
    // The owner's log, for the log macros.
    CLog* Logger() const { return m_wiring.Logger(); }
    uint16_t RemotePort() const {
        return static_cast<uint16_t>(m_wiring.remotePort != nullptr ? *m_wiring.remotePort : 0);
    }

    // ======== members, by the thread that owns them ========

    // ---- set once by the owner (Wire) before the channel starts; then read only ----
    Wiring m_wiring;

    // ---- the owner's thread: Start, SetupCmdConnection, Stop ----
    // Made before the I/O thread starts and discarded after it ended; in
    // between the I/O thread runs the service, and PollIoForAck posts to it
    // under m_udpSendLock while the socket is held.
    std::unique_ptr<io_context> m_cmdIoService;
    boost::shared_ptr<WorkGuard> m_cmdWork;
    std::unique_ptr<boost::thread> m_cmdIoThread;

    // ---- the command I/O thread only ----
    boost::asio::ip::udp::endpoint m_cmdSenderEndpoint;
    unsigned char m_udpRecvBuf[kUdpRecvSize + 1];           // one spare byte detects truncation

    // ---- the dispatch job (the queue's only consumer) ----
    // The receptions only Notify it; the owner starts and stops it.
    CSimpleJobT<CCmdChannel> m_cmdDispatchJob;

    // ---- locks (re-entrant) ----
    // Order: m_cmdRequestLock before m_udpSendLock, never the other way. The
    // command I/O thread takes only m_udpSendLock, for one transmission, so a
    // waiting request never blocks the reception that releases it.
    //
    // One request at a time (SendCmd, BroadcastCmd), held through its whole
    // wait for the acknowledgement.
    fpd::platform::CCriticalSection m_cmdRequestLock{1024};
    // One transmission at a time; guards m_udpCmdSocket (stored by
    // SetupCmdConnection, emptied by Stop, which notifies the sink of the
    // Closed state while holding it) and the adapter pinning below.
    fpd::platform::CCriticalSection m_udpSendLock{1024};

    // ---- under m_udpSendLock ----
    boost::shared_ptr<UdpSocket> m_udpCmdSocket;
    // Broadcast mode: what the command socket sends leaves through this
    // interface with this source address (host order); 0: the routing table
    // decides.
    uint32_t m_cmdSendSourceIp = 0;
    uint32_t m_cmdSendIfIndex = 0;

    // ---- the requesters: callers of SendCmd, BroadcastCmd, SendHandshake ----
    std::atomic<uint32_t> m_mySeqNo{0};      // S: changed under m_cmdRequestLock; read by responses
    // Callers inside SendCmd or BroadcastCmd, counted from before they take
    // m_cmdRequestLock until they no longer touch the channel.
    std::atomic<int32_t> m_requestsInFlight{0};
    // How long a waiting SendCmd spins after each transmission before it
    // parks on the acknowledgement's event (kAckSpin; tests change it while
    // no request runs).
    std::chrono::microseconds m_ackSpin{kAckSpin};
    // Test seam: called by a waiting SendCmd after it found no
    // acknowledgement, just before it sleeps. Set only while no request runs.
    std::function<void()> m_beforeAckWaitForTest;
    // Test seam: called by SendHandshake after it reset the event, just
    // before it sends. Set only while no handshake runs.
    std::function<void()> m_beforeHandshakeSendForTest;

    // ---- across threads, each member atomic (or its own lock) ----
    // Set by the owner and by Stop; read by supervision.
    std::atomic<int32_t> m_udpCmdChannelState{Closed};
    // Stamped by the command I/O thread on every accepted datagram.
    std::atomic<uint32_t> m_cmdLastRecvTick{0};
    // The last request was a broadcast (requesters): the I/O thread then
    // accepts datagrams from any sender.
    std::atomic<bool> m_lastSendBroadcast{false};
    // Request and acknowledgement: set while no request waits; else holds
    // the S it awaits. Cleared by the requester, released by the I/O thread.
    CRespReceivedFlag m_respReceived;
    // Signalled by the command I/O thread after it released the waiting
    // request, so that the request's wait ends at once.
    fpd::platform::CAutoResetEvent m_respEvent;
    // N and whether a request was accepted: changed only by the command I/O
    // thread once it runs (Open resets it before); requesters read it. It
    // also performs the reset that an accepted handshake brings, when it
    // accepts the reply, so the reset is ordered with the requests.
    CBuddySeqNo m_buddySeqNo;
    // Handshake: the reply's result (I/O thread) for SendHandshake, whose
    // wait the event ends; while it waits it asks that the reply it accepts
    // resets N.
    std::atomic<int32_t> m_handshakeResult{0};
    fpd::platform::CAutoResetEvent m_handshakeEvent;
    std::atomic<bool> m_buddySeqResetAsked{false};
    // Until when (steady clock) the command I/O thread polls for an awaited
    // acknowledgement (PollIoForAck, by the requester).
    std::atomic<std::chrono::steady_clock::rep> m_ioPollUntil{0};
    std::atomic<bool> m_ioWakePending{false};  // an IoWake is posted and has not run
    fpd::HandlerMemory m_ioWakeMemory;         // where the posted IoWake lives
    // The UDP receive queue: the command and heartbeat receptions push
    // (under the queue's own lock), the dispatch job consumes (lock-free).
    UdpRecvQueue m_udpRecvQueue;
    // Test seam: called on the command I/O thread with the S that a datagram
    // acknowledges, just before the waiting request is matched. Set only
    // while the command I/O thread does not run.
    std::function<void(uint32_t)> m_onAcknowledgeForTest;
};

#endif
