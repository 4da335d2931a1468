// The tests' one way into a command channel's state and inner calls: the
// sequence numbers, the queue, the handshake's and the acknowledgement's
// state, the socket and service, the dispatch job and the test seams. A test
// that needs another seam adds it here, so that what the tests reach is
// listed in one place.
#ifndef FPDCONN_TESTS_HOOKS_CCMDCHANNELTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CCMDCHANNELTESTHOOK_H

#include "command/CmdChannel.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

struct CCmdChannelTestHook {
    // ---- sequence state ----
    // S, the number of the host's next request.
    static std::atomic<uint32_t>& MySeqNo(CCmdChannel& c) { return c.m_mySeqNo; }
    // N and whether a request of the detector was accepted.
    static CBuddySeqNo& BuddySeqNo(CCmdChannel& c) { return c.m_buddySeqNo; }
    // Set while no request waits; else the S the waiting request awaits.
    static CRespReceivedFlag& RespReceived(CCmdChannel& c) { return c.m_respReceived; }
    // Whether the last request was a broadcast (any sender is accepted).
    static std::atomic<bool>& LastSendBroadcast(CCmdChannel& c) { return c.m_lastSendBroadcast; }

    // ---- handshake ----
    static std::atomic<int32_t>& HandshakeResult(CCmdChannel& c) { return c.m_handshakeResult; }
    static fpd::platform::CAutoResetEvent& HandshakeEvent(CCmdChannel& c) { return c.m_handshakeEvent; }
    // Whether the reply a waiting handshake accepts resets N.
    static std::atomic<bool>& BuddySeqResetAsked(CCmdChannel& c) { return c.m_buddySeqResetAsked; }

    // ---- state and activity ----
    static std::atomic<int32_t>& ChannelState(CCmdChannel& c) { return c.m_udpCmdChannelState; }
    static std::atomic<uint32_t>& LastRecvTick(CCmdChannel& c) { return c.m_cmdLastRecvTick; }

    // ---- queue, socket, service, dispatch job ----
    static CCmdChannel::UdpRecvQueue& RecvQueue(CCmdChannel& c) { return c.m_udpRecvQueue; }
    static boost::shared_ptr<CCmdChannel::UdpSocket>& Socket(CCmdChannel& c) { return c.m_udpCmdSocket; }
    // The I/O service (null while none is made).
    static CCmdChannel::io_context* IoService(CCmdChannel& c) { return c.m_cmdIoService.get(); }
    static CSimpleJobT<CCmdChannel>& DispatchJob(CCmdChannel& c) { return c.m_cmdDispatchJob; }
    // The owner's log the channel writes to.
    static CLog* Logger(CCmdChannel& c) { return c.Logger(); }

    // ---- the parts of Start, and inner calls driven by hand ----
    // The I/O service and its work, and (runThread) the I/O thread.
    static void StartIo(CCmdChannel& c, bool runThread = true) { c.StartIo(runThread); }
    static void StartDispatch(CCmdChannel& c) { c.StartDispatch(); }
    // One dispatch pass on the calling thread.
    static void CommandDispatch(CCmdChannel& c) { c.CommandDispatch(); }
    // The receive handler, called as the service would call it.
    static void RecvHandler(CCmdChannel& c, const boost::system::error_code& error, std::size_t bytes) {
        c.udp_recv_handler(error, bytes);
    }
    static void PushCmdPayload(CCmdChannel& c, const unsigned char* payload, uint32_t length, const char* senderIp,
                               uint16_t senderPort) {
        c.PushCmdPayload(payload, length, senderIp, senderPort);
    }
    static int32_t UdpSendTo(CCmdChannel& c, const char* ip, uint16_t port, const unsigned char* data,
                             std::size_t size) {
        return c.UdpSendTo(ip, port, data, size);
    }

    // ---- timing and seams (set only while nothing they affect runs) ----
    // How long a waiting request spins before it parks.
    static std::chrono::microseconds& AckSpin(CCmdChannel& c) { return c.m_ackSpin; }
    // Called on the I/O thread with the S a datagram acknowledges, just
    // before the waiting request is matched.
    static void SetOnAcknowledge(CCmdChannel& c, std::function<void(uint32_t)> f) {
        c.m_onAcknowledgeForTest = std::move(f);
    }
    // Called by a waiting request that found no acknowledgement, just before
    // it sleeps.
    static void SetBeforeAckWait(CCmdChannel& c, std::function<void()> f) {
        c.m_beforeAckWaitForTest = std::move(f);
    }
    // Called by SendHandshake after it reset its event, just before it sends.
    static void SetBeforeHandshakeSend(CCmdChannel& c, std::function<void()> f) {
        c.m_beforeHandshakeSendForTest = std::move(f);
    }
};

#endif
