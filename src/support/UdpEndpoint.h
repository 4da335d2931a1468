// The one conversion between address texts and UDP endpoints, for both UDP
// channels: the endpoint a send or bind goes to, and the sender text that a
// received datagram is matched and queued with; and the bound socket both
// channels open.
#ifndef FPDCONN_SUPPORT_UDPENDPOINT_H
#define FPDCONN_SUPPORT_UDPENDPOINT_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

class CLog;

namespace fpd {

// The endpoint of an address text (IPv4 or IPv6) and a port. False when ip
// is null or does not parse; *out is then unchanged.
bool MakeUdpEndpoint(const char* ip, uint16_t port, boost::asio::ip::udp::endpoint* out);

// The sender's address as dotted-decimal text, without allocating; empty for
// a sender that is not IPv4 (the sockets are IPv4, nothing else can match).
void RenderUdpSender(const boost::asio::ip::udp::endpoint& sender, char out[16]);

// Opens an IPv4 UDP socket on io, not inherited by child processes, and binds
// it to localIp:localPort: 0 with the socket in *out; 45 port in use; 32 any
// other failure (a failed bind is reported to log).
int32_t OpenBoundUdpSocket(CLog* log, boost::asio::io_context& io, const char* localIp, uint16_t localPort,
                           boost::shared_ptr<boost::asio::ip::udp::socket>* out);

// The failure records and the warning (to log) of a bind; returns the bind's
// code.
int32_t ReportBindFailure(CLog* log, const boost::system::error_code& ec, const char* localIp, uint16_t localPort);

}  // namespace fpd

#endif
