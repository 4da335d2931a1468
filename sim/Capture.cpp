/*
 * Turns a pcap or pcapng capture, from a file or from memory, into UDP and TCP packets handed one
 * by one to a visitor. Both entry points open a libpcap handle and pass it to ReadAll, which
 * checks the link type once, then numbers and time-stamps each record and gives it to
 * DecodeRecord. There the link header is located by IpOffset, and the IPv4 and transport headers
 * are checked against each other and against the captured length, so that each record ends as a
 * packet or as a skip reason. A packet's payload points into libpcap's record buffer, so a visitor
 * must copy what it wants to keep.
 */
#include "Capture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fpd {
namespace sim {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The casts come before the shifts, because a byte of 0x80 or more shifted by 24 would not fit an
// int.
uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
// About 4.4e12 seconds, or 4.4e18 microseconds. The difference of two stamps at opposite limits is
// about 8.8e18, still below the int64_t maximum of about 9.22e18.
constexpr int64_t kMaxSeconds = int64_t{1} << 42;
constexpr int kLinkLinuxSll2 = 276;  // DLT_LINUX_SLL2, missing from older headers
constexpr int kLinkRaw101 = 101;     // LINKTYPE_RAW, in case libpcap hands it on untranslated

// The offset of the IPv4 header in a record of the link type; -1 and the
// reason when the record holds no IPv4 packet.
long IpOffset(int linkType, const uint8_t* d, size_t n, SkipReason* why) {
    *why = SkipReason::CutHeaders;
    switch (linkType) {
    case DLT_EN10MB: {
        if (n < 14) return -1;
        // The EtherType follows two 6-byte MAC addresses.
        size_t at = 12;
        uint16_t type = Be16(d + at);
        // Each tag moves the type field by 4 bytes. Untagged, the type is at 12 and the IPv4
        // header at 14; with one tag they are at 16 and 18. The length is tested again on each
        // turn, so a long run of tags cannot lead past the record.
        while (type == kEtherVlan) {  // 802.1Q tags, possibly stacked
            at += 4;
            if (n < at + 2) return -1;
            type = Be16(d + at);
        }
        if (type != kEtherIpv4) {
            *why = SkipReason::NotIpv4;
            return -1;
        }
        return static_cast<long>(at + 2);
    }
    case DLT_LINUX_SLL:  // 16 bytes, the protocol at 14
        if (n < 16) return -1;
        if (Be16(d + 14) != kEtherIpv4) {
            *why = SkipReason::NotIpv4;
            return -1;
        }
        return 16;
    case kLinkLinuxSll2:  // 20 bytes, the protocol at 0
        if (n < 20) return -1;
        if (Be16(d) != kEtherIpv4) {
            *why = SkipReason::NotIpv4;
            return -1;
        }
        return 20;
    case DLT_NULL:
    case DLT_LOOP: {  // a 4-byte address family: host order (NULL) or network order (LOOP)
        if (n < 4) return -1;
        // Both byte orders of the value 2 are accepted for either link type, since a NULL capture
        // has the order of the machine that wrote it, not of this one.
        const bool inet = (d[0] == 2 && d[1] == 0 && d[2] == 0 && d[3] == 0) ||
                          (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 2);
        if (!inet) {
            *why = SkipReason::NotIpv4;
            return -1;
        }
        return 4;
    }
    case DLT_RAW:
    case kLinkRaw101:
    case DLT_IPV4:
        if (n < 1) return -1;
        // There is no link header to name the protocol, so the version in the first nibble
        // decides; raw IPv6 is turned away here.
        if ((d[0] >> 4) != 4) {
            *why = SkipReason::NotIpv4;
            return -1;
        }
        return 0;
    default:
        *why = SkipReason::Unsupported;
        return -1;
    }
}

// Must list the same types as the switch in IpOffset. A type missing here fails the whole file;
// one missing there makes each record come back as Unsupported.
bool SupportedLinkType(int t) {
    return t == DLT_EN10MB || t == DLT_LINUX_SLL || t == kLinkLinuxSll2 || t == DLT_NULL || t == DLT_LOOP ||
           t == DLT_RAW || t == kLinkRaw101 || t == DLT_IPV4;
}

struct PcapCloser {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapPtr = std::unique_ptr<pcap_t, PcapCloser>;

bool ReadAll(pcap_t* p, const CaptureVisitor& visitor, std::string* error) {
    const int linkType = pcap_datalink(p);
    if (!SupportedLinkType(linkType)) {
        const char* name = pcap_datalink_val_to_name(linkType);
        *error = "unsupported link-layer type " + std::to_string(linkType) + (name ? std::string(" (") + name + ")" : "") +
                 "; supported: Ethernet, Linux cooked v1 and v2, raw IPv4, loopback";
        return false;
    }
    uint64_t index = 0;
    for (;;) {
        // Asked before the first record and then after every 256, so a stop takes effect within
        // 256 records without a call for each one.
        if (visitor.stopped && (index & 255) == 0 && visitor.stopped()) return true;
        struct pcap_pkthdr* h = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(p, &h, &data);
        if (rc == PCAP_ERROR_BREAK) return true;  // end of the file
        // The failing record has not been counted yet, hence index + 1 in the message.
        if (rc != 1) {
            *error = std::string("record ") + std::to_string(index + 1) + ": " + pcap_geterr(p);
            return false;
        }
        // Counted before decoding, so skipped records use up numbers too and the index matches the
        // position in the file.
        ++index;
        // Any time stamp a file holds, kept where differences of two cannot overflow.
        const int64_t sec = std::max<int64_t>(-kMaxSeconds, std::min<int64_t>(kMaxSeconds, h->ts.tv_sec));
        // The microseconds are held to 0..999999, so a malformed fraction cannot spill into the
        // next second: 1 s and 500000 us give 1500000.
        const int64_t t = sec * 1000000 + std::max<int64_t>(0, std::min<int64_t>(999999, h->ts.tv_usec));
        // The original length is raised to at least the captured one, which DecodeRecord relies on
        // when it subtracts the link header from it.
        DecodeRecord(linkType, data, h->caplen, std::max<size_t>(h->len, h->caplen), t, index, visitor);
    }
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// reason without text.
const char* SkipReasonText(SkipReason r) {
    switch (r) {
    case SkipReason::NotIpv4: return "not IPv4";
    case SkipReason::BadIpHeader: return "malformed IPv4 header";
    case SkipReason::IpFragment: return "IPv4 fragment";
    case SkipReason::OtherProtocol: return "neither UDP nor TCP";
    case SkipReason::CutHeaders: return "headers cut by the snap length";
    case SkipReason::BadTransport: return "malformed UDP or TCP header";
    case SkipReason::CutDatagram: return "UDP datagram cut by the snap length";
    case SkipReason::OtherHost: return "not between the host's and the detector's ports";
    case SkipReason::Unsupported: return "unsupported link-layer type";
    }
    return "?";
}

// Needs original >= n, as ReadAll ensures. The length checks come before the reads they cover, so
// their order matters.
void DecodeRecord(int linkType, const uint8_t* d, size_t n, size_t original, int64_t timeUs, uint64_t index,
                  const CaptureVisitor& visitor) {
    auto skip = [&](SkipReason r) {
        if (visitor.skipped) visitor.skipped(r);
    };
    SkipReason why;
    const long at = IpOffset(linkType, d, n, &why);
    if (at < 0) return skip(why);
    const uint8_t* ip = d + at;
    const size_t have = n - static_cast<size_t>(at);  // captured bytes from the IPv4 header on
    if (have < 20) return skip(SkipReason::CutHeaders);
    if ((ip[0] >> 4) != 4) return skip(SkipReason::NotIpv4);
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the smallest valid header.
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t total = Be16(ip + 2);
    if (ihl < 20 || total < ihl) return skip(SkipReason::BadIpHeader);
    // What the packet had on the wire after the link header: the record's
    // original length tells whether bytes are missing.
    const size_t onWire = original - static_cast<size_t>(at);
    if (total > onWire) return skip(SkipReason::BadIpHeader);
    const uint16_t frag = Be16(ip + 6);
    // Both parts are needed: a first fragment has offset 0 but the more-fragments bit set, a last
    // one has the bit clear but an offset.
    if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return skip(SkipReason::IpFragment);
    const uint8_t proto = ip[9];
    if (proto != 6 && proto != 17) return skip(SkipReason::OtherProtocol);
    if (have < ihl) return skip(SkipReason::CutHeaders);
    // Cuts off link-layer padding: a 60-byte Ethernet frame with a 40-byte IPv4 packet has 46
    // bytes from the header on, of which 40 count.
    const size_t present = std::min(have, total);  // of the IPv4 packet
    const uint8_t* l4 = ip + ihl;
    // What the headers claim and what was captured are kept apart: falling short of the first is a
    // malformed packet, of the second a cut one. Neither subtraction can wrap, as total and have
    // were both checked against ihl.
    const size_t l4Total = total - ihl, l4Have = present - ihl;

    CapturedPacket p;
    p.timeUs = timeUs;
    p.index = index;
    std::memcpy(p.src, ip + 12, 4);
    std::memcpy(p.dst, ip + 16, 4);
    size_t hdr = 0;
    if (proto == 17) {
        if (l4Total < 8) return skip(SkipReason::BadTransport);
        if (l4Have < 8) return skip(SkipReason::CutHeaders);
        const size_t udpLen = Be16(l4 + 4);
        if (udpLen < 8 || udpLen > l4Total) return skip(SkipReason::BadTransport);
        hdr = 8;
        p.payloadLength = udpLen - 8;
        // A cut datagram is dropped whole, while a cut TCP segment goes on to the visitor with
        // capturedLength below payloadLength.
        if (l4Have < udpLen) return skip(SkipReason::CutDatagram);
    } else {
        if (l4Total < 20) return skip(SkipReason::BadTransport);
        if (l4Have < 20) return skip(SkipReason::CutHeaders);
        // The high nibble counts 32-bit words: 0x50 gives 20 bytes, 0x80 gives 32 with options.
        hdr = static_cast<size_t>(l4[12] >> 4) * 4;
        if (hdr < 20 || hdr > l4Total) return skip(SkipReason::BadTransport);
        if (l4Have < hdr) return skip(SkipReason::CutHeaders);
        p.tcp = true;
        p.seq = Be32(l4 + 4);
        p.ack = Be32(l4 + 8);
        p.flags = l4[13];
        p.payloadLength = l4Total - hdr;
    }
    p.srcPort = Be16(l4);
    p.dstPort = Be16(l4 + 2);
    p.payload = l4 + hdr;
    // With 96 bytes captured of a 1500-byte TCP packet over Ethernet and no options, l4Have is 62,
    // so capturedLength is 42 of 1460. For UDP, the minimum also leaves out bytes beyond the
    // datagram's own length.
    p.capturedLength = std::min(p.payloadLength, l4Have - hdr);
    if (visitor.packet) visitor.packet(p);
}

bool ReadCaptureFile(const std::string& path, const CaptureVisitor& visitor, std::string* error) {
    char err[PCAP_ERRBUF_SIZE] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // libpcap reads record by record through stdio: a large buffer saves a
    // read() call every few records (glibc sizes a buffer of its own by the
    // block size). It outlives the pcap handle, which closes the file.
    constexpr size_t kBuffer = 1u << 20;
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    // Must come before the first read from the stream, as setvbuf requires.
    std::setvbuf(f, buffer.get(), _IOFBF, kBuffer);
    // pcap_fopen_offline owns the file from here on, also when it fails.
    PcapPtr p(pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_MICRO, err));
    if (!p) {
        *error = path + ": not a readable capture (" + err + ")";
        return false;
    }
    std::string e;
    if (!ReadAll(p.get(), visitor, &e)) {
        *error = path + ": " + e;
        return false;
    }
    return true;
}

bool ReadCaptureBytes(const uint8_t* data, size_t length, const CaptureVisitor& visitor, std::string* error) {
    if (length == 0) {
        *error = "empty capture";
        return false;
    }
    // fmemopen takes a non-const pointer, but the "rb" mode just reads from the caller's memory.
    // That memory must stay valid until this function returns.
    FILE* f = fmemopen(const_cast<uint8_t*>(data), length, "rb");
    if (!f) {
        *error = std::string("fmemopen: ") + std::strerror(errno);
        return false;
    }
    char err[PCAP_ERRBUF_SIZE] = {};
    PcapPtr p(pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_MICRO, err));
    if (!p) {
        *error = std::string("not a readable capture (") + err + ")";
        return false;
    }
    return ReadAll(p.get(), visitor, error);
}

std::string Ipv4Text(const uint8_t a[4]) {
    char t[16];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

bool ParseIpv4Text(const std::string& text, uint8_t out[4]) {
    unsigned v[4];
    char tail;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 255) return false;
        out[i] = static_cast<uint8_t>(v[i]);
    }
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace sim
}  // namespace fpd
