// A small pcap writer for the replay tests and the fuzz seeds: IPv4 with UDP
// or TCP behind any of the link-layer headers the replay reads, records cut
// to a snap length on request.
#ifndef FPDTEST_PCAPWRITER_H
#define FPDTEST_PCAPWRITER_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fpdtest {

// Builds a little-endian pcap file in memory, which Bytes hands out and Save writes to disk. The
// constructor emits the file header; after it, Udp and Tcp put a transport header before the
// payload and send it through Ip, Record and Write, while Raw enters at Write with a finished
// frame. The clock, the IPv4 identification and the TCP sequence numbers live in the writer, so
// the order of calls fixes the timestamps and stream positions.
constexpr uint8_t kHostIp[4] = {127, 0, 0, 1};
constexpr uint8_t kDetIp[4] = {127, 0, 0, 2};

class PcapWriter {
public:
    // linkType: 1 Ethernet, 113 Linux cooked, 276 Linux cooked v2, 101 raw, 0 loopback.
    explicit PcapWriter(uint32_t linkType = 1, uint32_t snapLength = 65535) : m_link(linkType), m_snap(snapLength) {
        // The magic announces microsecond stamps and, by its byte order, little-endian fields;
        // Write has to keep to both.
        Le32(0xA1B2C3D4);
        Le16(2);
        Le16(4);
        Le32(0);
        Le32(0);
        Le32(snapLength);
        Le32(linkType);
    }
    void Udp(const uint8_t* src, uint16_t sport, const uint8_t* dst, uint16_t dport, const std::vector<uint8_t>& payload,
             double dt = 0.01) {
        // The UDP length counts its own 8-byte header, so 5 payload bytes give 13. A zero checksum
        // means that none was computed.
        std::vector<uint8_t> l4 = {Hi(sport), Lo(sport), Hi(dport), Lo(dport), Hi(8 + payload.size()),
                                   Lo(8 + payload.size()), 0, 0};
        l4.insert(l4.end(), payload.begin(), payload.end());
        Record(Ip(src, dst, 17, l4), dt);
    }
    // A TCP segment with the connection's next sequence number (from 1000 per
    // direction) unless seq is given; returns the number used.
    uint32_t Tcp(const uint8_t* src, uint16_t sport, const uint8_t* dst, uint16_t dport,
                 const std::vector<uint8_t>& payload, uint8_t flags = 0x18, double dt = 0.001, long seq = -1,
                 bool write = true) {
        // The destination address is not part of the key: connections from one source to two
        // detectors on the same ports share a counter.
        const std::string key = std::string(reinterpret_cast<const char*>(src), 4) + std::to_string(sport) + ">" +
                                std::to_string(dport);
        uint32_t& next = m_seq.emplace(key, 1000u).first->second;
        const uint32_t s = seq >= 0 ? static_cast<uint32_t>(seq) : next;
        // SYN and FIN take up one number each, so data after a SYN at 1000 starts at 1001. An
        // explicit seq leaves the counter alone, while write = false still advances it and so
        // leaves a hole in the stream.
        if (seq < 0) next += static_cast<uint32_t>(payload.size()) + ((flags & 0x03) ? 1 : 0);
        std::vector<uint8_t> l4 = {Hi(sport), Lo(sport), Hi(dport), Lo(dport),
                                   static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                                   static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s), 0, 0, 0, 0,
                                   0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0};
        l4.insert(l4.end(), payload.begin(), payload.end());
        if (write) Record(Ip(src, dst, 6, l4), dt);
        return s;
    }
    void Raw(const std::vector<uint8_t>& linkRecord, double dt = 0.001) { Write(linkRecord, linkRecord.size(), dt); }
    const std::vector<uint8_t>& Bytes() const { return m_out; }
    void Save(const std::string& path) const {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(m_out.data()), static_cast<std::streamsize>(m_out.size()));
    }

private:
    static uint8_t Hi(size_t v) { return static_cast<uint8_t>(v >> 8); }
    static uint8_t Lo(size_t v) { return static_cast<uint8_t>(v); }
    std::vector<uint8_t> Ip(const uint8_t* src, const uint8_t* dst, uint8_t proto, const std::vector<uint8_t>& l4) {
        const size_t total = 20 + l4.size();
        std::vector<uint8_t> ip = {0x45, 0, Hi(total), Lo(total), Hi(m_id), Lo(m_id), 0x40, 0, 64, proto, 0, 0};
        ++m_id;
        ip.insert(ip.end(), src, src + 4);
        ip.insert(ip.end(), dst, dst + 4);
        ip.insert(ip.end(), l4.begin(), l4.end());
        return ip;
    }
    void Record(const std::vector<uint8_t>& ip, double dt) {
        std::vector<uint8_t> r;
        // The IPv4 type 0x0800 ends the 14-byte Ethernet and the 16-byte cooked header but opens
        // the 20-byte v2 one. Loopback has a 4-byte address family, and raw (101) falls to the
        // default with no header.
        switch (m_link) {
        case 1: r.assign(12, 0); r.push_back(0x08); r.push_back(0x00); break;
        case 113: r.assign(14, 0); r.push_back(0x08); r.push_back(0x00); break;
        case 276: r = {0x08, 0x00}; r.resize(20, 0); break;
        case 0: r = {2, 0, 0, 0}; break;
        default: break;
        }
        r.insert(r.end(), ip.begin(), ip.end());
        Write(r, r.size(), dt);
    }
    void Write(const std::vector<uint8_t>& r, size_t original, double dt) {
        m_t += dt;
        const size_t cap = std::min<size_t>(r.size(), m_snap);
        Le32(static_cast<uint32_t>(m_t));
        Le32(static_cast<uint32_t>((m_t - static_cast<uint32_t>(m_t)) * 1e6));
        Le32(static_cast<uint32_t>(cap));
        // The uncut length stays in the record header, which is how a reader sees a cut: a
        // 154-byte frame at snap length 114 stores 114 and 154.
        Le32(static_cast<uint32_t>(original));
        m_out.insert(m_out.end(), r.begin(), r.begin() + static_cast<long>(cap));
    }
    void Le32(uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Le16(uint16_t v) {
        m_out.push_back(static_cast<uint8_t>(v));
        m_out.push_back(static_cast<uint8_t>(v >> 8));
    }
    uint32_t m_link, m_snap;
    uint16_t m_id = 1;
    double m_t = 1000.0;
    std::vector<uint8_t> m_out;
    std::map<std::string, uint32_t> m_seq;
};

}  // namespace fpdtest

#endif
