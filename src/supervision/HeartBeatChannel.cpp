/*
 * Runs a UDP socket on its own I/O service to receive the detector's heartbeats and send the
 * host's. StartIo creates the service that SetupHeartBeatConnection then opens the socket on, so
 * that order is required. From there reception is a loop: a completed receive is checked, handled,
 * and followed by the next one, with a single buffer and sender endpoint reused throughout.
 * Sending bypasses the loop and writes synchronously on the caller's thread.
 */
#include "supervision/HeartBeatChannel.h"

#include "fpdconn/FpdConnection.h"
#include "platform/Platform.h"
#include "support/Channel.h"
#include "support/IoThread.h"
#include "support/UdpEndpoint.h"
#include "support/UdpRecvErrors.h"
#include "wire/Packets.h"

#include <boost/make_shared.hpp>

#include <cstring>

CHeartBeatChannel::CHeartBeatChannel() {
    m_heartBeatSenderEndpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0);
}

void CHeartBeatChannel::StartIo(bool runThread) {
    m_heartBeatIoService.reset(new io_context);
    // Keeps the service running while no receive is pending; without it the I/O thread could run
    // out of work and end before SetupHeartBeatConnection arms the first receive.
    m_heartBeatWork = boost::make_shared<WorkGuard>(m_heartBeatIoService->get_executor());
    if (!runThread) return;
    m_heartBeatIoThread.reset(new boost::thread([this] {
        fpd::MarkChannelIoThread(this);
        if (m_wiring.onIoThreadStart) m_wiring.onIoThreadStart();
        RunHeartBeatIoService();
    }));
}

int32_t CHeartBeatChannel::SetupHeartBeatConnection(const char* localIp, uint16_t localPort) {
    if (!m_heartBeatIoService || !m_wiring.openBoundSocket) return FPD_ERR_GENERAL;
    boost::shared_ptr<UdpSocket> socket;
    const int32_t bound = m_wiring.openBoundSocket(*m_heartBeatIoService, localIp, localPort, &socket);
    if (bound != FPD_OK) return bound;

    // No socket options: the system's buffer sizes, no broadcast.
    m_heartBeatSocket = socket;
    // Must follow the assignment above, because arming reads m_heartBeatSocket and does nothing
    // when it is empty.
    ArmHeartBeatReceive();
    return FPD_OK;
}

int32_t CHeartBeatChannel::SendHeartBeat(const char* ip, uint16_t port, const unsigned char* packet) {
    const boost::shared_ptr<UdpSocket>& socket = m_heartBeatSocket;
    if (!socket || !socket->is_open() || packet == nullptr) return 0;
    boost::asio::ip::udp::endpoint destination;
    if (!fpd::MakeUdpEndpoint(ip, port, &destination)) return 0;
    boost::system::error_code ec;
    const size_t sent =
        socket->send_to(boost::asio::buffer(packet, fpd::wire::kHeartBeatSize), destination, 0, ec);
    if (ec) return 0;
    return static_cast<int32_t>(sent);
}

void CHeartBeatChannel::Stop() noexcept {
    fpd::Quietly([&] {
        m_heartBeatWork.reset();
        // A receive is normally still pending, so releasing the work guard alone would not end the
        // loop; stop() does, and the join can then finish.
        if (m_heartBeatIoService) m_heartBeatIoService->stop();
        fpd::JoinIoThread(m_heartBeatIoThread);
    });
    fpd::Quietly([&] { fpd::CloseUdpSocket(m_heartBeatSocket); });
    fpd::Quietly([&] { m_heartBeatIoService.reset(); });
}

void CHeartBeatChannel::RunHeartBeatIoService() {
    if (!m_heartBeatIoService) return;
    fpd::RunIoService(*m_heartBeatIoService, Name(),
                      [this] { return m_wiring.closing == nullptr || !m_wiring.closing->load(); });
}

void CHeartBeatChannel::ArmHeartBeatReceive() {
    const boost::shared_ptr<UdpSocket>& socket = m_heartBeatSocket;
    if (!socket) return;
    // One spare byte: a receive that fills it was truncated.
    socket->async_receive_from(boost::asio::buffer(m_heartBeatRecvBuf, sizeof m_heartBeatRecvBuf),
                               m_heartBeatSenderEndpoint,
                               [this](const boost::system::error_code& error, std::size_t bytes) {
                                   HeartBeat_recv_handler(error, bytes);
                               });
}

void CHeartBeatChannel::HeartBeat_recv_handler(const boost::system::error_code& completion, std::size_t bytes) {
    const boost::system::error_code error = fpd::udprecv::Effective(completion, bytes, kUdpRecvSize);
    if (error) {
        LOG_WARN_LIMITED(L"HeartBeat_recv_handler code:%d (%S)", error.value(), error.message().c_str());
        // After an error outside the re-arm set no receive is pending, so reception stays ended
        // even though the thread and socket remain.
        if (fpd::udprecv::IsRearmError(error) && m_heartBeatSocket) ArmHeartBeatReceive();
        return;
    }
    if (!m_heartBeatSocket) return;

    // A datagram whose handling throws is dropped; reception goes on.
    try {
        HandleHeartBeatDatagram(bytes);
    } catch (...) {
        if (m_wiring.noteException) m_wiring.noteException(L"heartbeat reception: a datagram");
    }
    // Armed only after handling, since the next receive overwrites the buffer and sender endpoint
    // that handling reads.
    ArmHeartBeatReceive();
}

void CHeartBeatChannel::HandleHeartBeatDatagram(std::size_t bytes) {
    char sender[16];
    fpd::RenderUdpSender(m_heartBeatSenderEndpoint, sender);
    // Only the address is compared, so a datagram from any port of the detector counts.
    if (m_wiring.remoteIp == nullptr || std::strcmp(sender, m_wiring.remoteIp) != 0) return;
    // Stamped before delivery, so an empty datagram, or one whose delivery throws, still renews
    // the heartbeat age.
    m_lastHeartBeatRecvTick.store(fpd::platform::TickCount());
    if (bytes <= kUdpRecvSize && m_wiring.deliver != nullptr) {
        m_wiring.deliver->DeliverHeartBeat(m_heartBeatRecvBuf, static_cast<uint32_t>(bytes), sender, m_heartBeatSenderEndpoint.port());
    }
}
