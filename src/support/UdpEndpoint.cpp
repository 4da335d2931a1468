/*
 * Turns address text into endpoints and back, and opens the bound UDP socket. OpenBoundUdpSocket
 * parses first, then opens, then binds, and hands the socket out only when all three succeed; a
 * bind error goes through ReportBindFailure, which picks the return code.
 */
#include "support/UdpEndpoint.h"

#include "fpdconn/FpdConnection.h"
#include "support/Log.h"
#include "support/NoInheritSocket.h"
#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>

#include <string>

namespace fpd {

bool MakeUdpEndpoint(const char* ip, uint16_t port, boost::asio::ip::udp::endpoint* out) {
    if (ip == nullptr) return false;
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(ip, ec);
    if (ec) return false;
    *out = boost::asio::ip::udp::endpoint(address, port);
    return true;
}

// The 16 bytes hold the longest text, 15 characters, and its terminator.
void RenderUdpSender(const boost::asio::ip::udp::endpoint& sender, char out[16]) {
    if (sender.address().is_v4()) {
        const boost::asio::ip::address_v4::bytes_type bytes = sender.address().to_v4().to_bytes();
        wire::FormatIpv4(bytes.data(), out);
    } else {
        out[0] = '\0';
    }
}

int32_t OpenBoundUdpSocket(CLog* log, boost::asio::io_context& io, const char* localIp, uint16_t localPort,
                           boost::shared_ptr<boost::asio::ip::udp::socket>* out) {
    using UdpSocket = boost::asio::ip::udp::socket;
    boost::asio::ip::udp::endpoint local;
    // A bad address text or a failed open returns the general error without a log line; only bind
    // failures are reported.
    if (!MakeUdpEndpoint(localIp, localPort, &local)) return FPD_ERR_GENERAL;

    boost::system::error_code ec;
    boost::shared_ptr<UdpSocket> socket = boost::make_shared<UdpSocket>(io);
    OpenNoInherit(*socket, ec);
    if (ec) return FPD_ERR_GENERAL;

    socket->bind(local, ec);
    if (ec) {
        // A separate code for the close keeps ec, which the report below still needs, from being
        // overwritten.
        boost::system::error_code ignored;
        socket->close(ignored);
        return ReportBindFailure(log, ec, localIp, localPort);
    }
    *out = socket;
    return FPD_OK;
}

int32_t ReportBindFailure(CLog* log, const boost::system::error_code& ec, const char* localIp, uint16_t localPort) {
    // The address, the port and the system's text follow the given texts.
    const std::wstring detail = FormatWide(L"(%S:%u: %S)", localIp != nullptr ? localIp : "",
                                           static_cast<unsigned>(localPort), ec.message().c_str());
    int32_t result = FPD_ERR_GENERAL;
    // Only a port in use changes the returned code. An unavailable address gets its own record but
    // keeps the general error, and other errors get just the warning below.
    if (ec == boost::asio::error::address_in_use) {
        FPD_RECORD(L"UDP port is in use, errcode = %d %s", ec.value(), detail.c_str());
        result = FPD_ERR_PORT_IN_USE;
    } else if (ec == boost::system::errc::address_not_available) {
        FPD_RECORD(L"IP address Not available, errcode = %d %s", ec.value(), detail.c_str());
    }
    // A null log drops only this warning; the records above do not depend on it.
    if (log != nullptr && log->Enabled(LogLevel::Warn)) {
        log->warn(L"Bind failed! Please check UDP port and IP address! %s", detail.c_str());
    }
    return result;
}

}  // namespace fpd
