// Command socket and sending: the socket set-up,
// the one send primitive, requests with and without waiting for the
// acknowledgement, broadcasts, the handshake and the release notice.
// The locks and their order: see their declarations in CmdChannel.h.
#include "command/CmdChannel.h"

#include "platform/AdapterSend.h"
#include "platform/SocketTuning.h"
#include "support/IoThread.h"
#include "support/UdpEndpoint.h"
#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

using fpd::wire::kBroadcastAddress;

// A request that waits is given up after this many transmissions.
constexpr int kMaxTransmissions = 5;
// Silence after a transmission before the request is sent again.
constexpr uint32_t kResendAfterMs = 50;
constexpr uint32_t kHandshakeWaitMs = 600;
constexpr int kCmdSocketBufferBytes = 102400;

}  // namespace

int32_t CCmdChannel::FindSendAdapter(const char* localIp, uint16_t localPort, uint32_t* sourceIp,
                                     uint32_t* ifIndex) {
    *sourceIp = 0;
    *ifIndex = 0;
    boost::system::error_code ec;
    const boost::asio::ip::address_v4 address =
        boost::asio::ip::make_address_v4(localIp != nullptr ? localIp : "", ec);
    if (ec) return FPD_ERR_GENERAL;
    if (address.is_unspecified()) return FPD_OK;  // no adapter named: the routing table picks
    *ifIndex = fpd::platform::InterfaceIndexOf(address.to_uint());
    // An address that no adapter holds fails as binding to it would.
    if (*ifIndex == 0) {
        return fpd::ReportBindFailure(
            Logger(), boost::system::errc::make_error_code(boost::system::errc::address_not_available), localIp,
            localPort);
    }
    *sourceIp = address.to_uint();
    return FPD_OK;
}

int32_t CCmdChannel::SetupCmdConnection(const char* localIp, uint16_t localPort) {
    if (!m_cmdIoService) return FPD_ERR_GENERAL;
    // Broadcast mode: a socket bound to a unicast address never sees the
    // datagrams sent to the broadcast address (Linux), so the socket binds
    // the wildcard address, and everything it sends is pinned to the adapter
    // that holds the local address, with that address as source.
    const bool broadcastMode = std::strcmp(m_wiring.RemoteIp(), kBroadcastAddress) == 0;
    uint32_t sourceIp = 0;
    uint32_t ifIndex = 0;
    if (broadcastMode) {
        const int32_t found = FindSendAdapter(localIp, localPort, &sourceIp, &ifIndex);
        if (found != FPD_OK) return found;
    }
    boost::shared_ptr<UdpSocket> socket;
    const int32_t bound =
        fpd::OpenBoundUdpSocket(Logger(), *m_cmdIoService, broadcastMode ? "0.0.0.0" : localIp, localPort, &socket);
    if (bound != FPD_OK) return bound;

    // Stored, tuned and armed under the send lock: a sender never sees the
    // socket before its first receive has put it into non-blocking mode.
    fpd::platform::CsLock lock(m_udpSendLock);
    m_udpCmdSocket = socket;
    m_cmdSendSourceIp = sourceIp;
    m_cmdSendIfIndex = ifIndex;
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

int32_t CCmdChannel::UdpSendTo(const char* ip, uint16_t port, const unsigned char* data, size_t size) {
    if (data == nullptr) return 0;
    boost::asio::ip::udp::endpoint destination;
    if (!fpd::MakeUdpEndpoint(ip, port, &destination)) return 0;
    const boost::asio::ip::address address = destination.address();
    boost::system::error_code ec;
    size_t sent = 0;
    // Pinned to an adapter (broadcast mode): an index names an adapter only
    // for the moment. One that was removed and came back has a new index,
    // and its old one may have gone to another adapter (Windows reuses
    // them), through which a send would succeed. So the index that holds the
    // source address is looked up before every send, without the lock (a
    // walk of the adapter list).
    uint32_t pinnedIndex = 0;
    uint32_t sourceIp = 0;
    if (address.is_v4()) {
        fpd::platform::CsLock lock(m_udpSendLock);
        pinnedIndex = m_cmdSendIfIndex;
        sourceIp = m_cmdSendSourceIp;
    }
    const uint32_t holder = pinnedIndex != 0 ? fpd::platform::InterfaceIndexOf(sourceIp) : 0;
    {
        fpd::platform::CsLock lock(m_udpSendLock);
        const boost::shared_ptr<UdpSocket>& socket = m_udpCmdSocket;
        if (!socket || !socket->is_open()) return 0;
        if (m_cmdSendIfIndex != 0 && address.is_v4()) {
            if (m_cmdSendIfIndex == pinnedIndex && holder != 0) m_cmdSendIfIndex = holder;  // else moved meanwhile
            if (holder == 0 && m_cmdSendIfIndex == pinnedIndex) {
                // No adapter holds the local address now: nothing leaves.
                ec = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
            } else {
                sent = SendThroughAdapter(*socket, address.to_v4().to_uint(), port, data, size, m_cmdSendIfIndex, ec);
            }
        } else {
            sent = socket->send_to(boost::asio::buffer(data, size), destination, 0, ec);
        }
    }
    if (ec) {
        LOG_WARN_LIMITED(L"UdpSendTo failed! DestIP = %S, DestPort = %d, errcode = %d", ip, static_cast<int>(port),
                         ec.value());
        return 0;
    }
    return static_cast<int32_t>(sent);
}

size_t CCmdChannel::SendThroughAdapter(UdpSocket& socket, uint32_t destIp, uint16_t port, const unsigned char* data,
                                       size_t size, uint32_t ifIndex, boost::system::error_code& ec) {
    const fpd::platform::NativeSocket handle = socket.native_handle();
    int error = 0;
    const long sent =
        fpd::platform::SendToThrough(handle, data, size, destIp, port, m_cmdSendSourceIp, ifIndex, &error);
    if (sent < 0) {
        ec.assign(error, boost::asio::error::get_system_category());
        return 0;
    }
    return static_cast<size_t>(sent);
}

namespace {

// S advances by one after a request that was not acknowledged, unless the
// host is unnumbered (S = 0). Called under m_cmdRequestLock.
void AdvanceIfNumbered(std::atomic<uint32_t>& s) {
    const uint32_t v = s.load();
    if (v != 0) s.store(fpd::wire::NextSeqNo(v));
}

// Counts a caller in for as long as it uses the channel; declared before
// the request lock, so that the count drops after the lock is released.
class RequestInFlight {
public:
    explicit RequestInFlight(std::atomic<int32_t>& count) : m_count(count) { ++m_count; }
    ~RequestInFlight() { --m_count; }
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;

private:
    std::atomic<int32_t>& m_count;
};

}  // namespace

int32_t CCmdChannel::SendCmd(const unsigned char* payload, int32_t length, bool waitForResponse) {
    namespace wire = fpd::wire;
    if (payload == nullptr || length < static_cast<int32_t>(wire::kMinRequestPayload) ||
        length > static_cast<int32_t>(wire::kMaxPayload)) {
        return 0;
    }
    const RequestInFlight inFlight(m_requestsInFlight);
    fpd::platform::CsLock requestLock(m_cmdRequestLock);
    // A closing connection sends nothing more (as with its socket gone).
    if (m_wiring.Closing()) return 0;
    m_lastSendBroadcast.store(false);

    const uint32_t s = m_mySeqNo.load();
    unsigned char packet[wire::kMaxDatagram];
    wire::WriteRequestHeader(packet, waitForResponse, s, m_buddySeqNo.AckNumber());
    std::memcpy(packet + wire::kCmdHeaderSize, payload, static_cast<size_t>(length));
    const int32_t size = length + static_cast<int32_t>(wire::kCmdHeaderSize);
    const uint16_t port = RemotePort();

    if (!waitForResponse) {
        m_respReceived.Set();
        const int32_t sent = UdpSendTo(m_wiring.RemoteIp(), port, packet, static_cast<size_t>(size));
        AdvanceIfNumbered(m_mySeqNo);
        if (sent != size) return 0;
        m_wiring.TracePacket(packet, size, ">fpd:", 1);
        return length;
    }

    // A signal left by an earlier request is dropped before this one can be
    // acknowledged; one that still comes late only makes the loop look again.
    m_respEvent.Reset();
    m_respReceived.ClearFor(s);
    PollIoForAck();
    if (UdpSendTo(m_wiring.RemoteIp(), port, packet, static_cast<size_t>(size)) != size) {
        AdvanceIfNumbered(m_mySeqNo);
        m_respReceived.Set();
        return 0;
    }
    m_wiring.TracePacket(packet, size, ">fpd:", 1);
    int transmissions = 1;
    uint32_t start = fpd::platform::TickCount();
    auto spinUntil = std::chrono::steady_clock::now() + m_ackSpin;
    for (;;) {
        // The flag decides; the event only ends the sleep early. The command
        // I/O thread sets the flag before it signals, so an acknowledgement
        // that came before this look is seen here, and one that comes after
        // it leaves the event signalled for the wait below.
        if (m_respReceived.IsSet()) {
            // An acknowledged request numbers an unnumbered host (0 becomes 1).
            m_mySeqNo.store(wire::NextSeqNo(m_mySeqNo.load()));
            return length;
        }
        // Closing ends the wait (Close signals the event after setting the
        // flag): the request ends as one left unanswered.
        if (m_wiring.Closing()) {
            AdvanceIfNumbered(m_mySeqNo);
            m_respReceived.Set();
            return length;
        }
        const uint32_t silence = fpd::platform::TickCount() - start;
        if (silence <= kResendAfterMs) {
            // A short spin first (yielding to what else wants this core),
            // then the park, which the acknowledgement's event ends.
            if (std::chrono::steady_clock::now() < spinUntil) {
                fpd::platform::YieldThread();
                continue;
            }
            if (m_beforeAckWaitForTest) m_beforeAckWaitForTest();
            (void)m_respEvent.Wait(kResendAfterMs + 1 - silence);
            continue;
        }
        if (++transmissions > kMaxTransmissions) {
            AdvanceIfNumbered(m_mySeqNo);
            m_respReceived.Set();
            // The command code is byte 9; a shorter payload has none.
            LOG_WARN(L"Did not receive resp after resend, cmd=0x%02X",
                     length > 9 ? static_cast<unsigned>(payload[9]) : 0u);
            return length;
        }
        PollIoForAck();
        if (UdpSendTo(m_wiring.RemoteIp(), port, packet, static_cast<size_t>(size)) != size) {
            AdvanceIfNumbered(m_mySeqNo);
            m_respReceived.Set();
            return length;
        }
        m_wiring.TracePacket(packet, size, ">fpd:", 0);
        start = fpd::platform::TickCount();
        spinUntil = std::chrono::steady_clock::now() + m_ackSpin;
    }
}

int32_t CCmdChannel::BroadcastCmd(const unsigned char* payload, int32_t length) {
    namespace wire = fpd::wire;
    if (payload == nullptr || length < static_cast<int32_t>(wire::kMinRequestPayload) ||
        length > static_cast<int32_t>(wire::kMaxPayload)) {
        return 0;
    }
    const RequestInFlight inFlight(m_requestsInFlight);
    fpd::platform::CsLock requestLock(m_cmdRequestLock);
    if (m_wiring.Closing()) return 0;
    m_lastSendBroadcast.store(true);

    unsigned char packet[wire::kMaxDatagram];
    wire::WriteRequestHeader(packet, false, m_mySeqNo.load(), m_buddySeqNo.AckNumber());
    std::memcpy(packet + wire::kCmdHeaderSize, payload, static_cast<size_t>(length));
    const int32_t size = length + static_cast<int32_t>(wire::kCmdHeaderSize);

    m_respReceived.Set();
    const int32_t sent = UdpSendTo(kBroadcastAddress, RemotePort(), packet,
                                   static_cast<size_t>(size));
    AdvanceIfNumbered(m_mySeqNo);
    if (sent != size) return 0;
    m_wiring.TracePacket(packet, size, ">fpd:", 1);
    return length;
}

int32_t CCmdChannel::SendHandshake() {
    unsigned char packet[fpd::wire::kLinkPacketSize];
    fpd::wire::BuildHandshake(
        packet, static_cast<uint32_t>(m_wiring.heartBeatTimeoutMs != nullptr ? m_wiring.heartBeatTimeoutMs->load() : 0));
    // The command I/O thread resets N whenever it accepts a reply while the
    // ask stands (both callers want N reset after an accepted handshake).
    // Asked before the event is reset, so that whatever reply signals the
    // event this attempt waits for (a late one of an earlier attempt too)
    // has reset N; the ask ends with the wait, so a reply that comes after
    // it resets nothing.
    m_buddySeqResetAsked.store(true);
    m_handshakeResult.store(1);
    LOG_INFO(L"Send handshake cmd");
    m_handshakeEvent.Reset();
    if (m_beforeHandshakeSendForTest) m_beforeHandshakeSendForTest();
    // Close sets the closing flag and then the event: checked after the reset, a
    // closing connection never waits here (the attempt counts as unanswered).
    if (m_wiring.Closing()) {
        m_buddySeqResetAsked.store(false);
        return 1;
    }
    (void)UdpSendTo(m_wiring.RemoteIp(), RemotePort(), packet, sizeof packet);
    const bool answered = m_handshakeEvent.Wait(kHandshakeWaitMs);
    m_buddySeqResetAsked.store(false);
    if (!answered || m_wiring.Closing()) return 1;
    const int32_t result = m_handshakeResult.load();
    if (result == 2) return 2;
    if (result == 0) return 0;
    return 1;
}

int32_t CCmdChannel::SendReleaseNotice() {
    unsigned char notice[fpd::wire::kLinkPacketSize];
    fpd::wire::BuildReleaseNotice(notice);
    (void)UdpSendTo(m_wiring.RemoteIp(), RemotePort(), notice, sizeof notice);
    return 0;
}

// The I/O thread polls its service for the spin's length instead of waiting
// in it: the acknowledgement is handled as it arrives, without the wake-up of
// a blocked wait, which is most of a round trip's time on top of the
// network's. The post wakes the thread while the request is on its way.
void CCmdChannel::PollIoForAck() {
    if (m_ackSpin.count() <= 0) return;
    const auto until = std::chrono::steady_clock::now() + m_ackSpin;
    m_ioPollUntil.store(until.time_since_epoch().count(), std::memory_order_relaxed);
    // One wake-up in flight at a time, in memory of the channel's own: a
    // request allocates nothing.
    if (m_ioWakePending.exchange(true)) return;
    // While the socket exists, so does the service it belongs to. Posted to
    // the service's own executor: the socket's type-erased one allocates.
    fpd::platform::CsLock lock(m_udpSendLock);
    if (!m_udpCmdSocket || !m_cmdIoService) {
        m_ioWakePending.store(false);
        return;
    }
    boost::asio::post(m_cmdIoService->get_executor(), IoWake{this});
}

bool CCmdChannel::IoPollsForAck() const {
    return !m_respReceived.IsSet() && !m_wiring.Closing() &&
           std::chrono::steady_clock::now().time_since_epoch().count() <
               m_ioPollUntil.load(std::memory_order_relaxed);
}
