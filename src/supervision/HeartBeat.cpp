// The connection's side of the heartbeat channel (CHeartBeatChannel): what it
// delivers goes into the UDP receive queue; and the release notice.
#include "connection/ConnUdpTcp.h"

#include "wire/Packets.h"

void CConnUdpTcp::DeliverHeartBeat(const unsigned char* data, uint32_t length, const char* sender,
                                   uint16_t senderPort) {
    // A full queue drops the heartbeat quietly; it has been stamped.
    if (m_udpRecvQueue.IsFull()) return;
    const uint32_t stored = m_udpRecvQueue.Push(data, length, sender, senderPort);
    if (stored != 0) m_cmdDispatchJob.Notify();
    if (stored != length && FPD_LOG_ADMIT(Warn, L"Heartbeat push fail, %d/%d")) {
        LOG_WARN(L"Heartbeat push fail, %d/%d", static_cast<int32_t>(stored), static_cast<int32_t>(length));
        TracePacket(data, static_cast<int32_t>(length), "fpd>:", 2);
    }
}

int32_t CConnUdpTcp::SendReleaseNotice() {
    unsigned char notice[fpd::wire::kLinkPacketSize];
    fpd::wire::BuildReleaseNotice(notice);
    (void)UdpSendTo(m_remoteIp, static_cast<uint16_t>(m_remotePort), notice, sizeof notice);
    return 0;
}
