// A sink for the demo formats (DemoFormat.h): recognises image chunks,
// command payloads and heartbeats, reassembles frames from their chunks,
// verifies every frame (every chunk's CRC, chunks in order and without gaps,
// the frame complete), counts everything and logs channel-state changes.
//
// The connection calls it from several threads at once (the image dispatch,
// the command dispatch, the supervision job, Open and Close); all state is
// guarded by m_lock ("guards everything below"). CheckPacketFormat keeps no
// state at all.
#ifndef FPDSIM_DEMOSINK_H
#define FPDSIM_DEMOSINK_H

#include "DemoFormat.h"
#include "fpdconn/FpdConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fpd {
namespace sim {

struct DemoSinkCounters {
    uint64_t framesVerified = 0;    // complete, every chunk in order, every CRC right
    uint64_t framesFailed = 0;      // complete but with a CRC or order error
    uint64_t framesIncomplete = 0;  // abandoned: the next frame began before this one ended
    uint64_t framesMissed = 0;      // frame numbers skipped over
    uint64_t chunks = 0;
    uint64_t imageBytes = 0;        // payload bytes of all chunks
    uint64_t crcErrors = 0;
    uint64_t orderErrors = 0;       // a chunk not where the frame stood
    uint64_t otherImagePackets = 0; // an accepted packet on the image channel that is no chunk
    uint64_t heartBeats = 0;        // heartbeat datagrams from the detector
    uint64_t replies = 0;           // detector replies to commands
    uint64_t detectorCommands = 0;  // demo commands the detector sent on its own
    uint64_t otherPackets = 0;      // accepted on the command channel, but none of the above
    uint32_t lastFrameNo = 0;       // of the last complete frame
    bool haveFrame = false;
};

enum class SinkChannel { Command, Image };

struct StateChange {
    std::chrono::steady_clock::time_point when;
    SinkChannel channel = SinkChannel::Command;
    int32_t value = 0;  // command channel: 1 usable, 0 not; image channel: the ChannelState
};
// "command channel: Ok", "image channel: Not_connect (2)", ...
std::string DescribeStateChange(const StateChange& c);

class CDemoSink : public IFpdConnectionSink {
public:
    CDemoSink() = default;
    CDemoSink(const CDemoSink&) = delete;
    CDemoSink& operator=(const CDemoSink&) = delete;
    virtual ~CDemoSink() = default;

    // ---- IFpdConnectionSink ----
    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                           int32_t* packetLength) override;
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) override;
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t reserved) override;
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override;

    // Called for each state change as it happens, on the connection's thread,
    // without the sink's lock. Set it before Open.
    void SetStateChangeCallback(std::function<void(const StateChange&)> cb);
    // Keep a copy of the last complete frame (on by default).
    void SetKeepLastFrame(bool on);

    DemoSinkCounters Counters() const;
    std::vector<StateChange> StateChanges() const;
    bool CommandChannelOk() const;
    int32_t ImageChannelState() const;
    // The first problems found, for a summary ("frame 7: CRC error at offset 65536").
    std::vector<std::string> Problems() const;

    // Waits until complete frames (verified or failed) reach n.
    bool WaitForFrames(uint64_t n, uint32_t timeoutMs) const;
    bool WaitForHeartBeats(uint64_t n, uint32_t timeoutMs) const;
    // Waits for the reply to the command with `code` and `tag`.
    bool WaitForReply(uint8_t code, uint16_t tag, uint32_t timeoutMs, DemoCommand* reply) const;
    bool WaitForStateChanges(size_t n, uint32_t timeoutMs) const;

    // The last complete and verified frame: pixels (16-bit little-endian),
    // size and number. False when none has been verified yet.
    bool LastFrame(std::vector<uint8_t>* pixels, uint16_t* width, uint16_t* height, uint32_t* frameNo) const;
    // Time of the first chunk and of the last complete frame.
    bool StreamTimes(std::chrono::steady_clock::time_point* first,
                     std::chrono::steady_clock::time_point* last) const;

    void Reset();

    static constexpr size_t kMaxProblems = 20;

private:
    void OnImageChunk(const uint8_t* data, size_t length);
    void OnCommandPacket(const uint8_t* data, size_t length);
    void Problem(const std::string& text);  // m_lock held
    void NoteStateChange(SinkChannel channel, int32_t value);

    mutable std::mutex m_lock;  // guards everything below
    mutable std::condition_variable m_changed;
    std::function<void(const StateChange&)> m_stateCallback;
    bool m_keepLastFrame = true;
    DemoSinkCounters m_counters;
    std::vector<StateChange> m_stateChanges;
    bool m_cmdOk = false;
    int32_t m_imageState = 0;
    std::vector<std::string> m_problems;
    std::vector<DemoCommand> m_replies;

    // Frame being assembled.
    bool m_assembling = false;
    uint32_t m_curFrameNo = 0;
    uint32_t m_curFrameBytes = 0;
    uint16_t m_curWidth = 0;
    uint16_t m_curHeight = 0;
    uint32_t m_curReceived = 0;  // bytes in order from the start
    bool m_curOk = true;
    std::vector<uint8_t> m_curPixels;
    bool m_haveLastFrameNo = false;
    uint32_t m_lastSeenFrameNo = 0;

    // Last verified frame.
    std::vector<uint8_t> m_lastPixels;
    uint16_t m_lastWidth = 0;
    uint16_t m_lastHeight = 0;
    uint32_t m_lastFrameNo = 0;
    bool m_haveLastFrame = false;

    bool m_haveTimes = false;
    std::chrono::steady_clock::time_point m_firstChunk;
    std::chrono::steady_clock::time_point m_lastFrameDone;
};

}  // namespace sim
}  // namespace fpd

#endif
