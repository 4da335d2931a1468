// Heartbeat channel and the release notice.
//
// The heartbeat socket (local command port plus one) runs on an I/O service
// and thread of its own. Every datagram from the detector's address counts
// as the detector's heartbeat: it refreshes m_lastHeartBeatRecvTick and goes
// into the UDP receive queue like a command payload. The host's heartbeats
// are sent from the supervision thread, without a lock, while a receive is
// pending on the socket.
#include "connection/ConnUdpTcp.h"

#include "command/Packets.h"
#include "command/UdpRecvErrors.h"
#include "platform/SocketTuning.h"
#include "support/IoThread.h"

#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>

#include <cstring>
#include <exception>

int32_t CConnUdpTcp::SetupHeartBeatConnection(const char* localIp, uint16_t localPort) {
    if (!m_heartBeatIoService) return FPD_ERR_GENERAL;
    boost::shared_ptr<UdpSocket> socket;
    const int32_t bound = OpenBoundUdpSocket(*m_heartBeatIoService, localIp, localPort, &socket);
    if (bound != FPD_OK) return bound;

    // No socket options: the system's buffer sizes, no broadcast.
    m_heartBeatSocket = socket;
    ArmHeartBeatReceive();
    return FPD_OK;
}

int32_t CConnUdpTcp::SendHeartBeat(const char* ip, uint16_t port, const unsigned char* packet) {
    const boost::shared_ptr<UdpSocket>& socket = m_heartBeatSocket;
    if (!socket || !socket->is_open() || ip == nullptr || packet == nullptr) return 0;
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(ip, ec);
    if (ec) return 0;
    const size_t sent = socket->send_to(boost::asio::buffer(packet, fpd::wire::kHeartBeatSize),
                                        boost::asio::ip::udp::endpoint(address, port), 0, ec);
    if (ec) return 0;
    return static_cast<int32_t>(sent);
}

void CConnUdpTcp::RunHeartBeatIoService() {
    if (m_heartBeatIoService) {
        fpd::RunIoService(*m_heartBeatIoService, L"heartbeat", [this] { return !m_closing.load(); });
    }
}

void CConnUdpTcp::ArmHeartBeatReceive() {
    const boost::shared_ptr<UdpSocket>& socket = m_heartBeatSocket;
    if (!socket) return;
    // One spare byte: a receive that fills it was truncated.
    socket->async_receive_from(boost::asio::buffer(m_heartBeatRecvBuf, sizeof m_heartBeatRecvBuf),
                               m_heartBeatSenderEndpoint,
                               [this](const boost::system::error_code& error, std::size_t bytes) {
                                   HeartBeat_recv_handler(error, bytes);
                               });
}

void CConnUdpTcp::HeartBeat_recv_handler(const boost::system::error_code& completion, std::size_t bytes) {
    const boost::system::error_code error = fpd::udprecv::Effective(completion, bytes, kUdpRecvSize);
    if (error) {
        LOG_WARN_LIMITED(L"HeartBeat_recv_handler code:%d (%S)", error.value(), error.message().c_str());
        if (fpd::udprecv::IsRearmError(error) && m_heartBeatSocket) ArmHeartBeatReceive();
        return;
    }
    if (!m_heartBeatSocket) return;

    // A datagram whose handling throws is dropped; reception goes on.
    try {
        HandleHeartBeatDatagram(bytes);
    } catch (...) {
        NoteException(L"heartbeat reception: a datagram");
    }
    ArmHeartBeatReceive();
}

void CConnUdpTcp::HandleHeartBeatDatagram(std::size_t bytes) {
    char sender[16] = {0};
    const boost::asio::ip::address from = m_heartBeatSenderEndpoint.address();
    if (from.is_v4()) fpd::wire::FormatIpv4(from.to_v4().to_bytes().data(), sender);
    if (std::strcmp(sender, m_remoteIp) == 0) {
        m_lastHeartBeatRecvTick.store(fpd::platform::TickCount());
        // A full queue drops the heartbeat quietly; it has been stamped.
        if (!m_udpRecvQueue.IsFull() && bytes <= kUdpRecvSize) {
            const uint32_t length = static_cast<uint32_t>(bytes);
            const uint32_t stored =
                m_udpRecvQueue.Push(m_heartBeatRecvBuf, length, sender, m_heartBeatSenderEndpoint.port());
            if (stored != 0) m_cmdDispatchJob.Notify();
            if (stored != length && FPD_LOG_ADMIT(Warn, L"Heartbeat push fail, %d/%d")) {
                LOG_WARN(L"Heartbeat push fail, %d/%d", static_cast<int32_t>(stored), static_cast<int32_t>(length));
                TracePacket(m_heartBeatRecvBuf, static_cast<int32_t>(length), "fpd>:", 2);
            }
        }
    }
}

int32_t CConnUdpTcp::SendReleaseNotice() {
    unsigned char notice[fpd::wire::kLinkPacketSize];
    fpd::wire::BuildReleaseNotice(notice);
    (void)UdpSendTo(m_remoteIp, static_cast<uint16_t>(m_remotePort), notice, sizeof notice);
    return 0;
}
