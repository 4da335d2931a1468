// The replay of a capture on the network: the simulator front end
// (CDetectorSimulator) answers handshakes and requests as the recorded
// detector did (CReplayScript), and two players re-read the capture:
//
//   - the datagram player sends the detector's requests (renumbered for the
//     new session), heartbeats and other datagrams at their recorded times
//     after the first accepted handshake, divided by the speed;
//   - the image player streams each recorded image connection's bytes on
//     the replay's connection of the same number, at the recorded times, or
//     as fast as the host takes them (fast). A gap in the capture is passed
//     over (the bytes after it follow at once) or ends the stream
//     (stopAtGap); a connection the detector closed is closed likewise.
//
// With loop the capture is played again once both players are through,
// on the connection the host has then.
#ifndef FPDSIM_REPLAYPLAYER_H
#define FPDSIM_REPLAYPLAYER_H

#include "DetectorSimulator.h"
#include "Replay.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fpd {
namespace sim {

struct ReplaySettings {
    std::string path;
    std::string detector;   // "" or "IP[:PORT]": which detector of the capture
    double speed = 1.0;     // recorded times are divided by it
    bool fast = false;      // image bytes as fast as the host takes them
    bool loop = false;
    bool stopAtGap = false;
    bool recordedPort = true;  // serve on the recorded detector's command port, not SimConfig::cmdPort
};

struct ReplayProgress {
    uint64_t requests = 0;      // detector requests sent
    uint64_t heartBeats = 0;
    uint64_t otherDatagrams = 0;
    uint64_t notSent = 0;       // datagrams due while no host was known
    uint64_t imageBytes = 0;    // handed to the image connection
    uint64_t imageBytesLost = 0;  // their connection was gone (or not there)
    uint64_t gaps = 0;          // gaps passed
    bool stoppedAtGap = false;
    uint32_t rounds = 0;        // played to the end
};

class CReplaySimulator {
public:
    // base: address, ports and event log of the simulator; the rest is the
    // capture's.
    CReplaySimulator(const SimConfig& base, const ReplaySettings& settings);
    ~CReplaySimulator();
    CReplaySimulator(const CReplaySimulator&) = delete;
    CReplaySimulator& operator=(const CReplaySimulator&) = delete;

    // Loads the capture, binds the sockets and starts playing. False with a
    // one-line message (the capture's fault or the socket's).
    bool Start(std::string* error);
    void Stop();
    bool Loaded() const { return m_script != nullptr; }  // the capture was usable

    // Valid after a successful Start.
    CDetectorSimulator& Sim() { return *m_sim; }
    const ReplayPlan& Plan() const { return *m_plan; }
    CReplayScript& Script() { return *m_script; }

    bool Done() const;  // every round played (never with loop)
    bool WaitForDone(uint32_t timeoutMs) const;
    ReplayProgress Progress() const;

private:
    class DatagramPlayer;
    class ImagePlayer;
    void Run(bool image);
    // Waits until `until` or Stop; false on Stop.
    bool SleepUntil(std::chrono::steady_clock::time_point until);
    bool WaitForAccepted(std::chrono::steady_clock::time_point* t0);
    std::chrono::steady_clock::time_point Due(int64_t us) const;
    void Log(const std::string& text) const;

    SimConfig m_base;
    ReplaySettings m_settings;
    std::shared_ptr<ReplayPlan> m_plan;
    std::shared_ptr<CReplayScript> m_script;
    std::unique_ptr<CDetectorSimulator> m_sim;
    std::thread m_datagrams, m_image;
    std::atomic<bool> m_stopping{false};  // m_stop, read without the lock on the image path

    mutable std::mutex m_lock;  // guards everything below
    mutable std::condition_variable m_cond;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_roundStart;
    uint32_t m_round = 0;        // the round being played
    int m_through = 0;           // players through with m_round
    bool m_datagramsThrough = false;  // the datagram player is (image bytes no longer wait for a connection)
    bool m_done = false;
    ReplayProgress m_progress;
};

}  // namespace sim
}  // namespace fpd

#endif
