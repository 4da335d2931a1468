/*
 * Sorts what the connection delivers into image chunks, replies, heartbeats and the rest, and
 * keeps totals and results for other threads to read or wait for. OnPacketReceived splits by
 * channel: image chunks go to OnImageChunk, which rebuilds one frame at a time and judges it when
 * its final chunk arrives, and command packets go to OnCommandPacket. Both update the shared state
 * under m_lock and signal m_changed, on which the Wait methods sleep. The readers return copies
 * made under the same lock.
 */
#include "DemoSink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fpd {
namespace sim {

std::string DescribeStateChange(const StateChange& c) {
    if (c.channel == SinkChannel::Command) return c.value ? "command channel: Ok" : "command channel: not Ok";
    const char* name = c.value == Ok ? "Ok" : c.value == Not_connect ? "Not_connect"
                     : c.value == Closed ? "Closed" : c.value == Break ? "Break" : "?";
    return std::string("image channel: ") + name + " (" + std::to_string(c.value) + ")";
}

// Leaves both outputs untouched when it returns false, so the caller must look at the result
// first. An incomplete packet still returns true, with *packetCompleted false.
bool CDemoSink::CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                                  int32_t* packetLength) {
    if (length <= 0) return false;
    bool complete = false;
    size_t len = 0;
    const DemoPacketKind kind = CheckDemoPacket(data, static_cast<size_t>(length), &complete, &len);
    if (kind == DemoPacketKind::None) return false;
    *packetCompleted = complete;
    *packetLength = static_cast<int32_t>(len);
    return true;
}

void CDemoSink::OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) {
    if (data == nullptr || packetLength <= 0) return;
    const size_t n = static_cast<size_t>(packetLength);
    // A null senderInfo marks the image channel. A packet there whose header does not check out is
    // counted and noted, but never assembled.
    if (senderInfo == nullptr) {
        if (n >= kImageChunkHeaderSize) {
            ImageChunkHeader h;
            if (ReadImageChunkHeader(data, n, &h)) {
                OnImageChunk(data, n);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_counters.otherImagePackets;
        Problem("image channel: a packet that is no image chunk (" + std::to_string(n) + " bytes)");
        return;
    }
    OnCommandPacket(data, n);
}

void CDemoSink::OnImageChunk(const uint8_t* data, size_t length) {
    ImageChunkHeader h;
    // The result can be ignored: OnPacketReceived has already read this same header successfully.
    ReadImageChunkHeader(data, length, &h);
    const uint8_t* payload = data + kImageChunkHeaderSize;
    const bool complete = length >= kImageChunkHeaderSize + h.uLength;
    // The CRC is the costly part: outside the lock (only this thread assembles).
    const bool crcOk = complete && Crc32(payload, h.uLength) == h.uPayloadCrc;
    const auto now = std::chrono::steady_clock::now();

    std::lock_guard<std::mutex> lock(m_lock);
    ++m_counters.chunks;
    m_counters.imageBytes += h.uLength;
    // Both times start at the first chunk, so StreamTimes yields a span of zero until a frame has
    // ended.
    if (!m_haveTimes) {
        m_haveTimes = true;
        m_firstChunk = now;
        m_lastFrameDone = now;
    }
    char text[128];
    // A frame opens when none is open or the number changes. If a frame's final chunk is lost,
    // this is where it shows: the next frame's first chunk finds the old one still open.
    if (!m_assembling || h.uFrameNo != m_curFrameNo) {
        if (m_assembling) {
            ++m_counters.framesIncomplete;
            std::snprintf(text, sizeof text, "frame %u: incomplete, %u of %u bytes", m_curFrameNo,
                          m_curReceived, m_curFrameBytes);
            Problem(text);
        }
        // After frame 4, frame 7 adds 7 - 4 - 1 = 2 missed frames. A lower number, as when a
        // stream starts again at 0, adds nothing.
        if (m_haveLastFrameNo && h.uFrameNo > m_lastSeenFrameNo + 1)
            m_counters.framesMissed += h.uFrameNo - m_lastSeenFrameNo - 1;
        m_assembling = true;
        m_curFrameNo = h.uFrameNo;
        m_curFrameBytes = h.uFrameBytes;
        m_curWidth = h.uWidth;
        m_curHeight = h.uHeight;
        m_curReceived = 0;
        m_curOk = true;
        if (m_keepLastFrame) m_curPixels.resize(h.uFrameBytes);
        m_haveLastFrameNo = true;
        m_lastSeenFrameNo = h.uFrameNo;
    }
    // Height needs no test of its own: the header check ties the frame size to width * height * 2,
    // so equal size and width mean equal height.
    if (h.uOffset != m_curReceived || h.uFrameBytes != m_curFrameBytes || h.uWidth != m_curWidth) {
        ++m_counters.orderErrors;
        m_curOk = false;
        std::snprintf(text, sizeof text, "frame %u: chunk at offset %u where %u was due", h.uFrameNo,
                      h.uOffset, m_curReceived);
        Problem(text);
    }
    if (!crcOk) {
        ++m_counters.crcErrors;
        m_curOk = false;
        std::snprintf(text, sizeof text, "frame %u: CRC error in the chunk at offset %u", h.uFrameNo, h.uOffset);
        Problem(text);
    }
    // The buffer was sized from the frame's first chunk, so a later chunk that claims a larger
    // frame could point past its end. The 64-bit sum cannot wrap.
    if (m_keepLastFrame && complete && uint64_t{h.uOffset} + h.uLength <= m_curPixels.size())
        std::memcpy(m_curPixels.data() + h.uOffset, payload, h.uLength);
    // Only a chunk at the expected place moves the mark. With 32768-byte chunks, losing the second
    // leaves it at 32768, so the chunks at 65536 and beyond each count as an order error. A chunk
    // with a bad CRC still moves it.
    if (h.uOffset == m_curReceived) m_curReceived += h.uLength;

    // The chunk that reaches the end closes the frame, whatever was lost before it; a gap makes
    // the frame failed, not incomplete.
    if (uint64_t{h.uOffset} + h.uLength == h.uFrameBytes) {
        m_assembling = false;
        m_lastFrameDone = now;
        // Set for failed frames too, unlike the number that LastFrame returns.
        m_counters.lastFrameNo = h.uFrameNo;
        m_counters.haveFrame = true;
        if (m_curOk && m_curReceived == m_curFrameBytes) {
            ++m_counters.framesVerified;
            if (m_keepLastFrame) {
                // Swapping saves a copy of the pixels; the old buffer is resized and reused for
                // the next frame.
                m_lastPixels.swap(m_curPixels);
                m_lastWidth = m_curWidth;
                m_lastHeight = m_curHeight;
                m_lastFrameNo = m_curFrameNo;
                m_haveLastFrame = true;
            }
        } else {
            ++m_counters.framesFailed;
        }
        m_changed.notify_all();
    }
}

void CDemoSink::OnCommandPacket(const uint8_t* data, size_t length) {
    bool complete = false;
    size_t len = 0;
    const DemoPacketKind kind = CheckDemoPacket(data, length, &complete, &len);
    std::lock_guard<std::mutex> lock(m_lock);
    if (kind == DemoPacketKind::HeartBeat) {
        ++m_counters.heartBeats;
    } else if (kind == DemoPacketKind::Command) {
        DemoCommand c;
        DecodeDemoCommand(data, length, &c);
        // A reply has the top bit set in its code: command 0x10 comes back as 0x90.
        if (c.code & kReplyFlag) {
            ++m_counters.replies;
            m_replies.push_back(std::move(c));
            // The 1001st reply pushes out the oldest 500, which leaves 501 and bounds the memory
            // of a long run.
            if (m_replies.size() > 1000) m_replies.erase(m_replies.begin(), m_replies.begin() + 500);
        } else {
            ++m_counters.detectorCommands;
        }
    } else {
        ++m_counters.otherPackets;
    }
    m_changed.notify_all();
}

void CDemoSink::Problem(const std::string& text) {
    if (m_problems.size() < kMaxProblems) m_problems.push_back(text);
}

void CDemoSink::NoteStateChange(SinkChannel channel, int32_t value) {
    StateChange c;
    c.when = std::chrono::steady_clock::now();
    c.channel = channel;
    c.value = value;
    std::function<void(const StateChange&)> cb;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (channel == SinkChannel::Command) m_cmdOk = value != 0;
        else m_imageState = value;
        m_stateChanges.push_back(c);
        if (m_stateChanges.size() > 10000) m_stateChanges.erase(m_stateChanges.begin(), m_stateChanges.begin() + 5000);
        // Copied under the lock but called after its release: m_lock is not recursive, so a
        // callback that asks for Counters() would otherwise deadlock.
        cb = m_stateCallback;
        m_changed.notify_all();
    }
    if (cb) cb(c);
}

void CDemoSink::OnUdpchannelstateChanged(bool ok, int32_t) { NoteStateChange(SinkChannel::Command, ok ? 1 : 0); }

void CDemoSink::OnImagechannelstateChanged(int32_t state, int32_t) { NoteStateChange(SinkChannel::Image, state); }

void CDemoSink::SetStateChangeCallback(std::function<void(const StateChange&)> cb) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stateCallback = std::move(cb);
}

void CDemoSink::SetKeepLastFrame(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_keepLastFrame = on;
}

DemoSinkCounters CDemoSink::Counters() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counters;
}

std::vector<StateChange> CDemoSink::StateChanges() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stateChanges;
}

bool CDemoSink::CommandChannelOk() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cmdOk;
}

int32_t CDemoSink::ImageChannelState() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imageState;
}

std::vector<std::string> CDemoSink::Problems() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_problems;
}

// n is a total since construction or the last Reset, not a number of new frames. Returns false on
// timeout.
bool CDemoSink::WaitForFrames(uint64_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_counters.framesVerified + m_counters.framesFailed >= n;
    });
}

bool CDemoSink::WaitForHeartBeats(uint64_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_counters.heartBeats >= n; });
}

// Searches the stored replies before it sleeps, so a reply that came before the call is found too.
// Reusing a tag with the same code can therefore return an older reply.
bool CDemoSink::WaitForReply(uint8_t code, uint16_t tag, uint32_t timeoutMs, DemoCommand* reply) const {
    std::unique_lock<std::mutex> lock(m_lock);
    const uint8_t want = static_cast<uint8_t>(code | kReplyFlag);
    // Points into m_replies, yet stays valid: the wait ends, lock held, as soon as it is set, and
    // the copy is made before the lock is released.
    const DemoCommand* found = nullptr;
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& r : m_replies)
            if (r.code == want && r.tag == tag) found = &r;
        return found != nullptr;
    });
    if (found && reply) *reply = *found;
    return found != nullptr;
}

bool CDemoSink::WaitForStateChanges(size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_stateChanges.size() >= n; });
}

// Null output pointers are skipped, so a caller can ask for just the parts it needs.
bool CDemoSink::LastFrame(std::vector<uint8_t>* pixels, uint16_t* width, uint16_t* height, uint32_t* frameNo) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_haveLastFrame) return false;
    if (pixels) *pixels = m_lastPixels;
    if (width) *width = m_lastWidth;
    if (height) *height = m_lastHeight;
    if (frameNo) *frameNo = m_lastFrameNo;
    return true;
}

bool CDemoSink::StreamTimes(std::chrono::steady_clock::time_point* first,
                            std::chrono::steady_clock::time_point* last) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_haveTimes) return false;
    *first = m_firstChunk;
    *last = m_lastFrameDone;
    return true;
}

// Clears the history and any half-built frame, but keeps the channel states, the callback and the
// keep-frame setting. If it is called in the middle of a frame, the next chunk opens that frame
// anew and counts as out of order.
void CDemoSink::Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_counters = DemoSinkCounters();
    m_stateChanges.clear();
    m_problems.clear();
    m_replies.clear();
    m_assembling = false;
    m_haveLastFrameNo = false;
    m_haveLastFrame = false;
    m_haveTimes = false;
}

}  // namespace sim
}  // namespace fpd
