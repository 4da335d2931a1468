// Everything that travels between host and detector: the layouts, builders,
// parsers and classification of the command and heartbeat channels, the
// image stream's marker and traced packet word, the ports and the broadcast
// address. Pure functions over byte buffers; every multi-byte field is
// little-endian and read or written byte by byte. The library, the detector
// simulator and the tests share this one definition.
#ifndef FPDCONN_WIRE_PACKETS_H
#define FPDCONN_WIRE_PACKETS_H

#include <cstddef>
#include <cstdint>

namespace fpd {
namespace wire {

// First words. They differ only in their top four bits.
constexpr uint32_t kCmdMagic = 0x9DAB5F70u;
constexpr uint32_t kLinkMagic = 0x6DAB5F70u;
constexpr uint32_t kHeartBeatMagic = 0x8DAB5F70u;

constexpr size_t kCmdHeaderSize = 24;
constexpr size_t kMaxDatagram = 1472;                        // 24 + 1448
constexpr size_t kMaxPayload = kMaxDatagram - kCmdHeaderSize;  // 1448
constexpr size_t kMinRequestPayload = 5;
constexpr size_t kLinkPacketSize = 20;
constexpr size_t kHeartBeatSize = 64;

constexpr uint8_t kTypeRequest = 1;
constexpr uint8_t kTypeResponse = 2;
constexpr uint8_t kLinkOpHandshake = 0;
constexpr uint8_t kLinkOpRelease = 1;
constexpr uint8_t kHeartBeatType = 0xFF;

// Image stream marker "IRSP" and the image port.
constexpr uint8_t kImageMarker[4] = {0x49, 0x52, 0x53, 0x50};
constexpr size_t kImageMarkerSize = sizeof kImageMarker;
constexpr uint16_t kImagePort = 27999;
// The detector's command port by default; its heartbeat port is the next one.
constexpr uint16_t kDefaultCmdPort = 27888;
constexpr uint16_t kDefaultHeartBeatPort = kDefaultCmdPort + 1;
// First 16-bit word of an image packet that the library traces, received or sent.
constexpr uint16_t kTracedPacketWord = 0xAB67;

// The remote address of broadcast mode, and where BroadcastCmd sends.
inline constexpr char kBroadcastAddress[] = "255.255.255.255";

inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Command packet header: 24 bytes, then the payload.
//   0 uMagic, 4 byPacketType, 5 byNeedResp, 6..15 reserved, 16 uMySeqNo, 20 uBuddySeqNo
struct CmdHeader {
    uint32_t uMagic = kCmdMagic;
    uint8_t byPacketType = 0;
    uint8_t byNeedResp = 0;
    uint32_t uMySeqNo = 0;
    uint32_t uBuddySeqNo = 0;
};

// Writes the 24 header bytes (reserved bytes zero).
void WriteCmdHeader(uint8_t* out, const CmdHeader& h);
// Reads a header; false when fewer than 24 bytes are present.
bool ReadCmdHeader(const uint8_t* p, size_t length, CmdHeader* h);

// Link-control packet: 20 bytes.
//   0 uMagic, 4 byOperation, 5 byStatus, 6..7 reserved, 8 uHeartBeatTimeoutDuration, 12..19 reserved
struct LinkPacket {
    uint32_t uMagic = kLinkMagic;
    uint8_t byOperation = 0;
    uint8_t byStatus = 0;
    uint32_t uHeartBeatTimeoutDuration = 0;
};
void WriteLinkPacket(uint8_t* out, const LinkPacket& p);
bool ReadLinkPacket(const uint8_t* p, size_t length, LinkPacket* out);

// Handshake (operation 0) carrying the host's heartbeat time-out.
void BuildHandshake(uint8_t out[kLinkPacketSize], uint32_t heartBeatTimeoutMs);
// Release notice (operation 1), everything else zero.
void BuildReleaseNotice(uint8_t out[kLinkPacketSize]);
// Heartbeat: magic, 0xFF, 59 zero bytes.
void BuildHeartBeat(uint8_t out[kHeartBeatSize]);

// What a datagram on the command socket is.
enum class DatagramKind {
    LinkControl,  // exactly 20 bytes with the link magic
    Command,      // command magic and a whole 24-byte header
    Ignored,      // any other first word, or too short to hold one
    ShortCommand, // command magic but shorter than the header: never read further
};
DatagramKind ClassifyDatagram(const uint8_t* p, size_t length);

// Sequence filter for a detector request numbered s against the next
// expected number n, once a request has been accepted (accepted): s = 0 is
// tested first; then s is compared with n serially, so that the numbers go
// on across 2^32: a repeat when s = n - 1, accepted when s - n, taken as a
// signed 32-bit value, is not negative, late otherwise. Before anything was
// accepted every number is.
enum class SeqVerdict { Accept, Repeat, Late };
// Returns the verdict and, for Accept, the new expected number.
SeqVerdict FilterRequestSeq(uint32_t s, uint32_t n, bool accepted, uint32_t* newN);

// The uBuddySeqNo the host writes for its next expected number n: n - 1,
// or 0 while none was accepted.
inline uint32_t AckNumber(uint32_t n, bool accepted) { return accepted ? n - 1 : 0; }

// The host's own number after s: 0 is never reached again once numbered
// (0 would make the host unnumbered), so 0xFFFFFFFF is followed by 1, as is 0.
inline uint32_t NextSeqNo(uint32_t s) { return s == 0xFFFFFFFFu ? 1u : s + 1u; }

// Header of a request the host sends with its own number s, acknowledging
// the detector's number ack (uBuddySeqNo).
void WriteRequestHeader(uint8_t out[kCmdHeaderSize], bool needResp, uint32_t s, uint32_t ack);
// The 24-byte response to the detector request just accepted or repeated:
// uMySeqNo s - 1 (0 while s is 0), uBuddySeqNo n - 1, the request's own number.
void BuildResponse(uint8_t out[kCmdHeaderSize], uint32_t s, uint32_t n);

// Dotted-decimal text of an IPv4 address given in network order, without
// leading zeros ("192.168.10.2"); out holds at most 15 characters and the NUL.
void FormatIpv4(const uint8_t address[4], char out[16]);

}  // namespace wire
}  // namespace fpd

#endif
