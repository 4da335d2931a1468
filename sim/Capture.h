// Reading a packet capture (pcap or pcapng, through libpcap) down to the
// IPv4 packets it holds: each record's link-layer header is taken off
// (Ethernet with or without a VLAN tag, Linux cooked v1 and v2, raw IPv4,
// BSD loopback), and the IPv4, UDP and TCP headers are read byte by byte.
// Records that hold anything else are reported with the reason.
//
// The reader keeps nothing of a record after its callback returns, so a
// capture of any size is read in constant memory.
#ifndef FPDSIM_CAPTURE_H
#define FPDSIM_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fpd {
namespace sim {

// Why a record of the capture cannot be used.
enum class SkipReason {
    NotIpv4,         // another link-layer protocol (ARP, IPv6, ...)
    BadIpHeader,     // an IPv4 header that contradicts itself or the record
    IpFragment,      // a fragment: the replay does not reassemble IP
    OtherProtocol,   // IPv4, but neither UDP nor TCP
    CutHeaders,      // the snap length cut the record inside its headers
    BadTransport,    // a UDP or TCP header that contradicts the IPv4 header
    CutDatagram,     // a UDP datagram cut by the snap length
    OtherHost,       // not between the host's and the detector's ports
    Unsupported,     // unsupported link-layer type
};
constexpr size_t kSkipReasons = 9;
const char* SkipReasonText(SkipReason r);

// One IPv4 packet with UDP or TCP, as the record holds it.
struct CapturedPacket {
    int64_t timeUs = 0;        // time stamp of the record, microseconds since the epoch
    uint64_t index = 0;        // number of the record in the file, from 1
    uint8_t src[4] = {};       // IPv4 addresses, network order
    uint8_t dst[4] = {};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    bool tcp = false;          // false: UDP
    // TCP only.
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;         // FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10
    // Payload as sent (IPv4 total length minus the headers) and as captured
    // (at most that: the snap length may have cut it).
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    size_t capturedLength = 0;
};

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

struct CaptureVisitor {
    std::function<void(const CapturedPacket&)> packet;
    std::function<void(SkipReason)> skipped;
    std::function<bool()> stopped;  // may be empty; true ends the reading early (no error)
};

// Decodes one record of the given link-layer type (a DLT_ value); calls the
// visitor's packet or skipped. Exposed for the tests and the fuzz target.
void DecodeRecord(int linkType, const uint8_t* data, size_t captured, size_t original, int64_t timeUs,
                  uint64_t index, const CaptureVisitor& visitor);

// Reads every record of the file in order. False with a one-line message
// (not a capture, truncated, unsupported link type, ...); the records read
// before the fault have been visited.
bool ReadCaptureFile(const std::string& path, const CaptureVisitor& visitor, std::string* error);
// The same for a capture held in memory.
bool ReadCaptureBytes(const uint8_t* data, size_t length, const CaptureVisitor& visitor, std::string* error);

// "192.168.1.2".
std::string Ipv4Text(const uint8_t a[4]);
// Parses dotted decimal; false for anything else.
bool ParseIpv4Text(const std::string& text, uint8_t out[4]);

}  // namespace sim
}  // namespace fpd

#endif
