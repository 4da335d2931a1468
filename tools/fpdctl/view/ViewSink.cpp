#include "ViewSink.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fpdctl {
namespace view {

uint64_t SystemThreadId() {
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    return static_cast<uint64_t>(syscall(SYS_gettid));
#endif
}

CViewSink::CViewSink(CFraming& framing, CFrameHandover& frames, uint16_t heartBeatPort)
    : m_framing(framing), m_frames(frames), m_heartBeatPort(heartBeatPort), m_start(std::chrono::steady_clock::now()) {}

bool CViewSink::CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                                  int32_t* packetLength) {
    if (data == nullptr || length <= 0) return false;
    return m_framing.Check(data, length, packetCompleted, packetLength);
}

void CViewSink::OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) {
    if (data == nullptr || packetLength <= 0) return;
    if (senderInfo == nullptr) {
        OnImageUnit(data, packetLength);
        return;
    }
    // The sender: its address text in 16 bytes, then its port.
    uint16_t port = 0;
    std::memcpy(&port, static_cast<const unsigned char*>(senderInfo) + 16, sizeof port);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (port == m_heartBeatPort) {
            ++m_heartBeats;
            m_haveHeartBeat = true;
            m_lastHeartBeat = now;
            return;
        }
        ++m_commandPackets;
        m_haveCommand = true;
        m_lastCommand = now;
        CommandPacket p;
        p.seq = ++m_packetSeq;
        p.when = now;
        p.bytes.assign(data, data + packetLength);
        m_packets.push_back(std::move(p));
        if (m_packets.size() > kMaxPackets) m_packets.pop_front();
    }
    m_packetArrived.notify_all();
}

void CViewSink::OnImageUnit(const unsigned char* data, int32_t length) {
    m_units.fetch_add(1, std::memory_order_relaxed);
    m_bytes.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    FpdViewUnit unit{};
    if (!m_framing.Identify(data, length, &unit)) return;
    if (m_frame == nullptr || unit.frameNo != m_frame->frameNo || unit.width != m_frame->width ||
        unit.height != m_frame->height) {
        if (m_frame != nullptr) m_incomplete.fetch_add(1, std::memory_order_relaxed);
        if (m_haveFrameNo && unit.frameNo > m_lastSeenFrameNo + 1)
            m_missed.fetch_add(unit.frameNo - m_lastSeenFrameNo - 1, std::memory_order_relaxed);
        m_haveFrameNo = true;
        m_lastSeenFrameNo = unit.frameNo;
        m_frame = m_frames.Begin(unit.frameNo, unit.width, unit.height);
        m_frameBad = false;
    }
    const uint32_t flags = m_framing.Place(data, length, m_frame->pixels.data(), m_frame->width, m_frame->height);
    if (flags & FPD_VIEW_CHECK_FAILED) m_frameBad = true;
    if (flags & FPD_VIEW_FRAME_COMPLETE) {
        if (m_frameBad) {
            m_failed.fetch_add(1, std::memory_order_relaxed);
        } else {
            m_lastFrameNo.store(m_frame->frameNo, std::memory_order_relaxed);
            m_frames.Publish();
            m_complete.fetch_add(1, std::memory_order_relaxed);
        }
        m_frame = nullptr;
    }
}

const char* CViewSink::ImageStateName(int32_t state) {
    switch (state) {
    case Ok: return "Ok";
    case Not_connect: return "Not_connect";
    case Closed: return "Closed";
    case Break: return "Break";
    default: return "?";
    }
}

void CViewSink::NoteState(const char* channel, std::string to) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const uint64_t thread = SystemThreadId();
    std::lock_guard<std::mutex> g(m_lock);
    std::string& now = std::strcmp(channel, "command") == 0 ? m_commandState : m_imageState;
    StateEntry e;
    e.seq = ++m_stateSeq;
    e.time = t;
    e.channel = channel;
    e.from = now;
    e.to = to;
    e.thread = thread;
    now = std::move(to);
    m_timeline.push_back(std::move(e));
    if (m_timeline.size() > kMaxTimeline) m_timeline.pop_front();
}

void CViewSink::OnUdpchannelstateChanged(bool ok, int32_t) {
    NoteState("command", ok ? "Ok" : m_settingUp ? "Closed" : "Not_connect");
}

void CViewSink::OnImagechannelstateChanged(int32_t state, int32_t) { NoteState("image", ImageStateName(state)); }

SinkFigures CViewSink::Figures() const {
    SinkFigures f;
    f.framesComplete = m_complete.load(std::memory_order_relaxed);
    f.framesIncomplete = m_incomplete.load(std::memory_order_relaxed);
    f.framesFailed = m_failed.load(std::memory_order_relaxed);
    f.framesMissed = m_missed.load(std::memory_order_relaxed);
    f.imageUnits = m_units.load(std::memory_order_relaxed);
    f.imageBytes = m_bytes.load(std::memory_order_relaxed);
    f.lastFrameNo = m_lastFrameNo.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(m_lock);
    f.commandPackets = m_commandPackets;
    f.heartBeats = m_heartBeats;
    if (m_haveHeartBeat) f.heartBeatAge = std::chrono::duration<double>(now - m_lastHeartBeat).count();
    if (m_haveCommand) f.commandAge = std::chrono::duration<double>(now - m_lastCommand).count();
    return f;
}

std::string CViewSink::CommandState() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_commandState;
}

std::string CViewSink::ImageState() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_imageState;
}

std::vector<StateEntry> CViewSink::TimelineAfter(uint64_t after) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<StateEntry> out;
    for (const auto& e : m_timeline)
        if (e.seq > after) out.push_back(e);
    return out;
}

bool CViewSink::WaitForPacket(uint64_t after, const std::function<bool(const CommandPacket&)>& match,
                              uint32_t timeoutMs, CommandPacket* out) const {
    std::unique_lock<std::mutex> g(m_lock);
    uint64_t seen = after;
    return m_packetArrived.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& p : m_packets) {
            if (p.seq <= seen) continue;
            seen = p.seq;
            if (match(p)) {
                *out = p;
                return true;
            }
        }
        return false;
    });
}

uint64_t CViewSink::LastPacketSeq() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_packetSeq;
}

}  // namespace view
}  // namespace fpdctl
