#include "SimCore.h"

#include "DemoFormat.h"
#include "wire/Packets.h"

#include <algorithm>
#include <cstdio>

namespace fpd {
namespace sim {

namespace {

size_t Index(HostPacketKind k) { return static_cast<size_t>(k); }

std::string EndpointText(const SimEndpoint& e) { return e.ip + ":" + std::to_string(e.port); }

// Puts a command header in front of n payload bytes. The payload may be null when n is 0, as for a
// bare acknowledgement, because the copy then moves nothing.
std::vector<uint8_t> CmdPacket(uint8_t type, bool needResp, uint32_t mySeq, uint32_t buddySeq,
                               const uint8_t* payload, size_t n) {
    std::vector<uint8_t> out(wire::kCmdHeaderSize + n, 0);
    wire::CmdHeader h;
    h.byPacketType = type;
    h.byNeedResp = needResp ? 1 : 0;
    h.uMySeqNo = mySeq;
    h.uBuddySeqNo = buddySeq;
    wire::WriteCmdHeader(out.data(), h);
    std::copy(payload, payload + n, out.begin() + wire::kCmdHeaderSize);
    return out;
}

}  // namespace

const char* HostPacketKindName(HostPacketKind kind) {
    switch (kind) {
    case HostPacketKind::Handshake: return "handshake";
    case HostPacketKind::ReleaseNotice: return "release notice";
    case HostPacketKind::OtherLink: return "link packet";
    case HostPacketKind::Request: return "request";
    case HostPacketKind::Response: return "response";
    case HostPacketKind::OtherCommand: return "command packet";
    case HostPacketKind::HeartBeat: return "heartbeat";
    case HostPacketKind::Unknown: return "unknown datagram";
    }
    return "?";
}

CSimCore::CSimCore(const SimConfig& config) : m_config(config) {
    // Brings the chunk size into 1..kMaxChunkPayload once, so code reading the stored config meets
    // neither 0 nor an oversized chunk; a configured 0 becomes 1.
    m_config.chunkPayload = std::max<uint32_t>(1, std::min<uint32_t>(m_config.chunkPayload,
                                                                     static_cast<uint32_t>(kMaxChunkPayload)));
}

// Only collects the text. The callers hold m_lock, and handing the lines back lets them be logged
// after it is released.
void CSimCore::Event(SimOutput* out, const std::string& text) const {
    if (m_config.eventLog) out->events.push_back(text);
}

// Needs m_lock held. The count keeps growing while the stored packets are capped at
// kMaxKeptPerKind, so Count() can exceed the size of Packets(). The kind and sequence number are
// read before the packet is moved into its queue.
void CSimCore::Record(HostPacket&& p) {
    const size_t k = Index(p.kind);
    ++m_counts[k];
    if (p.kind == HostPacketKind::Response) {
        m_responseSeqs.push_back(p.seq);
        // Drops the oldest half in one go, so the costly erase at the front of a vector happens
        // rarely. A response number dropped here can no longer satisfy WaitForResponseTo.
        if (m_responseSeqs.size() > kMaxKeptPerKind)
            m_responseSeqs.erase(m_responseSeqs.begin(), m_responseSeqs.begin() + kMaxKeptPerKind / 2);
    }
    m_kept[k].push_back(std::move(p));
    if (m_kept[k].size() > kMaxKeptPerKind) m_kept[k].pop_front();
    m_changed.notify_all();
}

SimOutput CSimCore::OnCommandDatagram(const uint8_t* p, size_t n, const SimEndpoint& from) {
    SimOutput out;
    std::lock_guard<std::mutex> lock(m_lock);
    HostPacket rec;
    rec.channel = SimChannel::Command;
    rec.from = from;
    rec.bytes.assign(p, p + n);
    rec.when = std::chrono::steady_clock::now();

    switch (wire::ClassifyDatagram(p, n)) {
    case wire::DatagramKind::LinkControl: {
        wire::LinkPacket link;
        wire::ReadLinkPacket(p, n, &link);
        if (link.byOperation == wire::kLinkOpHandshake) {
            rec.kind = HostPacketKind::Handshake;
            rec.heartBeatTimeoutMs = link.uHeartBeatTimeoutDuration;
            HandshakeMode mode = m_config.handshakeMode;
            uint8_t status = mode == HandshakeMode::Accept ? 0 : kOccupiedStatus;
            uint32_t delayMs = m_config.answerDelayMs;
            if (m_config.script) {
                const bool answer = m_config.script->AnswerHandshake(&status, &delayMs);
                mode = !answer ? HandshakeMode::Ignore : status == 0 ? HandshakeMode::Accept : HandshakeMode::Occupied;
            }
            if (mode != HandshakeMode::Ignore) {
                wire::LinkPacket reply;
                reply.byOperation = wire::kLinkOpHandshake;
                reply.byStatus = status;
                SimDatagram d;
                d.channel = SimChannel::Command;
                d.to = from;
                d.bytes.resize(wire::kLinkPacketSize);
                wire::WriteLinkPacket(d.bytes.data(), reply);
                d.delayMs = delayMs;
                out.datagrams.push_back(std::move(d));
            }
            if (mode == HandshakeMode::Accept) {
                m_hostKnown = true;
                m_host = from;
                m_nextSeq = 1;
                m_haveLastHostSeq = false;
                m_lastAckedHostSeq = 0;
            }
            Event(&out, "handshake from " + EndpointText(from) + " (heartbeat time-out " +
                            std::to_string(link.uHeartBeatTimeoutDuration) + " ms): " +
                            (mode == HandshakeMode::Accept ? "accepted"
                             : mode == HandshakeMode::Occupied ? "answered occupied" : "ignored"));
        } else if (link.byOperation == wire::kLinkOpRelease) {
            rec.kind = HostPacketKind::ReleaseNotice;
            if (m_hostKnown && m_host == from) m_hostKnown = false;
            Event(&out, "release notice from " + EndpointText(from));
        } else {
            rec.kind = HostPacketKind::OtherLink;
        }
        break;
    }
    case wire::DatagramKind::Command: {
        wire::CmdHeader h;
        wire::ReadCmdHeader(p, n, &h);
        if (h.byPacketType == wire::kTypeRequest) {
            rec.kind = HostPacketKind::Request;
            rec.seq = h.uMySeqNo;
            rec.needResp = h.byNeedResp == 1;
            rec.repeat = m_haveLastHostSeq && h.uMySeqNo != 0 && h.uMySeqNo == m_lastHostSeq;
            m_lastHostSeq = h.uMySeqNo;
            m_haveLastHostSeq = true;
            uint32_t delayMs = m_config.answerDelayMs;
            bool ack = m_config.ackEnabled;
            if (m_config.script)
                ack = m_config.script->AnswerRequest(p + wire::kCmdHeaderSize, n - wire::kCmdHeaderSize,
                                                     h.uMySeqNo, rec.repeat, &delayMs);
            if (rec.needResp && ack) {
                SimDatagram d;
                d.channel = SimChannel::Command;
                d.to = from;
                d.bytes = CmdPacket(wire::kTypeResponse, false, m_nextSeq > 1 ? m_nextSeq - 1 : 0,
                                    h.uMySeqNo, nullptr, 0);
                d.delayMs = delayMs;
                out.datagrams.push_back(std::move(d));
                m_lastAckedHostSeq = h.uMySeqNo;
            }
            if (m_config.interpretDemoCommands && !m_config.script && !rec.repeat)
                HandleDemoCommand(p + wire::kCmdHeaderSize, n - wire::kCmdHeaderSize, from, &out);
        } else if (h.byPacketType == wire::kTypeResponse) {
            rec.kind = HostPacketKind::Response;
            rec.seq = h.uBuddySeqNo;
        } else {
            rec.kind = HostPacketKind::OtherCommand;
        }
        break;
    }
    case wire::DatagramKind::ShortCommand:
        rec.kind = HostPacketKind::OtherCommand;
        break;
    case wire::DatagramKind::Ignored:
        rec.kind = HostPacketKind::Unknown;
        break;
    }
    Record(std::move(rec));
    return out;
}

// Runs with m_lock held. Acquisition commands only set flags in *out, and the caller starts or
// stops the stream from them.
void CSimCore::HandleDemoCommand(const uint8_t* payload, size_t n, const SimEndpoint& from,
                                 SimOutput* out) {
    DemoCommand cmd;
    // Undecodable payloads and packets that are themselves replies are dropped silently, so a
    // reply is never answered with another reply.
    if (!DecodeDemoCommand(payload, n, &cmd) || (cmd.code & kReplyFlag) != 0) return;
    DemoCommand reply;
    reply.tag = cmd.tag;
    reply.code = static_cast<uint8_t>(cmd.code | kReplyFlag);
    reply.status = kStatusDone;
    switch (cmd.code) {
    case kCmdIdentify:
        reply.args = {m_config.width, m_config.height, 16, m_config.serialNumber};
        break;
    case kCmdConfigure: {
        const uint32_t w = cmd.args.size() > 0 ? cmd.args[0] : 0;
        const uint32_t h = cmd.args.size() > 1 ? cmd.args[1] : 0;
        // Missing arguments were read as 0 and fail here. Both sides must fit 16 bits and width *
        // height * 2 must fit 32 bits: 65535 x 65535 passes the first test but gives 8589672450
        // and is refused. The 64-bit product keeps that test from wrapping.
        if (w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF || uint64_t{w} * h * 2 > 0xFFFFFFFFull) {
            reply.status = kStatusBadArgs;
        } else {
            m_config.width = static_cast<uint16_t>(w);
            m_config.height = static_cast<uint16_t>(h);
            if (cmd.args.size() > 2) m_config.framesPerSecond = cmd.args[2];
        }
        // Reports the settings now in force, so after a refusal the host reads back the unchanged
        // old values. The frame rate changes only when a third argument was sent.
        reply.args = {m_config.width, m_config.height, m_config.framesPerSecond};
        break;
    }
    case kCmdStartAcquisition:
        out->startStream = true;
        // A missing frame count becomes 0, which StartStream takes as endless. Size and rate are
        // copied now, so a later configure command does not alter this request.
        out->stream.frames = cmd.args.empty() ? 0 : cmd.args[0];
        out->stream.width = m_config.width;
        out->stream.height = m_config.height;
        out->stream.framesPerSecond = m_config.framesPerSecond;
        reply.args = {out->stream.frames};
        break;
    case kCmdStopAcquisition:
        out->stopStream = true;
        break;
    default:
        reply.status = kStatusUnknownCommand;
        break;
    }
    char text[96];
    std::snprintf(text, sizeof text, "command %s (0x%02X, tag %u): status %u", DemoCommandName(cmd.code),
                  cmd.code, cmd.tag, reply.status);
    Event(out, text);
    // The reply is a request in its own right: it takes the next sequence number, asks for a
    // response and becomes the packet BuildRepeat resends. As it goes to the sender and not to
    // m_host, it works even before a handshake. The Locked variant is required because m_lock is
    // already held and is not recursive.
    SimDatagram d;
    uint32_t seq = 0;
    // The reply goes where the command came from.
    if (BuildRequestLocked(EncodeDemoCommand(reply), true, RequestNumbering::Next, 0, from, &d, &seq)) {
        d.delayMs = m_config.answerDelayMs;
        out->datagrams.push_back(std::move(d));
    }
}

// The content is not checked: whatever arrives on this channel counts as a heartbeat.
void CSimCore::OnHeartBeatDatagram(const uint8_t* p, size_t n, const SimEndpoint& from) {
    std::lock_guard<std::mutex> lock(m_lock);
    HostPacket rec;
    rec.channel = SimChannel::HeartBeat;
    rec.kind = HostPacketKind::HeartBeat;
    rec.from = from;
    rec.bytes.assign(p, p + n);
    rec.when = std::chrono::steady_clock::now();
    Record(std::move(rec));
}

void CSimCore::OnImageData(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_imageByteCount += n;
    // Stored bytes stop at kMaxImageRecord while the byte count goes on. With room for 10 bytes
    // and 25 arriving, 10 are kept and the count grows by 25. The inner min keeps the unsigned
    // subtraction from wrapping.
    const size_t room = kMaxImageRecord - std::min(kMaxImageRecord, m_imageBytes.size());
    m_imageBytes.insert(m_imageBytes.end(), p, p + std::min(n, room));
    m_changed.notify_all();
}

void CSimCore::OnImageConnected(const SimEndpoint&) {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_imageConnections;
    m_imageConnected = true;
    m_changed.notify_all();
}

void CSimCore::OnImageDisconnected() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_imageConnected = false;
    m_changed.notify_all();
}

void CSimCore::OnFramesSent(uint32_t frames, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_framesSent += frames;
    m_imageBytesSent += bytes;
    m_changed.notify_all();
}

// False means there is nothing to send now, because heartbeats are off or no host is known. The
// target is the host's command port plus one, so a host on port 5000 gets them on 5001.
bool CSimCore::BuildHeartBeat(SimDatagram* out) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_config.heartBeatsEnabled || !m_hostKnown) return false;
    out->channel = SimChannel::HeartBeat;
    out->to = SimEndpoint{m_host.ip, static_cast<uint16_t>(m_host.port + 1)};
    out->bytes.assign(wire::kHeartBeatSize, 0);
    wire::BuildHeartBeat(out->bytes.data());
    out->delayMs = 0;
    return true;
}

// Needs m_lock held and leaves the check for a known host to the caller. An oversized payload is
// refused before a number is taken, so a failure leaves no gap in the numbering.
bool CSimCore::BuildRequestLocked(const std::vector<uint8_t>& payload, bool needResp,
                                  RequestNumbering numbering, uint32_t explicitSeq, const SimEndpoint& to,
                                  SimDatagram* out, uint32_t* seqUsed) {
    if (payload.size() > wire::kMaxPayload) return false;
    uint32_t seq = 0;
    switch (numbering) {
    // Only this mode advances the counter; unnumbered and explicit requests leave the next regular
    // number as it was.
    case RequestNumbering::Next: seq = m_nextSeq++; break;
    case RequestNumbering::Unnumbered: seq = 0; break;
    case RequestNumbering::Explicit: seq = explicitSeq; break;
    }
    out->channel = SimChannel::Command;
    out->to = to;
    out->bytes = CmdPacket(wire::kTypeRequest, needResp, seq, m_lastAckedHostSeq, payload.data(),
                           payload.size());
    out->delayMs = 0;
    // The complete packet is kept, whatever its numbering, so that a repeat is identical byte for
    // byte.
    m_lastRequest = out->bytes;
    if (seqUsed) *seqUsed = seq;
    return true;
}

bool CSimCore::BuildRequest(const std::vector<uint8_t>& payload, bool needResp, RequestNumbering numbering,
                            uint32_t explicitSeq, SimDatagram* out, uint32_t* seqUsed) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_hostKnown) return false;
    return BuildRequestLocked(payload, needResp, numbering, explicitSeq, m_host, out, seqUsed);
}

// Resends the stored packet with its old sequence and buddy numbers, to whichever host is known
// now. Fails until a first request has been built.
bool CSimCore::BuildRepeat(SimDatagram* out) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_hostKnown || m_lastRequest.empty()) return false;
    out->channel = SimChannel::Command;
    out->to = m_host;
    out->bytes = m_lastRequest;
    out->delayMs = 0;
    return true;
}

// Sends the bytes as given, with no header and no number, and leaves the packet kept for
// BuildRepeat alone. Image is refused because that channel is a TCP stream and has no datagrams.
bool CSimCore::BuildGarbage(SimChannel channel, const std::vector<uint8_t>& bytes, SimDatagram* out) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_hostKnown || channel == SimChannel::Image) return false;
    out->channel = channel;
    out->to = m_host;
    if (channel == SimChannel::HeartBeat) out->to.port = static_cast<uint16_t>(m_host.port + 1);
    out->bytes = bytes;
    out->delayMs = 0;
    return true;
}

void CSimCore::SetHandshakeMode(HandshakeMode m) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.handshakeMode = m;
}
void CSimCore::SetAckEnabled(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.ackEnabled = on;
}
// Applies to answers built from now on; those already handed out carry the delay they were built
// with.
void CSimCore::SetAnswerDelayMs(uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.answerDelayMs = ms;
}
void CSimCore::SetHeartBeatsEnabled(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.heartBeatsEnabled = on;
}
void CSimCore::SetHeartBeatIntervalMs(uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An interval of 0 is raised to 1 ms, so a timer armed from it cannot fire without pause.
    m_config.heartBeatIntervalMs = std::max<uint32_t>(ms, 1);
}
uint32_t CSimCore::HeartBeatIntervalMs() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_config.heartBeatIntervalMs;
}
void CSimCore::SetImageAcceptMode(ImageAcceptMode m) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config.imageAcceptMode = m;
}
ImageAcceptMode CSimCore::GetImageAcceptMode() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_config.imageAcceptMode;
}
// Stops heartbeats and detector requests until the next accepted handshake. The numbering stays as
// it is, since only that handshake resets it.
void CSimCore::ForgetHost() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hostKnown = false;
}
bool CSimCore::HostKnown() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_hostKnown;
}
// Still returns the last accepted endpoint after a release, so pair it with HostKnown().
SimEndpoint CSimCore::Host() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_host;
}
uint32_t CSimCore::NextRequestSeq() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nextSeq;
}

std::vector<HostPacket> CSimCore::Packets(HostPacketKind kind) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto& q = m_kept[Index(kind)];
    return std::vector<HostPacket>(q.begin(), q.end());
}

size_t CSimCore::Count(HostPacketKind kind) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counts[Index(kind)];
}

// The caller holds the lock; wait_for releases it while sleeping and holds it again whenever pred
// runs. The result is pred's value, so a condition that already holds returns true at once, even
// with a time-out of 0. Code that can make such a condition true must notify m_changed, or the
// waiter may sleep until its time-out.
template <class Pred>
bool CSimCore::WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Pred pred) const {
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

// n is a total since the last ClearRecords, not a number of new packets. To wait for one more,
// pass the earlier Count() plus 1.
bool CSimCore::WaitForCount(HostPacketKind kind, size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return WaitLocked(lock, timeoutMs, [&] { return m_counts[Index(kind)] >= n; });
}

// A response that came before the call also matches. Numbers restart at 1 with each accepted
// handshake while the list is kept, so a response from an earlier session can match unless
// ClearRecords was called in between.
bool CSimCore::WaitForResponseTo(uint32_t seq, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return WaitLocked(lock, timeoutMs, [&] {
        return std::find(m_responseSeqs.begin(), m_responseSeqs.end(), seq) != m_responseSeqs.end();
    });
}

std::vector<uint8_t> CSimCore::ImageBytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imageBytes;
}
uint64_t CSimCore::ImageByteCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imageByteCount;
}
// Tests the total received, not the stored bytes, so it can succeed for an n beyond what
// ImageBytes() returns.
bool CSimCore::WaitForImageBytes(uint64_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return WaitLocked(lock, timeoutMs, [&] { return m_imageByteCount >= n; });
}
size_t CSimCore::ImageConnections() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imageConnections;
}
bool CSimCore::ImageConnected() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imageConnected;
}
// Counts connections ever made, including closed ones; use ImageConnected() for the present state.
bool CSimCore::WaitForImageConnections(size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return WaitLocked(lock, timeoutMs, [&] { return m_imageConnections >= n; });
}
uint64_t CSimCore::FramesSent() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_framesSent;
}
uint64_t CSimCore::ImageBytesSent() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imageBytesSent;
}
bool CSimCore::WaitForFramesSent(uint64_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return WaitLocked(lock, timeoutMs, [&] { return m_framesSent >= n; });
}

// Clears only what was received from the host. The host, the numbering, the connection count and
// the sent totals survive, so waits on those must use values relative to an earlier reading. No
// notification is needed, because lowering counts cannot fulfil a wait.
void CSimCore::ClearRecords() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& q : m_kept) q.clear();
    for (auto& c : m_counts) c = 0;
    m_responseSeqs.clear();
    m_imageBytes.clear();
    m_imageByteCount = 0;
}

}  // namespace sim
}  // namespace fpd
