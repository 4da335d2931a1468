// Command socket and sending: the socket set-up, the one send primitive,
// requests with and without waiting for the acknowledgement, broadcasts and
// the handshake.
//
// Locks: m_cmdRequestLock (one request at a time, held through the whole
// wait) is taken before m_udpSendLock (one transmission at a time). The
// command I/O thread takes only m_udpSendLock, for one transmission, so a
// waiting request never blocks the reception that releases it.
#include "connection/ConnUdpTcp.h"

#include "command/Packets.h"
#include "platform/SocketTuning.h"

#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>

#include <cstring>
#include <exception>

namespace {

const char kBroadcastAddress[] = "255.255.255.255";

// A request that waits is given up after this many transmissions.
constexpr int kMaxTransmissions = 5;
// Silence after a transmission before the request is sent again.
constexpr uint32_t kResendAfterMs = 50;
constexpr uint32_t kHandshakeWaitMs = 600;
constexpr int kCmdSocketBufferBytes = 102400;

}  // namespace

int32_t CConnUdpTcp::OpenBoundUdpSocket(io_context& io, const char* localIp, uint16_t localPort,
                                        boost::shared_ptr<UdpSocket>* out) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const ip::address address = ip::make_address(localIp != nullptr ? localIp : "", ec);
    if (ec) return FPD_ERR_GENERAL;
    const ip::udp::endpoint local(address, localPort);

    boost::shared_ptr<UdpSocket> socket = boost::make_shared<UdpSocket>(io);
    socket->open(ip::udp::v4(), ec);
    if (ec) return FPD_ERR_GENERAL;
    fpd::platform::SetCloseOnExec(static_cast<fpd::platform::NativeSocket>(socket->native_handle()));

    socket->bind(local, ec);
    if (ec) {
        // The address, the port and the system's text follow the given texts.
        const std::wstring detail = FormatWide(L"(%S:%u: %S)", localIp != nullptr ? localIp : "",
                                               static_cast<unsigned>(localPort), ec.message().c_str());
        int32_t result = FPD_ERR_GENERAL;
        if (ec == boost::asio::error::address_in_use) {
            FPD_RECORD(L"UDP port is in use, errcode = %d %s", ec.value(), detail.c_str());
            result = FPD_ERR_PORT_IN_USE;
        } else if (ec == boost::system::errc::address_not_available) {
            FPD_RECORD(L"IP address Not available, errcode = %d %s", ec.value(), detail.c_str());
        }
        boost::system::error_code ignored;
        socket->close(ignored);
        LOG_WARN(L"Bind failed! Please check UDP port and IP address! %s", detail.c_str());
        return result;
    }
    *out = socket;
    return FPD_OK;
}

int32_t CConnUdpTcp::SetupCmdConnection(const char* localIp, uint16_t localPort) {
    if (!m_cmdIoService) return FPD_ERR_GENERAL;
    boost::shared_ptr<UdpSocket> socket;
    const int32_t bound = OpenBoundUdpSocket(*m_cmdIoService, localIp, localPort, &socket);
    if (bound != FPD_OK) return bound;

    // Stored, tuned and armed under the send lock: a sender never sees the
    // socket before its first receive has put it into non-blocking mode.
    fpd::platform::CsLock lock(m_udpSendLock);
    m_udpCmdSocket = socket;
    try {
        socket->set_option(boost::asio::socket_base::broadcast(true));
        socket->set_option(boost::asio::socket_base::receive_buffer_size(kCmdSocketBufferBytes));
        socket->set_option(boost::asio::socket_base::send_buffer_size(kCmdSocketBufferBytes));
    } catch (const std::exception&) {
        return FPD_ERR_GENERAL;  // the socket stays stored; Close releases it
    }
    ArmCmdReceive();
    return FPD_OK;
}

int32_t CConnUdpTcp::UdpSendTo(const char* ip, uint16_t port, const unsigned char* data, size_t size) {
    fpd::platform::CsLock lock(m_udpSendLock);
    const boost::shared_ptr<UdpSocket>& socket = m_udpCmdSocket;
    if (!socket || !socket->is_open() || ip == nullptr || data == nullptr) return 0;
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(ip, ec);
    if (ec) return 0;
    const size_t sent = socket->send_to(boost::asio::buffer(data, size),
                                        boost::asio::ip::udp::endpoint(address, port), 0, ec);
    if (ec) return 0;
    return static_cast<int32_t>(sent);
}

namespace {

// S advances by one after a request that was not acknowledged, unless the
// host is unnumbered (S = 0). Called under m_cmdRequestLock.
void AdvanceIfNumbered(std::atomic<uint32_t>& s) {
    const uint32_t v = s.load();
    if (v != 0) s.store(v + 1);
}

}  // namespace

int32_t CConnUdpTcp::SendCmd(const unsigned char* payload, int32_t length, bool waitForResponse) {
    namespace wire = fpd::wire;
    if (payload == nullptr || length < static_cast<int32_t>(wire::kMinRequestPayload) ||
        length > static_cast<int32_t>(wire::kMaxPayload)) {
        return 0;
    }
    fpd::platform::CsLock requestLock(m_cmdRequestLock);
    m_lastSendBroadcast.store(false);

    unsigned char packet[wire::kMaxDatagram];
    wire::WriteRequestHeader(packet, waitForResponse, m_mySeqNo.load(), m_buddySeqNo.load());
    std::memcpy(packet + wire::kCmdHeaderSize, payload, static_cast<size_t>(length));
    const int32_t size = length + static_cast<int32_t>(wire::kCmdHeaderSize);
    const uint16_t port = static_cast<uint16_t>(m_remotePort);

    if (!waitForResponse) {
        m_respReceived.store(true);
        const int32_t sent = UdpSendTo(m_remoteIp, port, packet, static_cast<size_t>(size));
        AdvanceIfNumbered(m_mySeqNo);
        if (sent != size) return 0;
        TracePacket(packet, size, ">fpd:", 1);
        return length;
    }

    m_respReceived.store(false);
    if (UdpSendTo(m_remoteIp, port, packet, static_cast<size_t>(size)) != size) {
        AdvanceIfNumbered(m_mySeqNo);
        m_respReceived.store(true);
        return 0;
    }
    TracePacket(packet, size, ">fpd:", 1);
    int transmissions = 1;
    uint32_t start = fpd::platform::TickCount();
    for (;;) {
        // Read afresh at every poll: the command I/O thread sets it.
        if (m_respReceived.load()) {
            m_mySeqNo.fetch_add(1);  // an acknowledged request numbers an unnumbered host
            m_respReceived.store(true);
            return length;
        }
        if (fpd::platform::TickCount() - start <= kResendAfterMs) {
            fpd::platform::YieldThread();
            continue;
        }
        if (++transmissions > kMaxTransmissions) {
            AdvanceIfNumbered(m_mySeqNo);
            m_respReceived.store(true);
            // The command code is byte 9; a shorter payload has none.
            LOG_WARN(L"Did not receive resp after resend, cmd=0x%02X",
                     length > 9 ? static_cast<unsigned>(payload[9]) : 0u);
            return length;
        }
        if (UdpSendTo(m_remoteIp, port, packet, static_cast<size_t>(size)) != size) {
            AdvanceIfNumbered(m_mySeqNo);
            m_respReceived.store(true);
            return length;
        }
        TracePacket(packet, size, ">fpd:", 0);
        start = fpd::platform::TickCount();
        fpd::platform::YieldThread();
    }
}

int32_t CConnUdpTcp::BroadcastCmd(const unsigned char* payload, int32_t length) {
    namespace wire = fpd::wire;
    if (payload == nullptr || length < static_cast<int32_t>(wire::kMinRequestPayload) ||
        length > static_cast<int32_t>(wire::kMaxPayload)) {
        return 0;
    }
    fpd::platform::CsLock requestLock(m_cmdRequestLock);
    m_lastSendBroadcast.store(true);

    unsigned char packet[wire::kMaxDatagram];
    wire::WriteRequestHeader(packet, false, m_mySeqNo.load(), m_buddySeqNo.load());
    std::memcpy(packet + wire::kCmdHeaderSize, payload, static_cast<size_t>(length));
    const int32_t size = length + static_cast<int32_t>(wire::kCmdHeaderSize);

    m_respReceived.store(true);
    const int32_t sent = UdpSendTo(kBroadcastAddress, static_cast<uint16_t>(m_remotePort), packet,
                                   static_cast<size_t>(size));
    AdvanceIfNumbered(m_mySeqNo);
    if (sent != size) return 0;
    TracePacket(packet, size, ">fpd:", 1);
    return length;
}

int32_t CConnUdpTcp::SendHandshake() {
    unsigned char packet[fpd::wire::kLinkPacketSize];
    fpd::wire::BuildHandshake(packet, static_cast<uint32_t>(m_heartBeatTimeoutMs.load()));
    m_handshakeResult.store(1);
    LOG_INFO(L"Send handshake cmd");
    m_handshakeEvent.Reset();
    // Close sets m_closing and then the event: checked after the reset, a
    // closing connection never waits here (the attempt counts as unanswered).
    if (m_closing.load()) return 1;
    (void)UdpSendTo(m_remoteIp, static_cast<uint16_t>(m_remotePort), packet, sizeof packet);
    if (!m_handshakeEvent.Wait(kHandshakeWaitMs) || m_closing.load()) return 1;
    const int32_t result = m_handshakeResult.load();
    if (result == 2) return 2;
    if (result == 0) return 0;
    return 1;
}

void CConnUdpTcp::RunCmdIoService() {
    // Receive completions run here. Nothing may leave this thread: an error
    // that ends the run is logged, and the thread ends.
    try {
        if (m_cmdIoService) m_cmdIoService->run();
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        FPD_RECORD(L"command I/O thread ended by an exception: %S", e.what());
    } catch (...) {
        FPD_RECORD(L"command I/O thread ended by an unknown exception");
    }
}
