/*
 * Serialises and parses the fixed-size packets of the command and heartbeat channels, and decides
 * what a datagram is and whether a request number is new. Builders with fields to set fill a
 * struct, whose defaults supply the magic, and hand it to the matching writer. Nothing here keeps
 * state: the caller stores the expected number that FilterRequestSeq returns. Writers take no
 * length, so the buffer must hold the whole packet.
 */
#include "wire/Packets.h"

#include <cstring>

namespace fpd {
namespace wire {

void WriteCmdHeader(uint8_t* out, const CmdHeader& h) {
    // Also clears bytes 6 to 15, which no field below covers, so old buffer content is never sent.
    std::memset(out, 0, kCmdHeaderSize);
    PutU32(out + 0, h.uMagic);
    out[4] = h.byPacketType;
    out[5] = h.byNeedResp;
    PutU32(out + 16, h.uMySeqNo);
    PutU32(out + 20, h.uBuddySeqNo);
}

bool ReadCmdHeader(const uint8_t* p, size_t length, CmdHeader* h) {
    // Extra length is fine, as the payload follows; the magic is copied but not checked here.
    if (p == nullptr || length < kCmdHeaderSize) return false;
    h->uMagic = GetU32(p + 0);
    h->byPacketType = p[4];
    h->byNeedResp = p[5];
    h->uMySeqNo = GetU32(p + 16);
    h->uBuddySeqNo = GetU32(p + 20);
    return true;
}

void WriteLinkPacket(uint8_t* out, const LinkPacket& p) {
    std::memset(out, 0, kLinkPacketSize);
    PutU32(out + 0, p.uMagic);
    out[4] = p.byOperation;
    out[5] = p.byStatus;
    PutU32(out + 8, p.uHeartBeatTimeoutDuration);
}

bool ReadLinkPacket(const uint8_t* p, size_t length, LinkPacket* out) {
    // The length test must precede GetU32, which reads four bytes unconditionally.
    if (p == nullptr || length != kLinkPacketSize || GetU32(p) != kLinkMagic) return false;
    out->uMagic = GetU32(p);
    out->byOperation = p[4];
    out->byStatus = p[5];
    out->uHeartBeatTimeoutDuration = GetU32(p + 8);
    return true;
}

void BuildHandshake(uint8_t out[kLinkPacketSize], uint32_t heartBeatTimeoutMs) {
    LinkPacket p;
    p.byOperation = kLinkOpHandshake;
    p.uHeartBeatTimeoutDuration = heartBeatTimeoutMs;
    WriteLinkPacket(out, p);
}

void BuildReleaseNotice(uint8_t out[kLinkPacketSize]) {
    LinkPacket p;
    p.byOperation = kLinkOpRelease;
    WriteLinkPacket(out, p);
}

void BuildHeartBeat(uint8_t out[kHeartBeatSize]) {
    std::memset(out, 0, kHeartBeatSize);
    PutU32(out, kHeartBeatMagic);
    out[4] = kHeartBeatType;
}

DatagramKind ClassifyDatagram(const uint8_t* p, size_t length) {
    if (p == nullptr || length < 4) return DatagramKind::Ignored;
    uint32_t magic = GetU32(p);
    // Needs both size and magic: 24 bytes with the link magic end up Ignored.
    if (length == kLinkPacketSize && magic == kLinkMagic) return DatagramKind::LinkControl;
    if (magic != kCmdMagic) return DatagramKind::Ignored;
    if (length < kCmdHeaderSize) return DatagramKind::ShortCommand;
    return DatagramKind::Command;
}

SeqVerdict FilterRequestSeq(uint32_t s, uint32_t n, bool accepted, uint32_t* newN) {
    if (s == 0) {
        *newN = 1;
        return SeqVerdict::Accept;
    }
    // Gaps are accepted: s = 9 against n = 6 makes n 10. Across the wrap, s = 1 against n =
    // 0xFFFFFFFF differs by 2 and passes.
    if (!accepted || static_cast<int32_t>(s - n) >= 0) {
        *newN = s + 1;
        return SeqVerdict::Accept;
    }
    *newN = n;
    if (s == n - 1) return SeqVerdict::Repeat;
    return SeqVerdict::Late;
}

void WriteRequestHeader(uint8_t out[kCmdHeaderSize], bool needResp, uint32_t s, uint32_t ack) {
    CmdHeader h;
    h.byPacketType = kTypeRequest;
    h.byNeedResp = needResp ? 1 : 0;
    h.uMySeqNo = s;
    h.uBuddySeqNo = ack;
    WriteCmdHeader(out, h);
}

void BuildResponse(uint8_t out[kCmdHeaderSize], uint32_t s, uint32_t n) {
    CmdHeader h;
    h.byPacketType = kTypeResponse;
    h.byNeedResp = 0;
    // Without the test, s = 0 would wrap to 0xFFFFFFFF.
    h.uMySeqNo = s == 0 ? 0 : s - 1;
    h.uBuddySeqNo = n - 1;  // n >= 1 once a request was accepted; wraps with it
    WriteCmdHeader(out, h);
}

void FormatIpv4(const uint8_t address[4], char out[16]) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned v = address[i];
        if (v >= 100) out[pos++] = static_cast<char>('0' + v / 100);
        // Testing the whole value keeps inner zeros: 105 gives 1, 0, 5.
        if (v >= 10) out[pos++] = static_cast<char>('0' + (v / 10) % 10);
        out[pos++] = static_cast<char>('0' + v % 10);
        if (i < 3) out[pos++] = '.';
    }
    out[pos] = '\0';
}

}  // namespace wire
}  // namespace fpd
