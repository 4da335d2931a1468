// Command reception and matching. Everything here runs on the command I/O
// thread, one datagram at a time: exactly one receive is pending from the
// first arming until reception ends, and each datagram, its response and its
// queue push are done before the next receive is armed. Also the queue push
// of what the heartbeat channel hands on (on its I/O thread).
#include "command/CmdChannel.h"

#include "support/UdpRecvErrors.h"
#include "support/UdpEndpoint.h"
#include "wire/Packets.h"

#include <cstring>

namespace {

using fpd::wire::kBroadcastAddress;

}  // namespace

void CCmdChannel::ArmCmdReceive() {
    const boost::shared_ptr<UdpSocket>& socket = m_udpCmdSocket;
    if (!socket) return;
    // The buffer has one byte more than the largest datagram: a receive that
    // fills it was truncated.
    socket->async_receive_from(
        boost::asio::buffer(m_udpRecvBuf, sizeof m_udpRecvBuf), m_cmdSenderEndpoint,
        [this](const boost::system::error_code& error, std::size_t bytes) { udp_recv_handler(error, bytes); });
}

void CCmdChannel::udp_recv_handler(const boost::system::error_code& completion, std::size_t bytes) {
    const boost::system::error_code error = fpd::udprecv::Effective(completion, bytes, kUdpRecvSize);
    if (error) {
        LOG_WARN_LIMITED(L"udp_recv_handler code:%d (%S)", error.value(), error.message().c_str());
        if (fpd::udprecv::IsRearmError(error) && m_udpCmdSocket) ArmCmdReceive();
        return;
    }
    if (!m_udpCmdSocket) return;
    // A datagram whose handling throws is dropped; reception goes on.
    try {
        HandleDatagram(bytes);
    } catch (...) {
        m_wiring.NoteException(L"command reception: a datagram");
    }
    ArmCmdReceive();
}

void CCmdChannel::HandleDatagram(std::size_t bytes) {
    namespace wire = fpd::wire;
    char sender[16];
    fpd::RenderUdpSender(m_cmdSenderEndpoint, sender);
    const char* remoteIp = m_wiring.RemoteIp();
    const bool accepted = std::strcmp(sender, remoteIp) == 0 ||
                          std::strcmp(remoteIp, kBroadcastAddress) == 0 || m_lastSendBroadcast.load();
    if (accepted) {
        m_cmdLastRecvTick.store(fpd::platform::TickCount());
        wire::LinkPacket link;
        if (wire::ReadLinkPacket(m_udpRecvBuf, bytes, &link)) {
            if (link.byOperation == wire::kLinkOpHandshake) {
                // An accepted handshake renumbers the detector's requests:
                // N is reset here, before any request that follows the reply
                // is handled, and only while a handshake waits (by every
                // accepting reply then: which one ends the wait is not known).
                if (link.byStatus == 0 && m_buddySeqResetAsked.load()) m_buddySeqNo.Reset();
                m_handshakeResult.store(link.byStatus != 0 ? 2 : 0);
                m_handshakeEvent.Set();
            }
        } else {
            m_wiring.TracePacket(m_udpRecvBuf, static_cast<int32_t>(bytes), "fpd>:", 0);
            HandleCmdPacket(m_udpRecvBuf, static_cast<uint32_t>(bytes), sender, m_cmdSenderEndpoint.port());
        }
    }
}

void CCmdChannel::HandleCmdPacket(const unsigned char* packet, uint32_t length, const char* senderIp,
                                  uint16_t senderPort) {
    namespace wire = fpd::wire;
    // A datagram with the command magic but shorter than the header is
    // dropped unread: its missing header bytes would be stale buffer bytes.
    if (wire::ClassifyDatagram(packet, length) != wire::DatagramKind::Command) return;
    wire::CmdHeader header;
    wire::ReadCmdHeader(packet, length, &header);

    if (header.byPacketType == wire::kTypeResponse) {
        (void)ReleaseWaitingRequest(header.uBuddySeqNo);
        return;
    }
    if (header.byPacketType != wire::kTypeRequest) {
        FPD_RECORD_LIMITED(L"Something is wrong! Neither Requst nor Response!");
        return;
    }

    // Only this thread changes the sequence state: its two parts read apart.
    const uint32_t n = m_buddySeqNo.load();
    uint32_t newN = n;
    switch (wire::FilterRequestSeq(header.uMySeqNo, n, m_buddySeqNo.Accepted(), &newN)) {
        case wire::SeqVerdict::Late:
            FPD_RECORD_LIMITED(L"This packet comes too late! Req.uMySeqNo=%u, BuddySeqNo=%u", header.uMySeqNo, n - 1);
            return;
        case wire::SeqVerdict::Repeat:
            if (header.byNeedResp == 1) SendResponse();
            return;
        case wire::SeqVerdict::Accept:
            break;
    }
    m_buddySeqNo.SetAccepted(newN);
    // An accepted request acknowledges the host's pending request as a
    // response does.
    if (ReleaseWaitingRequest(header.uBuddySeqNo)) fpd::platform::YieldThread();
    if (header.byNeedResp == 1) SendResponse();
    PushCmdPayload(packet + wire::kCmdHeaderSize, length - static_cast<uint32_t>(wire::kCmdHeaderSize), senderIp,
                   senderPort);
}

bool CCmdChannel::ReleaseWaitingRequest(uint32_t s) {
    if (m_onAcknowledgeForTest) m_onAcknowledgeForTest(s);
    // Matching and release are one step: the flag is set only while the
    // request that waits for s still waits (see RespReceivedFlag.h).
    if (!m_respReceived.SetIfAwaiting(s)) return false;
    m_respEvent.Set();  // after the flag: the request's look then finds it set
    return true;
}

void CCmdChannel::PushCmdPayload(const unsigned char* payload, uint32_t length, const char* senderIp,
                                 uint16_t senderPort) {
    if (length > kUdpRecvSize || m_udpRecvQueue.IsFull()) {
        if (FPD_LOG_ADMIT(Warn, L"udp recv buff is full or packet size too big, %d")) {
            LOG_WARN(L"udp recv buff is full or packet size too big, %d", static_cast<int32_t>(length));
            m_wiring.TracePacket(payload, static_cast<int32_t>(length), "fpd>:", 2);
        }
        return;
    }
    const uint32_t stored = m_udpRecvQueue.Push(payload, length, senderIp, senderPort);
    if (stored != 0) m_cmdDispatchJob.Notify();
    if (stored != length && FPD_LOG_ADMIT(Warn, L"cmd push fail, %d/%d")) {
        LOG_WARN(L"cmd push fail, %d/%d", static_cast<int32_t>(stored), static_cast<int32_t>(length));
        m_wiring.TracePacket(payload, static_cast<int32_t>(length), "fpd>:", 2);
    }
}

void CCmdChannel::SendResponse() {
    // Always to the configured detector address and command port, whatever
    // the request came from (in broadcast mode it is broadcast).
    unsigned char response[fpd::wire::kCmdHeaderSize];
    fpd::wire::BuildResponse(response, m_mySeqNo.load(), m_buddySeqNo.load());
    (void)UdpSendTo(m_wiring.RemoteIp(), RemotePort(), response, sizeof response);
    m_wiring.TracePacket(response, static_cast<int32_t>(sizeof response), ">fpd:", 0);
}

void CCmdChannel::DeliverHeartBeat(const unsigned char* data, uint32_t length, const char* sender,
                                   uint16_t senderPort) {
    // A full queue drops the heartbeat quietly; it has been stamped.
    if (m_udpRecvQueue.IsFull()) return;
    const uint32_t stored = m_udpRecvQueue.Push(data, length, sender, senderPort);
    if (stored != 0) m_cmdDispatchJob.Notify();
    if (stored != length && FPD_LOG_ADMIT(Warn, L"Heartbeat push fail, %d/%d")) {
        LOG_WARN(L"Heartbeat push fail, %d/%d", static_cast<int32_t>(stored), static_cast<int32_t>(length));
        m_wiring.TracePacket(data, static_cast<int32_t>(length), "fpd>:", 2);
    }
}
