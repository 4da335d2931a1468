// The one conversion between address texts and UDP endpoints, for both UDP
// channels: the endpoint a send or bind goes to, and the sender text that a
// received datagram is matched and queued with.
#ifndef FPDCONN_SUPPORT_UDPENDPOINT_H
#define FPDCONN_SUPPORT_UDPENDPOINT_H

#include <boost/asio/ip/udp.hpp>

#include <cstdint>

namespace fpd {

// The endpoint of an address text (IPv4 or IPv6) and a port. False when ip
// is null or does not parse; *out is then unchanged.
bool MakeUdpEndpoint(const char* ip, uint16_t port, boost::asio::ip::udp::endpoint* out);

// The sender's address as dotted-decimal text, without allocating; empty for
// a sender that is not IPv4 (the sockets are IPv4, nothing else can match).
void RenderUdpSender(const boost::asio::ip::udp::endpoint& sender, char out[16]);

}  // namespace fpd

#endif
