// The view's sink: frames found through the framing table are assembled on
// the image dispatch thread and handed over complete (CFrameHandover); the
// rest is counted, and the channel states are kept as a timeline.
//
// Threads: the connection calls it from its dispatch, supervision and I/O
// threads and from Open and Close; the view reads it from its own threads.
// The image path keeps its assembly to itself (image dispatch thread only)
// and counts with atomics; everything else is guarded by m_lock.
#ifndef FPDCTL_VIEW_VIEWSINK_H
#define FPDCTL_VIEW_VIEWSINK_H

#include "FrameHandover.h"
#include "Framing.h"

#include "fpdconn/FpdConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fpdctl {
namespace view {

struct SinkFigures {
    uint64_t framesComplete = 0;    // every unit placed, no check failed
    uint64_t framesIncomplete = 0;  // the next frame began before this one ended
    uint64_t framesFailed = 0;      // complete, but a unit failed a check
    uint64_t framesMissed = 0;      // frame numbers skipped over
    uint64_t imageUnits = 0;        // image-channel packets
    uint64_t imageBytes = 0;
    uint64_t commandPackets = 0;    // command-channel packets but heartbeats
    uint64_t heartBeats = 0;        // datagrams from the detector's heartbeat port
    double heartBeatAge = -1;       // seconds since the last one (-1: none yet)
    double commandAge = -1;         // seconds since the last command packet
    uint32_t lastFrameNo = 0;
};

// One change of a channel's state.
struct StateEntry {
    uint64_t seq = 0;     // counts from 1
    double time = 0;      // seconds since the sink was made
    std::string channel;  // "command" or "image"
    std::string from, to; // "Ok", "Not_connect", "Closed", ...
    uint64_t thread = 0;  // the system's id of the thread that reported it
};

// A command-channel packet that is no heartbeat, for the console.
struct CommandPacket {
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point when;
    std::vector<uint8_t> bytes;
};

class CViewSink : public IFpdConnectionSink {
public:
    CViewSink(CFraming& framing, CFrameHandover& frames, uint16_t heartBeatPort);
    virtual ~CViewSink() = default;
    CViewSink(const CViewSink&) = delete;
    CViewSink& operator=(const CViewSink&) = delete;

    // ---- IFpdConnectionSink ----
    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                           int32_t* packetLength) override;
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) override;
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t reserved) override;
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override;

    // While Open or Close runs, "not Ok" of the command channel is "Closed".
    void SetSettingUp(bool on) { m_settingUp = on; }

    SinkFigures Figures() const;
    // Channel states now ("Ok", "Not_connect", "Closed").
    std::string CommandState() const;
    std::string ImageState() const;
    // Timeline entries with seq > after (the last kMaxTimeline at most).
    std::vector<StateEntry> TimelineAfter(uint64_t after) const;
    // Waits for a command packet with seq > after that `match` accepts.
    bool WaitForPacket(uint64_t after, const std::function<bool(const CommandPacket&)>& match, uint32_t timeoutMs,
                       CommandPacket* out) const;
    uint64_t LastPacketSeq() const;

    static constexpr size_t kMaxTimeline = 500;
    static constexpr size_t kMaxPackets = 64;

private:
    void OnImageUnit(const unsigned char* data, int32_t length);
    void NoteState(const char* channel, std::string to);
    static const char* ImageStateName(int32_t state);

    CFraming& m_framing;
    CFrameHandover& m_frames;
    const uint16_t m_heartBeatPort;
    const std::chrono::steady_clock::time_point m_start;
    std::atomic<bool> m_settingUp{false};

    // Image dispatch thread only: the frame being assembled.
    Frame* m_frame = nullptr;
    bool m_frameBad = false;
    bool m_haveFrameNo = false;
    uint32_t m_lastSeenFrameNo = 0;

    // Written by the image dispatch thread, read anywhere.
    std::atomic<uint64_t> m_complete{0}, m_incomplete{0}, m_failed{0}, m_missed{0}, m_units{0}, m_bytes{0};
    std::atomic<uint32_t> m_lastFrameNo{0};

    mutable std::mutex m_lock;  // guards everything below
    mutable std::condition_variable m_packetArrived;
    uint64_t m_commandPackets = 0;
    uint64_t m_heartBeats = 0;
    bool m_haveHeartBeat = false, m_haveCommand = false;
    std::chrono::steady_clock::time_point m_lastHeartBeat, m_lastCommand;
    std::deque<CommandPacket> m_packets;
    uint64_t m_packetSeq = 0;
    std::deque<StateEntry> m_timeline;
    uint64_t m_stateSeq = 0;
    std::string m_commandState = "Closed";
    std::string m_imageState = "Closed";
};

// The system's id of the calling thread, as the library's log shows it.
uint64_t SystemThreadId();

}  // namespace view
}  // namespace fpdctl

#endif
