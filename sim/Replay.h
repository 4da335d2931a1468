// Replaying a capture: the detector of a recorded session, reconstructed
// from the capture's packets, without sockets.
//
//   CDetectorFinder    which address is the detector: the one whose command
//                      port answers a handshake (else sends command packets
//                      and heartbeats from the port above or an image
//                      stream); --detector IP[:PORT] picks one of several.
//   CSessionDecoder    one pass over the packets, in file order: classifies
//                      every datagram between host and detector, and
//                      reassembles each image connection's detector-to-host
//                      bytes from the TCP segments (retransmitted copies
//                      dropped, out-of-order segments put in place, missing
//                      and snap-cut bytes reported as gaps, never filled).
//   CReplayPlan        what a first pass learns: the summary that --info
//                      prints, the handshake answers, the host's commands
//                      with the detector's acknowledgements, and what the
//                      renumbering of detector requests needs.
//   CReplayScript      the decisions while playing (the simulator core asks
//                      it): how to answer each handshake and each host
//                      request, and the number of each detector request in
//                      the new session.
//
// Playing re-reads the capture with a decoder per thread (ReplayPlayer.h),
// so a capture of any size is played in bounded memory.
#ifndef FPDSIM_REPLAY_H
#define FPDSIM_REPLAY_H

#include "Capture.h"
#include "SimCore.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fpd {
namespace sim {

struct ReplayDetector {
    uint8_t ip[4] = {};
    uint16_t cmdPort = 0;    // its heartbeat port is cmdPort + 1
    uint16_t imagePort = 0;
    uint8_t host[4] = {};    // the host it talked to
    std::string Text() const;      // "127.0.0.2:27888"
    std::string HostText() const;  // "127.0.0.1"
};

class CDetectorFinder {
public:
    void OnPacket(const CapturedPacket& p);
    // `want` is "" (the only one), "IP" or "IP:PORT". False with a message:
    // no detector, several (naming them), or none at the address wanted.
    bool Choose(const std::string& want, ReplayDetector* out, std::string* error) const;

    static constexpr size_t kMaxTracked = 4096;  // addresses and ports counted; further ones are not

private:
    struct Key {
        uint32_t ip;
        uint16_t port;
        bool operator<(const Key& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
    };
    struct Counts {
        uint64_t answers = 0;    // handshake answers (to a handshake seen before)
        uint64_t commands = 0;   // command-magic datagrams sent from there
        uint64_t heartBeats = 0; // heartbeat-magic datagrams sent from there
        uint32_t host = 0;       // where its answers (or commands) went
    };
    Counts* At(std::map<Key, Counts>& m, const Key& k);
    std::map<Key, Counts> m_from;              // by sender address and port
    std::map<Key, uint64_t> m_handshakesTo;    // handshakes by detector address and port
    std::map<uint32_t, uint64_t> m_imageFrom;  // TCP segments from port 27999, by address
};

// A stretch of an image connection's stream that the capture lacks.
enum class GapReason { NotCaptured, SnapLength };
const char* GapReasonText(GapReason r);
struct ReplayGap {
    uint32_t connection = 0;  // from 1
    uint64_t offset = 0;      // in the connection's TCP stream (first byte after the SYN is 0)
    uint64_t length = 0;
    uint64_t playedOffset = 0;  // where the stream the replay sends leaves it out
    GapReason reason = GapReason::NotCaptured;
    int64_t timeUs = 0;         // since the time base
};

// What the decoder finds, in the capture's order. Times are microseconds
// since the time base (the first accepted handshake answer; negative before).
class ISessionListener {
public:
    virtual ~ISessionListener() = default;
    virtual void HostHandshake(int64_t) {}
    virtual void HandshakeAnswer(int64_t, uint8_t /*status*/) {}
    virtual void HostRelease(int64_t) {}
    // A host request (every transmission) and the detector's response to it.
    virtual void HostRequest(int64_t, uint32_t /*seq*/, bool /*needResp*/, const uint8_t*, size_t) {}
    virtual void DetectorResponse(int64_t, uint32_t /*buddySeq*/) {}
    virtual void HostResponse(int64_t) {}
    virtual void HostHeartBeat(int64_t) {}
    virtual void HostOther(int64_t) {}
    // index counts the detector's requests from 0.
    virtual void DetectorRequest(int64_t, uint64_t /*index*/, uint32_t /*seq*/, bool /*needResp*/,
                                 const uint8_t* /*payload*/, size_t) {}
    // Anything the detector sent to the host's heartbeat port.
    virtual void DetectorHeartBeat(int64_t, const uint8_t*, size_t) {}
    // Any other datagram from the detector to the host's command port.
    virtual void DetectorOther(int64_t, const uint8_t*, size_t) {}
    virtual void ImageConnection(int64_t, uint32_t /*connection*/) {}
    // Bytes of the detector's stream, in order, without gaps: offset is the
    // TCP stream's.
    virtual void ImageData(int64_t, uint32_t /*connection*/, uint64_t /*offset*/, const uint8_t*, size_t) {}
    virtual void ImageGap(const ReplayGap&) {}
    virtual void HostImageData(int64_t, size_t) {}
    virtual void Retransmission(uint64_t /*bytes*/) {}
    // The connection ended: byDetector when the detector's FIN or reset came
    // first.
    virtual void ImageClosed(int64_t, uint32_t /*connection*/, bool /*byDetector*/, bool /*reset*/) {}
    virtual void Skipped(SkipReason) {}
};

class CSessionDecoder {
public:
    // image false: TCP payloads are not reassembled (the datagram player).
    CSessionDecoder(const ReplayDetector& det, int64_t timeBaseUs, ISessionListener* listener, bool image = true);
    ~CSessionDecoder();
    void OnPacket(const CapturedPacket& p);
    void OnSkipped(SkipReason r);
    // The end of the capture: connections still open give up their
    // out-of-order segments (behind a gap).
    void Finish(int64_t lastTimeUs);

    // Out-of-order bytes held per connection before the hole before them is
    // declared a gap.
    static constexpr size_t kMaxPending = 8u << 20;

private:
    struct Stream;
    void OnUdp(const CapturedPacket& p);
    void OnTcp(const CapturedPacket& p);
    void Close(Stream& s, int64_t t);
    void Deliver(Stream& s, int64_t t, uint64_t offset, const uint8_t* data, size_t captured, size_t length);
    void Flush(Stream& s, int64_t t, bool all);
    void ReportGap(Stream& s, int64_t t, uint64_t length, GapReason reason);
    int64_t Rel(int64_t us) const { return us - m_timeBase; }

    ReplayDetector m_det;
    uint32_t m_detIp, m_hostIp;
    int64_t m_timeBase;
    ISessionListener* m_listener;
    bool m_image;
    bool m_haveHostPort = false;
    uint16_t m_hostPort = 0;  // the host's command port (heartbeat port + 1)
    uint64_t m_requests = 0;
    uint32_t m_connections = 0;
    std::map<uint16_t, std::unique_ptr<Stream>> m_streams;  // open connections by the host's port
};

// The summary of a capture as --info prints it.
struct ReplaySummary {
    uint64_t records = 0;
    int64_t firstUs = 0, lastUs = 0;   // absolute
    std::string detector, host;
    uint64_t handshakes = 0, accepted = 0, occupied = 0, unanswered = 0;
    uint64_t commands = 0, commandSends = 0, responses = 0, unacknowledged = 0;
    uint64_t releaseNotices = 0;
    uint64_t detectorRequests = 0, hostResponses = 0;
    uint64_t heartBeatsFromDetector = 0, heartBeatsFromHost = 0;
    uint64_t otherFromDetector = 0, otherFromHost = 0;
    uint32_t imageConnections = 0;
    uint64_t imageBytes = 0, hostImageBytes = 0;
    uint64_t retransmittedBytes = 0, retransmissions = 0;
    uint64_t gapCount = 0, gapBytes = 0;
    std::vector<ReplayGap> gaps;  // the first kMaxListedGaps
    uint64_t skipped[kSkipReasons] = {};
    static constexpr size_t kMaxListedGaps = 1000;

    std::string Text() const;  // the lines --info prints
};

// What the replay needs to know before playing.
struct ReplayPlan {
    std::string path;       // the capture (empty when loaded from memory)
    ReplayDetector detector;
    int64_t timeBaseUs = 0;  // absolute time of the first accepted handshake answer
    ReplaySummary summary;
    struct Handshake {
        bool answered = false;
        uint8_t status = 0;
        uint32_t delayUs = 0;  // from the handshake to its answer
    };
    std::vector<Handshake> handshakes;
    struct Send {           // one transmission of a host command
        bool acked = false;
        uint32_t delayUs = 0;  // from the transmission to its acknowledgement
    };
    struct Command {
        std::vector<uint8_t> payload;
        uint32_t seq = 0;
        bool needResp = false;
        std::vector<Send> sends;
    };
    std::vector<Command> commands;
    // Per detector request, in order: the recorded session it belongs to
    // (accepted handshakes before it) and the lowest number from it to that
    // session's end (0 when unnumbered).
    struct Request {
        uint32_t session = 0;
        uint32_t seq = 0;
        uint32_t lowestRest = 0;
    };
    std::vector<Request> requests;
};

// Loads a plan: finds the detector, then reads the whole capture once.
// False with a one-line message for a file that is no capture or is
// truncated, holds no detector (or several, without `want`).
bool LoadReplayPlan(const std::string& path, const std::string& want, ReplayPlan* plan, std::string* error);
bool LoadReplayPlanBytes(const uint8_t* data, size_t n, const std::string& want, ReplayPlan* plan,
                         std::string* error);

// Reads the plan's capture again through a decoder for the listener.
// stopped (may be empty) ends the reading early when it returns true.
bool ReplayCapture(const ReplayPlan& plan, ISessionListener* listener, bool image,
                   const std::function<bool()>& stopped, std::string* error);

class CReplayScript : public ISimScript {
public:
    // speed divides the recorded acknowledgement delays.
    CReplayScript(std::shared_ptr<const ReplayPlan> plan, double speed = 1.0);

    // ISimScript, called by the simulator core.
    bool AnswerHandshake(uint8_t* status, uint32_t* delayMs) override;
    bool AnswerRequest(const uint8_t* payload, size_t n, uint32_t seq, bool repeat, uint32_t* delayMs) override;

    // The number detector request `index` (recorded with `seq`) carries now.
    uint32_t Renumber(uint64_t index, uint32_t seq);
    // When the replay first accepted a handshake; false until it did.
    bool Accepted(std::chrono::steady_clock::time_point* when) const;
    // A new round of --loop: the recorded tables are used from the start again.
    void Rewind();

    struct Counts {
        uint64_t handshakes = 0, matched = 0, unmatched = 0;
    };
    Counts GetCounts() const;

private:
    std::shared_ptr<const ReplayPlan> m_plan;
    mutable std::mutex m_lock;  // guards everything below
    size_t m_nextHandshake = 0;
    bool m_accepted = false;
    std::chrono::steady_clock::time_point m_acceptedAt;
    size_t m_nextCommand = 0;  // where matching the next host command starts
    long m_current = -1;       // the recorded command the last host request matched
    size_t m_sendNo = 0;       // its transmissions so far
    // Where the next detector request's number starts: from 1 (a session of
    // the replay began), after the highest so far (a new round), or as the
    // recorded distances go on.
    enum class Anchor { NewSession, GoOn, None };
    Anchor m_anchor = Anchor::NewSession;
    double m_speed;
    uint32_t m_session = 0;
    int64_t m_offset = 0;
    uint32_t m_highest = 0;
    Counts m_counts;
};

}  // namespace sim
}  // namespace fpd

#endif
