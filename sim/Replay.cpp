#include "Replay.h"

#include "wire/Packets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fpd {
namespace sim {

namespace {

uint32_t IpWord(const uint8_t a[4]) {
    return (static_cast<uint32_t>(a[0]) << 24) | (static_cast<uint32_t>(a[1]) << 16) |
           (static_cast<uint32_t>(a[2]) << 8) | a[3];
}
void WordIp(uint32_t w, uint8_t out[4]) {
    out[0] = static_cast<uint8_t>(w >> 24);
    out[1] = static_cast<uint8_t>(w >> 16);
    out[2] = static_cast<uint8_t>(w >> 8);
    out[3] = static_cast<uint8_t>(w);
}
std::string WordText(uint32_t w) {
    uint8_t a[4];
    WordIp(w, a);
    return Ipv4Text(a);
}

bool IsLinkOp(const CapturedPacket& p, uint8_t op) {
    return p.payloadLength == wire::kLinkPacketSize && wire::GetU32(p.payload) == wire::kLinkMagic &&
           p.payload[4] == op;
}
bool IsHandshakeLike(const CapturedPacket& p) { return IsLinkOp(p, wire::kLinkOpHandshake); }

std::string Seconds(int64_t us) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f s", static_cast<double>(us) / 1e6);
    return t;
}

}  // namespace

std::string ReplayDetector::Text() const { return Ipv4Text(ip) + ":" + std::to_string(cmdPort); }
std::string ReplayDetector::HostText() const { return Ipv4Text(host); }

const char* GapReasonText(GapReason r) {
    return r == GapReason::SnapLength ? "cut by the snap length" : "not captured";
}

// ---- finding the detector ---------------------------------------------------

CDetectorFinder::Counts* CDetectorFinder::At(std::map<Key, Counts>& m, const Key& k) {
    auto it = m.find(k);
    if (it != m.end()) return &it->second;
    if (m.size() >= kMaxTracked) return nullptr;
    return &m[k];
}

void CDetectorFinder::OnPacket(const CapturedPacket& p) {
    const Key from{IpWord(p.src), p.srcPort};
    const Key to{IpWord(p.dst), p.dstPort};
    if (p.tcp) {
        if (p.srcPort == wire::kImagePort && (p.payloadLength > 0 || (p.flags & kTcpSyn) != 0)) {
            if (m_imageFrom.size() < kMaxTracked || m_imageFrom.count(from.ip)) ++m_imageFrom[from.ip];
        }
        return;
    }
    if (IsHandshakeLike(p)) {
        // An answer is a handshake-shaped packet back to where one came from.
        auto asked = m_handshakesTo.find(Key{from.ip, from.port});
        bool answered = false;
        if (asked != m_handshakesTo.end() && asked->second > 0) {
            Counts* c = At(m_from, from);
            if (c) {
                --asked->second;
                ++c->answers;
                if (c->host == 0) c->host = to.ip;
                answered = true;
            }
        }
        if (!answered && (m_handshakesTo.size() < kMaxTracked || m_handshakesTo.count(to)))
            ++m_handshakesTo[to];
        return;
    }
    if (p.payloadLength >= wire::kCmdHeaderSize && wire::GetU32(p.payload) == wire::kCmdMagic) {
        Counts* c = At(m_from, from);
        if (c) {
            ++c->commands;
            if (c->host == 0) c->host = to.ip;
        }
    } else if (p.payloadLength >= 4 && wire::GetU32(p.payload) == wire::kHeartBeatMagic) {
        Counts* c = At(m_from, from);
        if (c) ++c->heartBeats;
    }
}

bool CDetectorFinder::Choose(const std::string& want, ReplayDetector* out, std::string* error) const {
    uint8_t wantIp[4] = {};
    long wantPort = -1;
    if (!want.empty()) {
        std::string ipText = want;
        const size_t colon = want.find(':');
        if (colon != std::string::npos) {
            ipText = want.substr(0, colon);
            const std::string port = want.substr(colon + 1);
            char* end = nullptr;
            const long v = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
            if (port.empty() || *end != '\0' || v < 1 || v > 65534) {
                *error = "--detector " + want + ": the port must be 1 to 65534";
                return false;
            }
            wantPort = v;
        }
        if (!ParseIpv4Text(ipText, wantIp)) {
            *error = "--detector " + want + ": not an IPv4 address (IP or IP:PORT)";
            return false;
        }
    }
    std::vector<std::pair<Key, const Counts*>> strong, weak;
    for (const auto& e : m_from) {
        const Key& k = e.first;
        if (!want.empty() && (k.ip != IpWord(wantIp) || (wantPort >= 0 && k.port != wantPort))) continue;
        if (e.second.answers > 0) {
            strong.push_back({k, &e.second});
            continue;
        }
        if (e.second.commands == 0 || k.port == 65535) continue;
        const auto hb = m_from.find(Key{k.ip, static_cast<uint16_t>(k.port + 1)});
        const bool heartBeats = hb != m_from.end() && hb->second.heartBeats > 0;
        if (heartBeats || m_imageFrom.count(k.ip)) weak.push_back({k, &e.second});
    }
    const auto& found = strong.empty() ? weak : strong;
    if (found.empty()) {
        *error = want.empty() ? "no detector traffic in the capture (no answered handshake, no command packets "
                                "with heartbeats or an image stream)"
                              : "no detector traffic of " + want + " in the capture";
        return false;
    }
    if (found.size() > 1) {
        std::string names;
        for (size_t i = 0; i < found.size() && i < 4; ++i)
            names += (i ? ", " : "") + WordText(found[i].first.ip) + ":" + std::to_string(found[i].first.port);
        if (found.size() > 4) names += ", ...";
        *error = "the capture holds " + std::to_string(found.size()) + " detectors (" + names +
                 "): choose one with --detector IP[:PORT]";
        return false;
    }
    *out = ReplayDetector{};
    WordIp(found[0].first.ip, out->ip);
    out->cmdPort = found[0].first.port;
    out->imagePort = wire::kImagePort;
    WordIp(found[0].second->host, out->host);
    return true;
}

// ---- the session decoder ----------------------------------------------------

struct CSessionDecoder::Stream {
    struct Segment {
        std::vector<uint8_t> bytes;  // as captured
        uint64_t length = 0;         // as sent
    };
    uint32_t no = 0;
    bool haveBase = false;
    uint32_t baseSeq = 0;  // sequence number of stream offset 0
    uint64_t next = 0;     // next stream offset expected
    uint64_t played = 0;   // bytes handed on (gaps left out)
    std::map<uint64_t, Segment> pending;
    size_t pendingBytes = 0;
    bool closeReported = false;
    bool hostClosed = false, detClosed = false;

    // The stream offset of a sequence number, near the expected one; false
    // for one before the stream's start.
    bool Offset(uint32_t seq, uint64_t* off) const {
        const int64_t d = static_cast<int32_t>(seq - (baseSeq + static_cast<uint32_t>(next)));
        const int64_t o = static_cast<int64_t>(next) + d;
        if (o < 0) return false;
        *off = static_cast<uint64_t>(o);
        return true;
    }
};

CSessionDecoder::CSessionDecoder(const ReplayDetector& det, int64_t timeBaseUs, ISessionListener* listener,
                                 bool image)
    : m_det(det), m_detIp(IpWord(det.ip)), m_hostIp(IpWord(det.host)), m_timeBase(timeBaseUs),
      m_listener(listener), m_image(image) {}

CSessionDecoder::~CSessionDecoder() = default;

void CSessionDecoder::OnSkipped(SkipReason r) { m_listener->Skipped(r); }

void CSessionDecoder::OnPacket(const CapturedPacket& p) {
    const uint32_t src = IpWord(p.src), dst = IpWord(p.dst);
    const bool fromDet = src == m_detIp && dst == m_hostIp;
    const bool toDet = src == m_hostIp && dst == m_detIp;
    if (!fromDet && !toDet) return m_listener->Skipped(SkipReason::OtherHost);
    if (p.tcp) return OnTcp(p);
    OnUdp(p);
}

void CSessionDecoder::OnUdp(const CapturedPacket& p) {
    const int64_t t = Rel(p.timeUs);
    const uint8_t* d = p.payload;
    const size_t n = p.payloadLength;
    const bool toDet = IpWord(p.src) == m_hostIp;
    if (toDet) {
        if (p.dstPort == m_det.cmdPort + 1) return m_listener->HostHeartBeat(t);
        if (p.dstPort != m_det.cmdPort) return m_listener->Skipped(SkipReason::OtherHost);
        m_haveHostPort = true;
        m_hostPort = p.srcPort;
        switch (wire::ClassifyDatagram(d, n)) {
        case wire::DatagramKind::LinkControl:
            if (d[4] == wire::kLinkOpHandshake) return m_listener->HostHandshake(t);
            if (d[4] == wire::kLinkOpRelease) return m_listener->HostRelease(t);
            return m_listener->HostOther(t);
        case wire::DatagramKind::Command: {
            wire::CmdHeader h;
            wire::ReadCmdHeader(d, n, &h);
            if (h.byPacketType == wire::kTypeRequest)
                return m_listener->HostRequest(t, h.uMySeqNo, h.byNeedResp == 1, d + wire::kCmdHeaderSize,
                                               n - wire::kCmdHeaderSize);
            if (h.byPacketType == wire::kTypeResponse) return m_listener->HostResponse(t);
            return m_listener->HostOther(t);
        }
        default:
            return m_listener->HostOther(t);
        }
    }
    if (!m_haveHostPort && p.srcPort == m_det.cmdPort) {
        m_haveHostPort = true;
        m_hostPort = p.dstPort;
    }
    if (!m_haveHostPort) return m_listener->Skipped(SkipReason::OtherHost);
    if (m_hostPort != 65535 && p.dstPort == m_hostPort + 1) return m_listener->DetectorHeartBeat(t, d, n);
    if (p.dstPort != m_hostPort) return m_listener->Skipped(SkipReason::OtherHost);
    const wire::DatagramKind kind = wire::ClassifyDatagram(d, n);
    if (kind == wire::DatagramKind::LinkControl && d[4] == wire::kLinkOpHandshake && p.srcPort == m_det.cmdPort)
        return m_listener->HandshakeAnswer(t, d[5]);
    if (kind == wire::DatagramKind::Command) {
        wire::CmdHeader h;
        wire::ReadCmdHeader(d, n, &h);
        if (h.byPacketType == wire::kTypeResponse) return m_listener->DetectorResponse(t, h.uBuddySeqNo);
        if (h.byPacketType == wire::kTypeRequest)
            return m_listener->DetectorRequest(t, m_requests++, h.uMySeqNo, h.byNeedResp == 1,
                                               d + wire::kCmdHeaderSize, n - wire::kCmdHeaderSize);
    }
    m_listener->DetectorOther(t, d, n);
}

void CSessionDecoder::OnTcp(const CapturedPacket& p) {
    const int64_t t = Rel(p.timeUs);
    const bool fromDet = IpWord(p.src) == m_detIp;
    if ((fromDet ? p.srcPort : p.dstPort) != m_det.imagePort) return m_listener->Skipped(SkipReason::OtherHost);
    if (!m_image) return;
    const uint16_t hostPort = fromDet ? p.dstPort : p.srcPort;
    auto it = m_streams.find(hostPort);
    const bool syn = (p.flags & kTcpSyn) != 0, ack = (p.flags & kTcpAck) != 0;
    if (!fromDet && syn && !ack) {
        if (it != m_streams.end()) {
            if (it->second->haveBase || it->second->next > 0 || it->second->closeReported) {
                Close(*it->second, t);
                m_streams.erase(it);
                it = m_streams.end();
            }
        }
        if (it == m_streams.end()) {
            auto s = std::make_unique<Stream>();
            s->no = ++m_connections;
            m_listener->ImageConnection(t, s->no);
            it = m_streams.emplace(hostPort, std::move(s)).first;
        }
        return;
    }
    if (it == m_streams.end()) {
        // The capture began with the connection open, or a segment of one
        // that has ended: a new connection either way.
        if (p.payloadLength == 0) return;
        auto s = std::make_unique<Stream>();
        s->no = ++m_connections;
        m_listener->ImageConnection(t, s->no);
        it = m_streams.emplace(hostPort, std::move(s)).first;
    }
    Stream& s = *it->second;
    const bool fin = (p.flags & kTcpFin) != 0, rst = (p.flags & kTcpRst) != 0;
    if (!fromDet) {
        if (p.payloadLength > 0) m_listener->HostImageData(t, p.payloadLength);
        if (fin || rst) {
            s.hostClosed = true;
            if (!s.closeReported) {
                s.closeReported = true;
                m_listener->ImageClosed(t, s.no, false, rst);
            }
            if (rst || s.detClosed) {
                Close(s, t);
                m_streams.erase(it);
            }
        }
        return;
    }
    if (syn) {
        if (!s.haveBase) {
            s.haveBase = true;
            s.baseSeq = p.seq + 1;
        }
        return;
    }
    if (!s.haveBase) {
        if (p.payloadLength == 0) return;
        s.haveBase = true;
        s.baseSeq = p.seq;
    }
    uint64_t off = 0;
    const bool inStream = s.Offset(p.seq, &off);
    if (p.payloadLength > 0) {
        if (inStream)
            Deliver(s, t, off, p.payload, p.capturedLength, p.payloadLength);
        else
            m_listener->Retransmission(p.payloadLength);
    }
    if (rst || fin) {
        if (fin && inStream) {
            // Bytes missing right before the end are a gap too.
            const uint64_t end = off + p.payloadLength;
            Flush(s, t, true);
            if (end > s.next) ReportGap(s, t, end - s.next, GapReason::NotCaptured);
        }
        s.detClosed = true;
        if (!s.closeReported) {
            s.closeReported = true;
            m_listener->ImageClosed(t, s.no, true, rst);
        }
        if (rst || s.hostClosed) {
            Close(s, t);
            m_streams.erase(it);
        }
    }
}

void CSessionDecoder::Deliver(Stream& s, int64_t t, uint64_t off, const uint8_t* data, size_t captured,
                              size_t length) {
    const uint64_t end = off + length;
    if (end <= s.next) {
        m_listener->Retransmission(length);
        return;
    }
    if (off < s.next) {
        const uint64_t skip = s.next - off;
        m_listener->Retransmission(skip);
        const size_t cut = static_cast<size_t>(std::min<uint64_t>(skip, captured));
        data += cut;
        captured -= cut;
        length -= static_cast<size_t>(skip);
        off = s.next;
    }
    if (off > s.next) {
        // Out of order: held until the hole before it is filled or given up.
        if (s.pendingBytes + captured > kMaxPending) Flush(s, t, false);
        if (off > s.next) {
            auto& seg = s.pending[off];
            if (length > seg.length) {
                s.pendingBytes -= seg.bytes.size();
                seg.bytes.assign(data, data + captured);
                seg.length = length;
                s.pendingBytes += captured;
            }
            return;
        }
        return Deliver(s, t, off, data, captured, length);
    }
    if (captured > 0) {
        m_listener->ImageData(t, s.no, s.next, data, captured);
        s.next += captured;
        s.played += captured;
    }
    if (captured < length) ReportGap(s, t, length - captured, GapReason::SnapLength);
    // Held segments that now fit.
    while (!s.pending.empty() && s.pending.begin()->first <= s.next) {
        auto node = s.pending.extract(s.pending.begin());
        s.pendingBytes -= node.mapped().bytes.size();
        const Stream::Segment& seg = node.mapped();
        const uint64_t segEnd = node.key() + seg.length;
        if (segEnd <= s.next) {
            m_listener->Retransmission(seg.length);
            continue;
        }
        Deliver(s, t, node.key(), seg.bytes.data(), seg.bytes.size(), static_cast<size_t>(seg.length));
    }
}

// The stream's next length bytes are not in the capture: reported, and
// the stream goes on after them.
void CSessionDecoder::ReportGap(Stream& s, int64_t t, uint64_t length, GapReason reason) {
    ReplayGap g;
    g.connection = s.no;
    g.offset = s.next;
    g.length = length;
    g.playedOffset = s.played;
    g.reason = reason;
    g.timeUs = t;
    m_listener->ImageGap(g);
    s.next += length;
}

void CSessionDecoder::Flush(Stream& s, int64_t t, bool all) {
    // The hole before the first held segment is given up: a gap.
    while (!s.pending.empty()) {
        const uint64_t first = s.pending.begin()->first;
        if (first > s.next) ReportGap(s, t, first - s.next, GapReason::NotCaptured);
        auto node = s.pending.extract(s.pending.begin());
        s.pendingBytes -= node.mapped().bytes.size();
        Deliver(s, t, node.key(), node.mapped().bytes.data(), node.mapped().bytes.size(),
                static_cast<size_t>(node.mapped().length));
        if (!all && s.pendingBytes <= kMaxPending / 2) return;
    }
}

void CSessionDecoder::Close(Stream& s, int64_t t) { Flush(s, t, true); }

void CSessionDecoder::Finish(int64_t lastTimeUs) {
    for (auto& e : m_streams) Close(*e.second, Rel(lastTimeUs));
    m_streams.clear();
}

// ---- the plan -----------------------------------------------------------------

namespace {

class PlanBuilder : public ISessionListener {
public:
    explicit PlanBuilder(ReplayPlan* plan) : m_plan(plan), m_s(plan->summary) {}

    void First(int64_t t) {
        if (!m_haveFirst) {
            m_haveFirst = true;
            m_first = t;
        }
    }
    void HostHandshake(int64_t t) override {
        First(t);
        ++m_s.handshakes;
        m_plan->handshakes.push_back({});
        m_haveHandshakeTime = true;
        m_handshakeTime = t;
    }
    void HandshakeAnswer(int64_t t, uint8_t status) override {
        First(t);
        if (m_plan->handshakes.empty() || m_plan->handshakes.back().answered) {
            ++m_s.handshakes;  // the capture began after the handshake
            m_plan->handshakes.push_back({});
        }
        m_plan->handshakes.back().answered = true;
        m_plan->handshakes.back().status = status;
        if (m_haveHandshakeTime)
            m_plan->handshakes.back().delayUs =
                static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(t - m_handshakeTime, 60000000)));
        m_haveHandshakeTime = false;
        if (status == 0) {
            ++m_s.accepted;
            ++m_session;
            if (!m_haveBase) {
                m_haveBase = true;
                m_base = t;
            }
        } else {
            ++m_s.occupied;
        }
    }
    void HostRelease(int64_t t) override {
        First(t);
        ++m_s.releaseNotices;
    }
    void HostRequest(int64_t t, uint32_t seq, bool needResp, const uint8_t* p, size_t n) override {
        First(t);
        ++m_s.commandSends;
        auto& cmds = m_plan->commands;
        const bool again = !cmds.empty() && seq != 0 && cmds.back().seq == seq && cmds.back().needResp == needResp &&
                           cmds.back().payload.size() == n && std::equal(p, p + n, cmds.back().payload.begin());
        if (!again) {
            ReplayPlan::Command c;
            c.payload.assign(p, p + n);
            c.seq = seq;
            c.needResp = needResp;
            cmds.push_back(std::move(c));
            m_sendTimes.emplace_back();
        }
        cmds.back().sends.push_back({});
        m_sendTimes.back().push_back(t);
    }
    void DetectorResponse(int64_t t, uint32_t buddy) override {
        First(t);
        ++m_s.responses;
        auto& cmds = m_plan->commands;
        // The acknowledged command is a recent one with that number; each
        // acknowledgement answers its earliest transmission not yet answered.
        for (size_t back = 0; back < cmds.size() && back < 64; ++back) {
            const size_t i = cmds.size() - 1 - back;
            if (cmds[i].seq != buddy) continue;
            for (size_t k = 0; k < cmds[i].sends.size(); ++k) {
                auto& send = cmds[i].sends[k];
                if (send.acked) continue;
                send.acked = true;
                const int64_t d = t - m_sendTimes[i][k];
                send.delayUs = static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(d, 60000000)));
                return;
            }
            return;
        }
    }
    void HostResponse(int64_t t) override {
        First(t);
        ++m_s.hostResponses;
    }
    void HostHeartBeat(int64_t t) override {
        First(t);
        ++m_s.heartBeatsFromHost;
    }
    void HostOther(int64_t t) override {
        First(t);
        ++m_s.otherFromHost;
    }
    void DetectorRequest(int64_t t, uint64_t, uint32_t seq, bool, const uint8_t*, size_t) override {
        First(t);
        ++m_s.detectorRequests;
        m_plan->requests.push_back({m_session, seq, 0});
    }
    void DetectorHeartBeat(int64_t t, const uint8_t*, size_t) override {
        First(t);
        ++m_s.heartBeatsFromDetector;
    }
    void DetectorOther(int64_t t, const uint8_t*, size_t) override {
        First(t);
        ++m_s.otherFromDetector;
    }
    void ImageConnection(int64_t t, uint32_t c) override {
        First(t);
        m_s.imageConnections = std::max(m_s.imageConnections, c);
    }
    void ImageData(int64_t, uint32_t, uint64_t, const uint8_t*, size_t n) override { m_s.imageBytes += n; }
    void ImageGap(const ReplayGap& g) override {
        ++m_s.gapCount;
        m_s.gapBytes += g.length;
        if (m_s.gaps.size() < ReplaySummary::kMaxListedGaps) m_s.gaps.push_back(g);
    }
    void HostImageData(int64_t, size_t n) override { m_s.hostImageBytes += n; }
    void Retransmission(uint64_t bytes) override {
        ++m_s.retransmissions;
        m_s.retransmittedBytes += bytes;
    }
    void Skipped(SkipReason r) override { ++m_s.skipped[static_cast<size_t>(r)]; }

    void Done() {
        m_plan->timeBaseUs = m_haveBase ? m_base : m_first;
        for (auto& g : m_s.gaps) g.timeUs -= m_plan->timeBaseUs;
        for (const auto& h : m_plan->handshakes)
            if (!h.answered) ++m_s.unanswered;
        m_s.commands = m_plan->commands.size();
        for (const auto& c : m_plan->commands) {
            if (!c.needResp) continue;
            bool any = false;
            for (const auto& s : c.sends) any = any || s.acked;
            if (!any) ++m_s.unacknowledged;
        }
        // The lowest number from each request to its session's end.
        auto& rq = m_plan->requests;
        uint32_t lowest = 0, session = 0;
        bool have = false;
        for (size_t i = rq.size(); i-- > 0;) {
            if (!have || rq[i].session != session) {
                session = rq[i].session;
                lowest = 0;
                have = true;
            }
            if (rq[i].seq != 0 && (lowest == 0 || rq[i].seq < lowest)) lowest = rq[i].seq;
            rq[i].lowestRest = lowest;
        }
    }
    bool Any() const { return m_haveFirst; }

private:
    ReplayPlan* m_plan;
    ReplaySummary& m_s;
    std::vector<std::vector<int64_t>> m_sendTimes;  // per command, per transmission
    uint32_t m_session = 0;
    bool m_haveHandshakeTime = false;
    int64_t m_handshakeTime = 0;
    bool m_haveFirst = false, m_haveBase = false;
    int64_t m_first = 0, m_base = 0;
};

using Reader = std::function<bool(const CaptureVisitor&, std::string*)>;

bool Load(const Reader& read, const std::string& want, ReplayPlan* plan, std::string* error) {
    CDetectorFinder finder;
    CaptureVisitor find;
    find.packet = [&](const CapturedPacket& p) { finder.OnPacket(p); };
    if (!read(find, error)) return false;
    if (!finder.Choose(want, &plan->detector, error)) return false;

    PlanBuilder builder(plan);
    CSessionDecoder decoder(plan->detector, 0, &builder, true);
    ReplaySummary& s = plan->summary;
    s.detector = plan->detector.Text();
    s.host = plan->detector.HostText();
    bool haveTime = false;
    CaptureVisitor visit;
    visit.packet = [&](const CapturedPacket& p) {
        ++s.records;
        if (!haveTime) {
            haveTime = true;
            s.firstUs = p.timeUs;
        }
        s.lastUs = std::max(s.lastUs, p.timeUs);
        decoder.OnPacket(p);
    };
    visit.skipped = [&](SkipReason r) {
        ++s.records;
        decoder.OnSkipped(r);
    };
    if (!read(visit, error)) return false;
    decoder.Finish(s.lastUs);
    builder.Done();
    return true;
}

}  // namespace

bool LoadReplayPlan(const std::string& path, const std::string& want, ReplayPlan* plan, std::string* error) {
    *plan = ReplayPlan{};
    plan->path = path;
    return Load([&](const CaptureVisitor& v, std::string* e) { return ReadCaptureFile(path, v, e); }, want, plan,
                error);
}

bool LoadReplayPlanBytes(const uint8_t* data, size_t n, const std::string& want, ReplayPlan* plan,
                         std::string* error) {
    *plan = ReplayPlan{};
    return Load([&](const CaptureVisitor& v, std::string* e) { return ReadCaptureBytes(data, n, v, e); }, want,
                plan, error);
}

bool ReplayCapture(const ReplayPlan& plan, ISessionListener* listener, bool image,
                   const std::function<bool()>& stopped, std::string* error) {
    CSessionDecoder decoder(plan.detector, plan.timeBaseUs, listener, image);
    CaptureVisitor visit;
    int64_t last = 0;
    visit.packet = [&](const CapturedPacket& p) {
        last = std::max(last, p.timeUs);
        decoder.OnPacket(p);
    };
    visit.skipped = [&](SkipReason r) { decoder.OnSkipped(r); };
    visit.stopped = stopped;
    if (!ReadCaptureFile(plan.path, visit, error)) return false;
    decoder.Finish(last);
    return true;
}

std::string ReplaySummary::Text() const {
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\n"; };
    auto n = [](uint64_t v) { return std::to_string(v); };
    line("capture: " + n(records) + " records over " + Seconds(lastUs - firstUs));
    line("detector " + detector + " (heartbeat port " +
         std::to_string(std::stoul(detector.substr(detector.find(':') + 1)) + 1) + ", image port " +
         std::to_string(wire::kImagePort) + "), host " + host);
    line("handshakes: " + n(handshakes) + " (" + n(accepted) + " accepted, " + n(occupied) + " occupied, " +
         n(unanswered) + " unanswered)");
    line("commands: " + n(commands) + " (" + n(commandSends) + " transmissions), " + n(responses) +
         " responses, " + n(unacknowledged) + " unacknowledged");
    line("release notices: " + n(releaseNotices));
    line("detector requests: " + n(detectorRequests) + ", host responses: " + n(hostResponses));
    line("heartbeats: " + n(heartBeatsFromDetector) + " from the detector, " + n(heartBeatsFromHost) +
         " from the host");
    line("other datagrams: " + n(otherFromDetector) + " from the detector, " + n(otherFromHost) + " from the host");
    line("image: " + n(imageConnections) + " connection(s), " + n(imageBytes) + " bytes from the detector, " +
         n(hostImageBytes) + " bytes from the host");
    line("retransmissions: " + n(retransmissions) + " (" + n(retransmittedBytes) + " bytes)");
    if (gapCount == 0) {
        line("gaps: none");
    } else {
        line("gaps: " + n(gapCount) + " (" + n(gapBytes) + " bytes)");
        for (const auto& g : gaps)
            line("  connection " + std::to_string(g.connection) + ", offset " + n(g.offset) + ": " + n(g.length) +
                 " bytes " + GapReasonText(g.reason) + " (at " + Seconds(g.timeUs) + ")");
        if (gapCount > gaps.size()) line("  ... " + n(gapCount - gaps.size()) + " more");
    }
    uint64_t unusable = 0;
    for (uint64_t v : skipped) unusable += v;
    line("unusable records: " + n(unusable));
    for (size_t r = 0; r < kSkipReasons; ++r)
        if (skipped[r]) line("  " + n(skipped[r]) + " x " + SkipReasonText(static_cast<SkipReason>(r)));
    return t;
}

// ---- the script -----------------------------------------------------------------

CReplayScript::CReplayScript(std::shared_ptr<const ReplayPlan> plan, double speed)
    : m_plan(std::move(plan)), m_speed(speed > 0 ? speed : 1.0) {}

bool CReplayScript::AnswerHandshake(uint8_t* status, uint32_t* delayMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_counts.handshakes;
    const size_t i = m_nextHandshake++;
    *status = 0;
    *delayMs = 0;
    if (i < m_plan->handshakes.size()) {
        if (!m_plan->handshakes[i].answered) return false;
        *status = m_plan->handshakes[i].status;
        *delayMs = static_cast<uint32_t>(m_plan->handshakes[i].delayUs / 1000.0 / m_speed + 0.5);
    }
    if (*status == 0) {
        if (!m_accepted) {
            m_accepted = true;
            // The recorded times count from the answer, which leaves after its delay.
            m_acceptedAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(*delayMs);
        }
        m_anchor = Anchor::NewSession;
    }
    return true;
}

bool CReplayScript::AnswerRequest(const uint8_t* payload, size_t n, uint32_t, bool repeat, uint32_t* delayMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto& cmds = m_plan->commands;
    if (repeat && m_current >= 0) {
        ++m_sendNo;
    } else {
        m_current = -1;
        for (size_t i = m_nextCommand; i < cmds.size(); ++i) {
            if (cmds[i].payload.size() == n && std::equal(payload, payload + n, cmds[i].payload.begin())) {
                m_current = static_cast<long>(i);
                m_nextCommand = i + 1;
                break;
            }
        }
        m_sendNo = 0;
        ++(m_current >= 0 ? m_counts.matched : m_counts.unmatched);
    }
    *delayMs = 0;
    if (m_current < 0) return true;  // not in the capture: the ordinary acknowledgement
    const auto& sends = cmds[static_cast<size_t>(m_current)].sends;
    const ReplayPlan::Send& s = sends[std::min(m_sendNo, sends.size() - 1)];
    *delayMs = static_cast<uint32_t>(s.delayUs / 1000.0 / m_speed + 0.5);
    return s.acked;
}

uint32_t CReplayScript::Renumber(uint64_t index, uint32_t seq) {
    if (seq == 0) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    ReplayPlan::Request rq{m_session, seq, seq};
    if (index < m_plan->requests.size() && m_plan->requests[index].seq == seq) rq = m_plan->requests[index];
    if (rq.lowestRest == 0 || rq.lowestRest > seq) rq.lowestRest = seq;
    if (m_anchor != Anchor::None || rq.session != m_session) {
        // The first request of a session of the replay starts at 1, one of a
        // recorded session that the replay's session goes on with follows
        // the highest number so far; the recorded distances stay.
        if (m_anchor == Anchor::NewSession) m_highest = 0;
        const int64_t start = static_cast<int64_t>(m_highest) + 1;
        m_offset = start - static_cast<int64_t>(rq.lowestRest);
        m_session = rq.session;
        m_anchor = Anchor::None;
    }
    const int64_t v = std::max<int64_t>(1, std::min<int64_t>(0xFFFFFFFFll, static_cast<int64_t>(seq) + m_offset));
    m_highest = std::max(m_highest, static_cast<uint32_t>(v));
    return static_cast<uint32_t>(v);
}

bool CReplayScript::Accepted(std::chrono::steady_clock::time_point* when) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_accepted && when) *when = m_acceptedAt;
    return m_accepted;
}

void CReplayScript::Rewind() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nextCommand = 0;
    m_current = -1;
    if (m_anchor == Anchor::None) m_anchor = Anchor::GoOn;
}

CReplayScript::Counts CReplayScript::GetCounts() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counts;
}

}  // namespace sim
}  // namespace fpd
