// The package's event sink: it answers the library on the library's threads
// and hands everything over to the package's queues.
//
// Which thread calls what (all of them may overlap):
//   - CheckPacketFormat, OnPacketReceived: the command dispatch job and the
//     image dispatch job. They hold no lock of the library, so
//     OnPacketReceived may wait for room in a full queue: the image ring and
//     then TCP hold the detector back, and nothing is lost.
//   - OnUdpchannelstateChanged, OnImagechannelstateChanged: Open, Close, the
//     supervision job and the image I/O thread, partly while the library holds
//     its send or tcp lock. They only queue the event and never wait.
// Only a callable framing takes the GIL (in its Check); nothing else here
// touches Python. The memory the library passes is copied before the call
// returns.
#ifndef FPDCONN_PY_PACKAGESINK_H
#define FPDCONN_PY_PACKAGESINK_H

#include "BoundedQueue.h"
#include "FrameAssembly.h"
#include "Framing.h"
#include "Wakeup.h"
#include "fpdconn/FpdConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fpdpy {

// An image unit, copied out of the library's ring.
struct Unit {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// A command-channel packet with its sender.
struct Packet {
    std::vector<uint8_t> bytes;
    std::string ip;
    uint16_t port = 0;
};

enum class StateChannel { Command = 0, Image = 1 };

struct StateEvent {
    StateChannel channel = StateChannel::Command;
    int32_t value = 0;  // command: 1 usable, 0 not; image: the ChannelState
    double time = 0;    // seconds of the monotonic clock (Python's time.monotonic)
};

struct SinkStats {
    uint64_t units = 0;
    uint64_t unitBytes = 0;
    uint64_t packets = 0;
    uint64_t packetBytes = 0;
    uint64_t heartBeats = 0;
    uint64_t stateChanges = 0;
    uint64_t commandBreaks = 0;
    uint64_t commandRepairs = 0;
    uint64_t imageBreaks = 0;
    uint64_t imageRepairs = 0;
    uint64_t unitWaits = 0;    // a unit waited for room in the unit queue
    uint64_t packetWaits = 0;  // a packet waited for room in the packet queue
    uint64_t unitsDropped = 0;    // no room while the connection was closing
    uint64_t packetsDropped = 0;
    uint64_t stateEventsDropped = 0;  // the oldest state event made room
    uint64_t frames = 0;              // frames finished (with frames on)
    uint64_t framesFailed = 0;        // of those, not ok
    uint64_t framesIncomplete = 0;    // interrupted by the next frame, not delivered
    uint64_t frameWaits = 0;          // a frame waited for a free buffer of the pool
    uint64_t unitsUnframed = 0;       // units that belong to no frame of the format
};

// The detector's heartbeat datagram: 64 bytes, first word 0x8DAB5F70
// (little-endian), then the type byte 0xFF. The package recognises it
// itself, so the framing never sees it.
bool IsHeartBeatDatagram(const uint8_t* data, int32_t length);

class PackageSink final : public IFpdConnectionSink {
public:
    PackageSink(IFraming* framing, size_t unitQueue, size_t packetQueue, size_t stateQueue);
    PackageSink(const PackageSink&) = delete;
    PackageSink& operator=(const PackageSink&) = delete;
    ~PackageSink() = default;

    // ---- IFpdConnectionSink ----
    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                           int32_t* packetLength) override;
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) override;
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t reserved) override;
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override;

    // Around the library's Open and Close: state changes there are no breaks
    // or repairs; from the start of a close on, deliveries no longer wait.
    void BeginOpen();
    void EndOpen();
    void BeginClose();
    void EndClose();

    BoundedQueue<Unit>& Units() { return m_units; }
    BoundedQueue<Packet>& Packets() { return m_packets; }
    BoundedQueue<StateEvent>& States() { return m_states; }
    BoundedQueue<ReadyFrame>& Frames() { return m_frames; }
    Wakeup& Wake() { return m_wakeup; }

    // From now on units are assembled into frames of this format (units
    // already queued first, by the consumer's DrainUnits). The same format
    // again changes nothing; another one replaces the pool (frames held keep
    // their buffers). False when the image dispatch did not let go within
    // `wait` (it waits for a buffer of the old pool that the caller holds).
    bool EnableFrames(const FrameFormat& format, std::chrono::nanoseconds wait);
    // Assembles units that were queued before frames were on, as far as
    // buffers are at hand; true when it took one. Waits at most `wait` for
    // the image dispatch.
    bool DrainUnits(std::chrono::nanoseconds wait);

    SinkStats Stats() const;
    bool CommandOk() const { return m_cmdOk.load(); }

private:
    void DeliverUnit(const unsigned char* data, size_t n);
    void NoteState(StateChannel channel, int32_t value);

    IFraming* const m_framing;  // owned by the connection core, outlives the sink's use
    BoundedQueue<Unit> m_units;
    BoundedQueue<Packet> m_packets;
    BoundedQueue<StateEvent> m_states;
    BoundedQueue<ReadyFrame> m_frames{size_t{1} << 20};  // never more than the pool's buffers
    Wakeup m_wakeup;

    // Serialises the routing of units: the image dispatch (into the unit
    // queue, or into the assembler once frames are on and the queue is
    // empty) and the consumer's DrainUnits, so that units keep their order.
    std::mutex m_route;
    std::unique_ptr<FrameAssembler> m_assembler;  // guarded by m_route; null: units
    FrameCounters m_frameCount;
    // The assembler's format and pool, readable while the dispatch holds
    // m_route waiting for a buffer (Stop reaches the pool that way).
    std::mutex m_formatLock;
    std::unique_ptr<FrameFormat> m_format;  // guarded by m_formatLock
    std::shared_ptr<FramePool> m_pool;      // guarded by m_formatLock

    std::atomic<bool> m_inLifecycle{false};  // inside the package's open() or close()
    std::atomic<bool> m_cmdOk{false};

    // Channel history for breaks and repairs, guarded by m_stateLock (taken
    // while the library may hold its send or tcp lock: never waits).
    std::mutex m_stateLock;
    int32_t m_imageState = Closed;
    bool m_cmdBroken = false;
    bool m_imageBroken = false;

    struct Counters {
        std::atomic<uint64_t> units{0}, unitBytes{0}, packets{0}, packetBytes{0}, heartBeats{0}, stateChanges{0},
            commandBreaks{0}, commandRepairs{0}, imageBreaks{0}, imageRepairs{0}, unitWaits{0}, packetWaits{0},
            unitsDropped{0}, packetsDropped{0}, stateEventsDropped{0};
    } m_count;
};

}  // namespace fpdpy

#endif
