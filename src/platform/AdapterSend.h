// Datagrams that leave through a chosen adapter with a chosen source
// address. A socket bound to the wildcard address (to receive broadcasts)
// otherwise sends a limited broadcast out of whichever adapter the routing
// table picks, or fails where no route covers it.
#ifndef FPDCONN_PLATFORM_ADAPTERSEND_H
#define FPDCONN_PLATFORM_ADAPTERSEND_H

#include "platform/SocketTuning.h"

#include <cstddef>
#include <cstdint>

namespace fpd {
namespace platform {

// Index of the network interface that holds the IPv4 address (host byte
// order); any 127.0.0.0/8 address is the loopback interface's. 0 when no
// interface holds it.
uint32_t InterfaceIndexOf(uint32_t ipv4);

// Sends one datagram on s to destIp:destPort through interface ifIndex with
// sourceIp as its source address (IP_PKTINFO); addresses and port in host
// byte order. Waits for room in the send buffer as a blocking send does, up
// to about a second. Returns the bytes sent, or -1 with the system's error
// number in *error.
long SendToThrough(NativeSocket s, const unsigned char* data, size_t size, uint32_t destIp, uint16_t destPort,
                   uint32_t sourceIp, uint32_t ifIndex, int* error);

}  // namespace platform
}  // namespace fpd

#endif
