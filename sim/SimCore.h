// The detector's side of the command and heartbeat channels, without sockets:
// what to answer to each datagram the host sends, what to send on its own,
// the fault knobs, and a record of everything the host sent.
//
// The socket front end (CDetectorSimulator) feeds every received datagram in
// and sends whatever comes back; tests can drive the core directly.
//
// Link state, as the detector sees it:
//
//   no host --handshake (Accept)--> host known: heartbeats flow to
//      ^                            host ip : host port + 1, requests numbered
//      |                            from 1 again
//      +------release notice--------+
//
// A new accepted handshake replaces the known host (also from another port).
//
// Thread safety: every public operation takes m_lock ("guards everything
// below"); waits use m_changed with a bounded time-out.
#ifndef FPDSIM_SIMCORE_H
#define FPDSIM_SIMCORE_H

#include "wire/Packets.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fpd {
namespace sim {

enum class SimChannel { Command, HeartBeat, Image };

// How the detector answers a handshake.
enum class HandshakeMode {
    Accept,    // status 0
    Occupied,  // status kOccupiedStatus: another host holds the detector
    Ignore,    // no answer at all
};
constexpr uint8_t kOccupiedStatus = 1;

// How the image listener treats the host's connect.
enum class ImageAcceptMode {
    Accept,        // listen and accept; a new connection replaces the old one
    Refuse,        // no listener: the connect is refused
    DropOnAccept,  // accept, then close at once
};

struct SimEndpoint {
    std::string ip;
    uint16_t port = 0;
    bool operator==(const SimEndpoint& o) const { return ip == o.ip && port == o.port; }
};

// Answers of a scripted detector (the replay of a capture, Replay.h) in
// place of the knobs; the core calls it with its own lock held.
class ISimScript {
public:
    virtual ~ISimScript() = default;
    // The answer to the next handshake: false for none, else its status
    // (0 accepts) and its delay in ms.
    virtual bool AnswerHandshake(uint8_t* status, uint32_t* delayMs) = 0;
    // Whether to acknowledge a host request that asks for a response, and
    // after how many ms. repeat: the same number as the previous request.
    virtual bool AnswerRequest(const uint8_t* payload, size_t n, uint32_t seq, bool repeat, uint32_t* delayMs) = 0;
};

struct SimConfig {
    std::string ip = "127.0.0.2";  // every socket binds to it
    uint16_t cmdPort = fpd::wire::kDefaultCmdPort;  // the heartbeat port is cmdPort + 1
    uint16_t imagePort = fpd::wire::kImagePort;
    uint32_t heartBeatIntervalMs = 500;
    bool heartBeatsEnabled = true;
    HandshakeMode handshakeMode = HandshakeMode::Accept;
    bool ackEnabled = true;         // answer host requests that ask for a response
    uint32_t answerDelayMs = 0;     // delay of handshake answers, responses and replies
    ImageAcceptMode imageAcceptMode = ImageAcceptMode::Accept;
    bool interpretDemoCommands = true;  // act on demo command payloads (DemoFormat.h)
    uint16_t width = 3072;              // frame geometry until a Configure command
    uint16_t height = 3072;
    uint32_t framesPerSecond = 0;       // 0: as fast as the connection takes them
    uint32_t chunkPayload = 32768;      // image chunk payload bytes, at most kMaxChunkPayload
    // 0: render every frame. K: render K frames once and send them again in
    // turn under new frame numbers, so that streaming costs the simulator
    // only a copy (for measuring the receiving side).
    uint32_t repeatFrames = 0;
    uint32_t serialNumber = 20240001;
    // Scripted answers to handshakes and requests (knobs and demo commands
    // are then not used for them).
    std::shared_ptr<ISimScript> script;
    // Event lines for a person ("handshake from ... accepted"); may be empty.
    // Called without any lock of the simulator held.
    std::function<void(const std::string&)> eventLog;
};

// What the host sent, one entry per datagram (image data is kept as bytes).
enum class HostPacketKind {
    Handshake,      // link packet, operation 0
    ReleaseNotice,  // link packet, operation 1
    OtherLink,      // link packet, any other operation
    Request,        // command packet, type 1
    Response,       // command packet, type 2 (answers a detector request)
    OtherCommand,   // command magic, other type or shorter than the header
    HeartBeat,      // anything that arrived at the heartbeat port
    Unknown,        // anything else at the command port
};
constexpr size_t kHostPacketKinds = 8;

struct HostPacket {
    SimChannel channel = SimChannel::Command;
    HostPacketKind kind = HostPacketKind::Unknown;
    SimEndpoint from;
    std::vector<uint8_t> bytes;   // the whole datagram
    uint32_t seq = 0;             // uMySeqNo of a request, uBuddySeqNo of a response
    uint32_t heartBeatTimeoutMs = 0;  // of a handshake
    bool needResp = false;        // of a request
    bool repeat = false;          // a request with the same non-zero number as the previous one
    std::chrono::steady_clock::time_point when;
};

// A datagram for the front end to send.
struct SimDatagram {
    SimChannel channel = SimChannel::Command;  // which socket sends it
    SimEndpoint to;
    std::vector<uint8_t> bytes;
    uint32_t delayMs = 0;
};

struct StreamRequest {
    uint32_t frames = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t framesPerSecond = 0;
};

struct SimOutput {
    std::vector<SimDatagram> datagrams;
    bool startStream = false;
    StreamRequest stream;
    bool stopStream = false;
    std::vector<std::string> events;
};

// Numbering of a detector request.
enum class RequestNumbering {
    Next,        // the next number (1, 2, ... after each accepted handshake)
    Unnumbered,  // 0
    Explicit,    // the given number; the counter does not move (late or repeated numbers)
};

class CSimCore {
public:
    explicit CSimCore(const SimConfig& config);

    const SimConfig& Config() const { return m_config; }

    // ---- input from the front end ----
    SimOutput OnCommandDatagram(const uint8_t* p, size_t n, const SimEndpoint& from);
    void OnHeartBeatDatagram(const uint8_t* p, size_t n, const SimEndpoint& from);
    void OnImageData(const uint8_t* p, size_t n);
    void OnImageConnected(const SimEndpoint& from);
    void OnImageDisconnected();
    void OnFramesSent(uint32_t frames, uint64_t bytes);

    // ---- what the detector sends on its own ----
    // The heartbeat to the host's heartbeat port; false when none is due
    // (heartbeats stopped, or no host known).
    bool BuildHeartBeat(SimDatagram* out);
    // A detector request to the host's command port; false when no host is known.
    bool BuildRequest(const std::vector<uint8_t>& payload, bool needResp, RequestNumbering numbering,
                      uint32_t explicitSeq, SimDatagram* out, uint32_t* seqUsed);
    // The last detector request again, byte for byte.
    bool BuildRepeat(SimDatagram* out);
    // Arbitrary bytes to the host's command or heartbeat port.
    bool BuildGarbage(SimChannel channel, const std::vector<uint8_t>& bytes, SimDatagram* out);

    // ---- knobs ----
    void SetHandshakeMode(HandshakeMode m);
    void SetAckEnabled(bool on);
    void SetAnswerDelayMs(uint32_t ms);
    void SetHeartBeatsEnabled(bool on);
    void SetHeartBeatIntervalMs(uint32_t ms);
    uint32_t HeartBeatIntervalMs() const;
    void SetImageAcceptMode(ImageAcceptMode m);
    ImageAcceptMode GetImageAcceptMode() const;
    void ForgetHost();

    // ---- state ----
    bool HostKnown() const;
    SimEndpoint Host() const;
    uint32_t NextRequestSeq() const;

    // ---- records ----
    std::vector<HostPacket> Packets(HostPacketKind kind) const;
    size_t Count(HostPacketKind kind) const;  // all ever received, also past the kept window
    // True when at least n packets of the kind have arrived within timeoutMs.
    bool WaitForCount(HostPacketKind kind, size_t n, uint32_t timeoutMs) const;
    bool WaitForHandshakes(size_t n, uint32_t timeoutMs) const { return WaitForCount(HostPacketKind::Handshake, n, timeoutMs); }
    bool WaitForRequests(size_t n, uint32_t timeoutMs) const { return WaitForCount(HostPacketKind::Request, n, timeoutMs); }
    bool WaitForResponses(size_t n, uint32_t timeoutMs) const { return WaitForCount(HostPacketKind::Response, n, timeoutMs); }
    bool WaitForHeartBeats(size_t n, uint32_t timeoutMs) const { return WaitForCount(HostPacketKind::HeartBeat, n, timeoutMs); }
    bool WaitForReleaseNotices(size_t n, uint32_t timeoutMs) const { return WaitForCount(HostPacketKind::ReleaseNotice, n, timeoutMs); }
    // The host's response to detector request `seq` arrived within timeoutMs.
    bool WaitForResponseTo(uint32_t seq, uint32_t timeoutMs) const;

    // Bytes the host sent on the image channel (the first kMaxImageRecord kept).
    std::vector<uint8_t> ImageBytes() const;
    uint64_t ImageByteCount() const;
    bool WaitForImageBytes(uint64_t n, uint32_t timeoutMs) const;
    size_t ImageConnections() const;  // accepted so far
    bool ImageConnected() const;
    bool WaitForImageConnections(size_t n, uint32_t timeoutMs) const;
    uint64_t FramesSent() const;
    uint64_t ImageBytesSent() const;
    bool WaitForFramesSent(uint64_t n, uint32_t timeoutMs) const;

    void ClearRecords();

    static constexpr size_t kMaxKeptPerKind = 10000;
    static constexpr size_t kMaxImageRecord = 16u << 20;

private:
    template <class Pred>
    bool WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Pred pred) const;
    void Record(HostPacket&& p);  // m_lock held
    // m_lock held by the two below.
    void HandleDemoCommand(const uint8_t* payload, size_t n, const SimEndpoint& from, SimOutput* out);
    bool BuildRequestLocked(const std::vector<uint8_t>& payload, bool needResp, RequestNumbering numbering,
                            uint32_t explicitSeq, const SimEndpoint& to, SimDatagram* out, uint32_t* seqUsed);
    void Event(SimOutput* out, const std::string& text) const;

    mutable std::mutex m_lock;  // guards everything below
    mutable std::condition_variable m_changed;
    SimConfig m_config;

    bool m_hostKnown = false;
    SimEndpoint m_host;            // the host's command endpoint
    uint32_t m_nextSeq = 1;        // number of the next detector request
    uint32_t m_lastHostSeq = 0;    // uMySeqNo of the last host request
    bool m_haveLastHostSeq = false;
    uint32_t m_lastAckedHostSeq = 0;  // piggy-backed in detector requests
    std::vector<uint8_t> m_lastRequest;  // the last detector request datagram

    std::deque<HostPacket> m_kept[kHostPacketKinds];
    size_t m_counts[kHostPacketKinds] = {};
    std::vector<uint32_t> m_responseSeqs;  // uBuddySeqNo of every host response (bounded)

    std::vector<uint8_t> m_imageBytes;
    uint64_t m_imageByteCount = 0;
    size_t m_imageConnections = 0;
    bool m_imageConnected = false;
    uint64_t m_framesSent = 0;
    uint64_t m_imageBytesSent = 0;
};

const char* HostPacketKindName(HostPacketKind kind);

}  // namespace sim
}  // namespace fpd

#endif
