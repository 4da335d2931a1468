/*
 * Plays a recorded detector session to a live host on two threads, one for datagrams and one for
 * image bytes. Start loads the plan, then builds the script and the simulator. Each thread waits
 * for the script's first accepted handshake and then reads the capture through its own listener,
 * which sleeps until a packet is due and hands it to the simulator. The threads share the round
 * start, the progress counters and the stop flags under m_lock. They meet at the end of each
 * round, where the later one either begins the next round or marks the replay done.
 */
#include "ReplayPlayer.h"

#include <algorithm>

namespace fpd {
namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImageBatch = 4u << 20;       // bytes handed to the socket at once
constexpr size_t kMaxImageQueued = 16u << 20;  // queued before the player waits

}  // namespace

CReplaySimulator::CReplaySimulator(const SimConfig& base, const ReplaySettings& settings)
    : m_base(base), m_settings(settings) {
    // Written as a negated comparison so that NaN is replaced as well as zero and negative speeds;
    // Due divides by this value.
    if (!(m_settings.speed > 0)) m_settings.speed = 1.0;
}

// Stop joins both players; destroying a std::thread that is still joinable would terminate the
// process.
CReplaySimulator::~CReplaySimulator() { Stop(); }

// Both player threads log through here, so the callback must cope with calls from either of them.
void CReplaySimulator::Log(const std::string& text) const {
    if (m_base.eventLog) m_base.eventLog(text);
}

bool CReplaySimulator::Start(std::string* error) {
    std::string e;
    if (m_sim) {
        if (error) *error = "the replay runs already (it starts once)";
        return false;
    }
    m_plan = std::make_shared<ReplayPlan>();
    if (!LoadReplayPlan(m_settings.path, m_settings.detector, m_plan.get(), &e)) {
        if (error) *error = e;
        return false;
    }
    m_script = std::make_shared<CReplayScript>(m_plan, m_settings.speed);
    SimConfig c = m_base;
    // The script decides the handshake and request answers, so the fixed settings below keep the
    // simulator's own behaviour from mixing with the recorded one.
    c.script = m_script;
    c.heartBeatsEnabled = false;  // the recorded ones are sent instead
    c.interpretDemoCommands = false;
    c.handshakeMode = HandshakeMode::Accept;
    c.ackEnabled = true;
    c.answerDelayMs = 0;
    if (m_settings.recordedPort) c.cmdPort = m_plan->detector.cmdPort;
    m_sim = std::make_unique<CDetectorSimulator>(c);
    if (!m_sim->Start(&e)) {
        if (error) *error = e;
        return false;
    }
    const ReplaySummary& s = m_plan->summary;
    Log("replaying " + m_settings.path + ": detector " + s.detector + " (host " + s.host + "), " +
        std::to_string(s.detectorRequests) + " requests, " + std::to_string(s.heartBeatsFromDetector) +
        " heartbeats, " + std::to_string(s.imageBytes) + " image bytes, " + std::to_string(s.gapCount) +
        " gap(s); playing from the first accepted handshake");
    // The players start last because they use m_plan, m_script and m_sim without checking them.
    m_datagrams = std::thread([this] { Run(false); });
    m_image = std::thread([this] { Run(true); });
    return true;
}

void CReplaySimulator::Stop() {
    {
        // The flag changes under the lock so that a waiter cannot miss the wake-up between testing
        // m_stop and going to sleep. The threads are joined before the simulator stops, since they
        // call into it.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        m_stopping = true;
    }
    m_cond.notify_all();
    if (m_datagrams.joinable()) m_datagrams.join();
    if (m_image.joinable()) m_image.join();
    if (m_sim) m_sim->Stop();
}

bool CReplaySimulator::Done() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_done;
}

bool CReplaySimulator::WaitForDone(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    // Gives false on timeout. Stop does not set m_done, so a stopped replay that was not done
    // keeps the caller here for the full timeout.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_done; });
}

ReplayProgress CReplaySimulator::Progress() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_progress;
}

// True once the time is reached, at once for a time already past; false when Stop was called, and
// the caller must then send nothing.
bool CReplaySimulator::SleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_lock);
    return !m_cond.wait_until(lock, until, [&] { return m_stop; });
}

// Polls every 10 ms because the script does not signal m_cond when it accepts a handshake; waiting
// on m_cond still lets Stop end it promptly.
bool CReplaySimulator::WaitForAccepted(Clock::time_point* t0) {
    for (;;) {
        if (m_script->Accepted(t0)) return true;
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_cond.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_stop; })) return false;
    }
}

// Maps a recorded time to the clock of the current round: at speed 2, a packet at 2,000,000 us is
// due 1 s after the round start. Times before the time base are negative and count as 0, so those
// packets are due at once.
Clock::time_point CReplaySimulator::Due(int64_t us) const {
    Clock::time_point start;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        start = m_roundStart;
    }
    // At most a year ahead: a time stamp far off means the capture's clock jumped.
    const double scaled = std::min(static_cast<double>(std::max<int64_t>(0, us)) / m_settings.speed, 3.2e13);
    return start + std::chrono::microseconds(static_cast<int64_t>(scaled));
}

// ---- the players ------------------------------------------------------------------

class CReplaySimulator::DatagramPlayer : public ISessionListener {
public:
    explicit DatagramPlayer(CReplaySimulator& r) : m_r(r) {}
    void DetectorRequest(int64_t t, uint64_t index, uint32_t seq, bool needResp, const uint8_t* p,
                         size_t n) override {
        if (!m_r.SleepUntil(m_r.Due(t))) return;
        // Numbered only after the sleep, so that a session the host began in the meantime is taken
        // into account.
        const uint32_t now = m_r.m_script->Renumber(index, seq);
        const bool sent = m_r.m_sim->SendRequestNumbered(std::vector<uint8_t>(p, p + n), needResp, now);
        std::lock_guard<std::mutex> lock(m_r.m_lock);
        ++(sent ? m_r.m_progress.requests : m_r.m_progress.notSent);
    }
    void DetectorHeartBeat(int64_t t, const uint8_t* p, size_t n) override {
        Send(t, SimChannel::HeartBeat, p, n, &ReplayProgress::heartBeats);
    }
    void DetectorOther(int64_t t, const uint8_t* p, size_t n) override {
        Send(t, SimChannel::Command, p, n, &ReplayProgress::otherDatagrams);
    }

private:
    // Sends a datagram with its recorded bytes, without renumbering; `count` selects the counter
    // that goes up on success.
    void Send(int64_t t, SimChannel ch, const uint8_t* p, size_t n, uint64_t ReplayProgress::*count) {
        if (!m_r.SleepUntil(m_r.Due(t))) return;
        const bool sent = m_r.m_sim->SendGarbage(ch, std::vector<uint8_t>(p, p + n));
        std::lock_guard<std::mutex> lock(m_r.m_lock);
        ++(sent ? m_r.m_progress.*count : m_r.m_progress.notSent);
    }
    CReplaySimulator& m_r;
};

// Gathers stream bytes into a batch that belongs to one connection, m_target. A batch goes out
// when it is full, when the target changes, before a sleep, at a gap or close, and at the end of
// the capture.
class CReplaySimulator::ImagePlayer : public ISessionListener {
public:
    ImagePlayer(CReplaySimulator& r, size_t connectionBase) : m_r(r), m_base(connectionBase) {}

    void ImageData(int64_t t, uint32_t connection, uint64_t, const uint8_t* p, size_t n) override {
        if (m_ended || Stopped()) return;
        const size_t target = m_base + connection;
        // Must come before m_target changes, because Flush sends to m_target and the batch holds
        // the previous connection's bytes.
        if (target != m_target) Flush();
        m_target = target;
        if (!m_r.m_settings.fast) {
            const auto due = m_r.Due(t);
            if (due > Clock::now()) {
                // Bytes already due go out before the sleep; otherwise they would be held back
                // until the next segment's time. When playing runs late, segments pile up into
                // larger batches instead.
                Flush();
                if (!m_r.SleepUntil(due)) return;
            }
        }
        if (!m_batch) {
            m_batch = std::make_shared<std::vector<uint8_t>>();
            m_batch->reserve(kImageBatch);
        }
        m_batch->insert(m_batch->end(), p, p + n);
        if (m_batch->size() >= kImageBatch) Flush();
    }
    void ImageGap(const ReplayGap& g) override {
        if (m_ended || Stopped()) return;
        // The bytes before the gap still belong to the stream, so they are sent even when the
        // replay stops at this gap.
        Flush();
        const std::string where = "image connection " + std::to_string(g.connection) + ", offset " +
                                  std::to_string(g.offset) + ": " + std::to_string(g.length) + " bytes " +
                                  GapReasonText(g.reason);
        {
            std::lock_guard<std::mutex> lock(m_r.m_lock);
            ++m_r.m_progress.gaps;
            if (m_r.m_settings.stopAtGap) m_r.m_progress.stoppedAtGap = true;
        }
        if (m_r.m_settings.stopAtGap) {
            // From here on data, gaps and closes are all ignored, so the recorded close is not
            // replayed either.
            m_ended = true;
            m_r.Log("capture gap at " + where + ": the image stream ends here");
        } else {
            m_r.Log("capture gap at " + where + ": the bytes after it follow at once");
        }
    }
    void ImageClosed(int64_t t, uint32_t connection, bool byDetector, bool reset) override {
        if (m_ended || Stopped() || !byDetector) return;
        Flush();
        if (!m_r.m_settings.fast && !m_r.SleepUntil(m_r.Due(t))) return;
        const size_t target = m_base + connection;
        CDetectorSimulator& sim = *m_r.m_sim;
        // Queued bytes get time to leave before the connection is closed under them.
        sim.WaitForImageBytesWritten(10000);
        // The host may have dropped the connection or opened another during the waits; closing now
        // would then hit the wrong one.
        if (sim.Core().ImageConnections() != target || !sim.Core().ImageConnected()) return;
        m_r.Log(std::string("the recorded detector ") + (reset ? "reset" : "closed") + " image connection " +
                std::to_string(connection));
        if (reset)
            sim.ResetImageConnection();
        else
            sim.DropImageConnection();
    }
    void Flush() {
        if (!m_batch || m_batch->empty()) return;
        // The simulator shares ownership of the batch it is given, so the vector is not reused;
        // ImageData allocates a new one.
        std::shared_ptr<std::vector<uint8_t>> batch = std::move(m_batch);
        m_batch.reset();
        const size_t n = batch->size();
        CDetectorSimulator& sim = *m_r.m_sim;
        bool sent = false;
        // The connection of that number: waited for while it may still come,
        // that is until the recorded datagrams of the round have been played.
        while (!Stopped() && sim.Core().ImageConnections() < m_target && !DatagramsThrough())
            sim.Core().WaitForImageConnections(m_target, 100);
        // Each attempt is limited to 200, so a full queue is retried while a stop or a lost
        // connection is still noticed. If the target is gone or never came, the whole batch counts
        // as lost.
        while (!Stopped()) {
            if (sim.Core().ImageConnections() != m_target || !sim.Core().ImageConnected()) break;
            if (sim.SendImageBytes(batch, m_target, kMaxImageQueued, 200)) {
                sent = true;
                break;
            }
        }
        std::lock_guard<std::mutex> lock(m_r.m_lock);
        (sent ? m_r.m_progress.imageBytes : m_r.m_progress.imageBytesLost) += n;
    }

private:
    // An atomic copy of the stop flag, read for each segment without taking the lock.
    bool Stopped() const { return m_r.m_stopping.load(std::memory_order_relaxed); }
    bool DatagramsThrough() const {
        std::lock_guard<std::mutex> lock(m_r.m_lock);
        return m_r.m_datagramsThrough;
    }
    CReplaySimulator& m_r;
    size_t m_base;
    size_t m_target = 0;
    bool m_ended = false;
    std::shared_ptr<std::vector<uint8_t>> m_batch;
};

void CReplaySimulator::Run(bool image) {
    Clock::time_point t0;
    if (!WaitForAccepted(&t0)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Both threads store the same instant here, since the script reports when it first
        // accepted.
        if (m_round == 0) m_roundStart = t0;
    }
    const auto stopped = [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_stop;
    };
    for (uint32_t round = 0;; ++round) {
        std::string e;
        bool ok = true;
        if (image) {
            // Recorded connection 1 is the host's current one in later rounds.
            size_t base = 0;
            if (round > 0) {
                const size_t c = m_sim->Core().ImageConnections();
                // With 3 connections so far and the last still open, base is 2 and recorded
                // connection 1 maps to number 3, the current one. If it is closed, base is 3 and
                // connection 1 maps to 4, the next to come.
                base = m_sim->Core().ImageConnected() && c > 0 ? c - 1 : c;
            }
            ImagePlayer player(*this, base);
            ok = ReplayCapture(*m_plan, &player, true, stopped, &e);
            // Sends the remainder that never filled a batch; it would be lost with the player
            // otherwise.
            player.Flush();
        } else {
            DatagramPlayer player(*this);
            ok = ReplayCapture(*m_plan, &player, false, stopped, &e);
        }
        if (!ok) Log("replay: " + e);
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_stop) return;
        // Set before this thread waits below: the image player may be in Flush waiting for a
        // connection that will not come, and this is what lets it give up and reach the end of the
        // round.
        if (!image) m_datagramsThrough = true;
        // The second thread to arrive closes the round for both; the first one waits in the else
        // branch.
        if (++m_through == 2) {
            m_through = 0;
            m_datagramsThrough = false;
            ++m_progress.rounds;
            if (m_settings.loop && ok) {
                // All three changes happen under the lock before the other thread can wake, so
                // both start the round with the same time and a rewound script. The script's own
                // lock nests inside m_lock here, so it must not be held while taking m_lock.
                ++m_round;
                m_roundStart = Clock::now();
                m_script->Rewind();
            } else {
                m_done = true;
            }
            m_cond.notify_all();
            // Copied so that the log callback runs without the lock; a callback asking for
            // Progress would otherwise deadlock.
            const ReplayProgress p = m_progress;
            lock.unlock();
            Log("replay: round " + std::to_string(p.rounds) + " played: " + std::to_string(p.requests) +
                " requests, " + std::to_string(p.heartBeats) + " heartbeats, " + std::to_string(p.otherDatagrams) +
                " other datagrams, " + std::to_string(p.imageBytes) + " image bytes sent" +
                (p.imageBytesLost ? ", " + std::to_string(p.imageBytesLost) + " lost with their connection"
                                  : std::string()) +
                (p.notSent ? ", " + std::to_string(p.notSent) + " datagrams not sent (no host)" : std::string()));
            lock.lock();
        } else {
            // Comparing round numbers, not just waking up, tells a new round from a spurious
            // wake-up.
            m_cond.wait(lock, [&] { return m_stop || m_done || m_round != round; });
        }
        if (m_stop || m_done) return;
    }
}

}  // namespace sim
}  // namespace fpd
