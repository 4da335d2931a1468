/*
 * Connects browser clients with the frames, the detector connection and the simulator. Client
 * messages arrive on the I/O thread, which notes view wishes for the render thread and queues slow
 * jobs for the worker thread; a recording has a thread of its own. Results go back through posts
 * to the I/O context, where the client is looked up by id. m_lock guards the wishes, the job
 * queue, the recording state, the tag counter and m_stop, while the client map, the samples and
 * the log tail belong to the I/O thread and are used without it.
 */
#include "ViewHub.h"

#include "FrameFiles.h"
#include "Protocol.h"

#include "../Cli.h"

#include "DemoFormat.h"
#include "DetectorSimulator.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "fpdconn/Version.h"

namespace fpdctl {
namespace view {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the jobs waiting behind the one in progress, which may itself block for seconds on the
// detector.
constexpr size_t kMaxPendingWork = 8;

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string JoinPath(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
}

}  // namespace

CViewHub::CViewHub(boost::asio::io_context& io, CViewSink& sink, CFrameHandover& frames, HubOptions options)
    : m_io(io), m_sink(sink), m_frames(frames), m_options(std::move(options)), m_statsTimer(io),
      m_logTail(m_options.logPath) {}

// Joining here is required: destroying a std::thread that is still joinable terminates the
// process.
CViewHub::~CViewHub() { Stop(); }

void CViewHub::Start() {
    m_renderThread = std::thread([this] { RenderLoop(); });
    m_workerThread = std::thread([this] { WorkerLoop(); });
    // Posted rather than called, so that the timer is only touched from the I/O context.
    boost::asio::post(m_io, [this] { ArmStatsTimer(); });
}

// May be called again, as the joins check joinable. A job or file write in progress is finished
// first, but jobs still queued are abandoned. The posted handlers hold a bare this, so the hub
// must outlive their execution.
void CViewHub::Stop() {
    {
        // Set under the lock so that the worker cannot test its condition, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_renderWake.notify_all();
    m_workWake.notify_all();
    if (m_renderThread.joinable()) m_renderThread.join();
    if (m_workerThread.joinable()) m_workerThread.join();
    if (m_recordThread.joinable()) m_recordThread.join();
}

// ---- I/O thread ---------------------------------------------------------

void CViewHub::StopIo() {
    m_stopping = true;
    m_statsTimer.cancel();
    m_clients.clear();
}

bool CViewHub::Join(const std::shared_ptr<IViewClient>& client) {
    if (m_clients.size() >= kMaxClients || m_stopping) return false;
    m_clients[client->Id()] = client;
    // Zero means nothing sent yet, so the first statistics carry the whole timeline the sink still
    // holds.
    m_timelineSent[client->Id()] = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_wishes[client->Id()] = Wish();
    }
    // The hello goes out before the first statistics are announced, so a client learns the command
    // list and the framing first.
    client->SendText(HelloJson());
    client->StatsDue();
    return true;
}

void CViewHub::Leave(uint64_t id) {
    m_clients.erase(id);
    m_timelineSent.erase(id);
    std::lock_guard<std::mutex> g(m_lock);
    m_wishes.erase(id);
}

std::string CViewHub::HelloJson() const {
    json commands = json::array();
    for (const auto& c : NamedCommands())
        commands.push_back({{"name", c.name}, {"minArgs", c.minArgs}, {"maxArgs", c.maxArgs}});
    return json{{"type", "hello"}, {"framing", m_options.framing}, {"sim", m_sim != nullptr},
                {"commands", commands}, {"version", FPDCONN_VERSION_STRING}}
        .dump();
}

// Must not block, since it runs on the thread that serves the clients. View and Next only change
// the client's wish and fall through to wake the renderer; the other cases return on their own.
void CViewHub::OnText(const std::shared_ptr<IViewClient>& client, const std::string& text) {
    ClientMessage m;
    std::string why;
    if (!ParseClientMessage(text, &m, &why)) {
        client->Refuse(why);
        return;
    }
    const uint64_t id = client->Id();
    switch (m.type) {
    case MessageType::View: {
        std::lock_guard<std::mutex> g(m_lock);
        Wish& w = m_wishes[id];
        w.params = m.view;
        w.haveParams = true;
        // The version lets the renderer redraw an unchanged frame when the view has changed, for
        // example after a pan while the detector is idle.
        ++w.paramsVersion;
        break;
    }
    case MessageType::Next: {
        std::lock_guard<std::mutex> g(m_lock);
        m_wishes[id].wanting = true;
        break;
    }
    case MessageType::Pixel: {
        FrameRef f;
        {
            std::lock_guard<std::mutex> g(m_lock);
            f = m_wishes[id].shown;
        }
        // Reads from the frame last rendered for this client, so the value matches the picture
        // even if newer frames have arrived. The latest frame serves until one has been rendered.
        if (!f) f = m_frames.Latest();
        json r{{"type", "pixel"}, {"x", m.x}, {"y", m.y}};
        if (f && m.x < f->width && m.y < f->height) {
            r["value"] = f->pixels[static_cast<size_t>(m.y) * f->width + m.x];
            r["frameNo"] = f->frameNo;
        } else {
            // A point outside the frame, or no frame at all, is answered with null rather than
            // left unanswered.
            r["value"] = nullptr;
        }
        client->SendText(r.dump());
        return;
    }
    case MessageType::Command:
        Post([this, id, m] { RunCommand(id, m); });
        return;
    case MessageType::Save:
        Post([this, id, m] { RunSave(id, m.id); });
        return;
    case MessageType::Sim:
        Post([this, id, m] { RunSim(id, m); });
        return;
    case MessageType::Record:
        StartRecording(id, m);
        return;
    }
    m_renderWake.notify_one();
}

// Runs jobs in arrival order on the worker thread. When the queue is full the job is dropped and
// the log notes it; the lock is released first so that logging does not hold up the other threads.
void CViewHub::Post(std::function<void()> job) {
    std::unique_lock<std::mutex> g(m_lock);
    if (m_work.size() >= kMaxPendingWork) {
        g.unlock();
        if (m_options.log) m_options.log("view: the console is busy; a request was turned away");
        return;
    }
    m_work.push_back(std::move(job));
    g.unlock();
    m_workWake.notify_one();
}

void CViewHub::ArmStatsTimer() {
    m_statsTimer.expires_after(std::chrono::milliseconds(250));
    m_statsTimer.async_wait([this](const boost::system::error_code& ec) {
        // The cancel in StopIo arrives as an error code. A handler already queued at that moment
        // carries none, and m_stopping catches it, so the timer is not armed again.
        if (ec || m_stopping) return;
        OnStatsTimer();
        ArmStatsTimer();
    });
}

void CViewHub::OnStatsTimer() {
    m_logTail.Poll();
    const SinkFigures f = m_sink.Figures();
    // Five samples at 250 ms span about one second, the interval over which Stats averages. Failed
    // frames count in the rate as well.
    m_samples.push_back(Sample{Clock::now(), f.framesComplete + f.framesFailed, f.imageBytes});
    while (m_samples.size() > 5) m_samples.pop_front();
    for (auto& c : m_clients) c.second->StatsDue();
}

// Advances this client's own mark, so each timeline entry is sent to it once.
std::string CViewHub::StatsFor(uint64_t id) {
    uint64_t& sent = m_timelineSent[id];
    return Stats(sent, &sent);
}

// Starts from zero and advances no client's mark, so it can be called without taking entries from
// anybody.
std::string CViewHub::StatsJson() {
    uint64_t last = 0;
    return Stats(0, &last);
}

std::string CViewHub::Stats(uint64_t timelineAfter, uint64_t* timelineLast) {
    const SinkFigures f = m_sink.Figures();
    double fps = 0, mbps = 0;
    // A rate needs two samples, so both figures are 0 until then. With 100 frames in the oldest
    // and 115 in the newest, taken 1 s apart, fps is 15.
    if (m_samples.size() >= 2) {
        const Sample& a = m_samples.front();
        const Sample& b = m_samples.back();
        const double s = std::chrono::duration<double>(b.when - a.when).count();
        if (s > 0) {
            fps = static_cast<double>(b.frames - a.frames) / s;
            // Megabytes of 10^6 bytes per second, not megabits.
            mbps = static_cast<double>(b.bytes - a.bytes) / 1e6 / s;
        }
    }
    json timeline = json::array();
    for (const auto& e : m_sink.TimelineAfter(timelineAfter)) {
        timeline.push_back({{"seq", e.seq}, {"time", e.time}, {"channel", e.channel}, {"from", e.from},
                            {"to", e.to}, {"thread", e.thread}});
        *timelineLast = e.seq;
    }
    json log = json::array();
    for (const auto& l : m_logTail.Lines()) log.push_back({{"level", l.level}, {"text", l.text}});
    // Stays null until the first recording starts; afterwards the state of the last one is
    // reported even when it is done.
    json recording = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_recording.folder.empty())
            recording = {{"folder", m_recording.folder}, {"written", m_recording.written},
                         {"frames", m_recording.frames}, {"done", m_recording.done}, {"error", m_recording.error}};
    }
    json j{{"type", "stats"},
           {"frames",
            {{"complete", f.framesComplete}, {"incomplete", f.framesIncomplete}, {"failed", f.framesFailed},
             {"missed", f.framesMissed}, {"skipped", m_frames.Skipped()}}},
           {"fps", fps},
           {"mbps", mbps},
           {"units", f.imageUnits},
           {"bytes", f.imageBytes},
           {"commandPackets", f.commandPackets},
           {"heartBeats", f.heartBeats},
           {"heartBeatAge", f.heartBeatAge},
           {"commandAge", f.commandAge},
           {"lastFrameNo", f.lastFrameNo},
           {"command", m_sink.CommandState()},
           {"image", m_sink.ImageState()},
           {"timeline", timeline},
           {"log", log},
           {"recording", recording}};
    return j.dump();
}

// Callable from any of the hub's threads, as it only builds the text and posts it. The client is
// looked up when the post runs, since it may have left by then. A negative ms is left out of the
// answer.
void CViewHub::Respond(uint64_t client, uint32_t id, bool ok, const std::string& text, double ms,
                       const std::string& hex) {
    json r{{"type", "response"}, {"id", id}, {"ok", ok}, {"text", text}};
    if (ms >= 0) r["ms"] = ms;
    if (!hex.empty()) r["hex"] = hex;
    std::string s = r.dump();
    boost::asio::post(m_io, [this, client, s = std::move(s)]() mutable {
        auto it = m_clients.find(client);
        if (it != m_clients.end()) it->second->SendText(std::move(s));
    });
}

// ---- render thread --------------------------------------------------------

void CViewHub::RenderLoop() {
    // The largest value stands for no statistics yet, so the first frame's are computed.
    uint64_t statsGeneration = ~uint64_t{0};
    FrameStats stats;
    std::unique_lock<std::mutex> g(m_lock);
    while (!m_stop) {
        bool anyWanting = false;
        for (auto& w : m_wishes) anyWanting = anyWanting || (w.second.wanting && w.second.haveParams);
        // There is no predicate, so a notification sent while a frame is being rendered can be
        // lost. The timeout makes up for it: the wishes are read again within 5 ms when a client
        // waits, else within 100 ms.
        if (anyWanting) m_renderWake.wait_for(g, std::chrono::milliseconds(5));
        else m_renderWake.wait_for(g, std::chrono::milliseconds(100));
        if (m_stop) break;
        uint64_t generation = 0;
        g.unlock();
        const FrameRef frame = m_frames.Latest(&generation);
        g.lock();
        if (!frame) continue;
        const auto now = Clock::now();
        const auto period = std::chrono::microseconds(1000000 / kMaxFramesPerSecond);
        struct Job {
            uint64_t client;
            ViewParams params;
            uint64_t version;
            uint32_t sequence;
        };
        std::vector<Job> jobs;
        for (auto& entry : m_wishes) {
            Wish& w = entry.second;
            // A wish passed over here keeps wanting set and is looked at again on the next turn,
            // so a client that asks too early is delayed, not forgotten.
            if (!w.wanting || !w.haveParams || now - w.lastSent < period) continue;
            // Skips the client when neither the frame nor its view has changed since its last
            // image.
            if (generation == w.lastGeneration && w.paramsVersion == w.renderedVersion) continue;
            // One Next buys one image. A slow client is therefore sent no more until it asks
            // again, and frames in between are skipped for it.
            w.wanting = false;
            w.lastGeneration = generation;
            w.renderedVersion = w.paramsVersion;
            w.lastSent = now;
            // Remembered so that pixel queries and saves refer to this very frame.
            w.shown = frame;
            jobs.push_back(Job{entry.first, w.params, w.paramsVersion, ++w.sequence});
        }
        if (jobs.empty()) continue;
        // Statistics and rendering run unlocked, on copies of the parameters, so incoming messages
        // are not held up meanwhile.
        g.unlock();
        // Computed once per frame and shared by its clients; a redraw after a pan or zoom reuses
        // them.
        if (statsGeneration != generation) {
            stats = ComputeStats(*frame);
            statsGeneration = generation;
        }
        for (const Job& j : jobs) {
            auto message = std::make_shared<const std::vector<uint8_t>>(
                RenderFrameMessage(*frame, j.params, stats, j.sequence));
            boost::asio::post(m_io, [this, client = j.client, message] {
                auto it = m_clients.find(client);
                if (it != m_clients.end()) it->second->SendFrame(message);
            });
        }
        g.lock();
    }
}

// ---- worker thread ------------------------------------------------------

void CViewHub::WorkerLoop() {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_workWake.wait(g, [this] { return m_stop || !m_work.empty(); });
        if (m_stop) return;
        auto job = std::move(m_work.front());
        m_work.pop_front();
        g.unlock();
        // Must run unlocked: RunCommand and RunSave take m_lock themselves, and a std::mutex
        // locked twice by one thread deadlocks.
        job();
        g.lock();
    }
}

// Sends a command and waits for the answer, keeping the worker busy for the wait of up to 1 s
// (raw) or 2 s (named) on top of the send itself. Raw bytes go out as given; a named command is
// encoded with a fresh tag by which its reply is recognised.
void CViewHub::RunCommand(uint64_t client, const ClientMessage& m) {
    using namespace fpd::sim;
    if (m_connection == nullptr) {
        Respond(client, m.id, false, "no connection");
        return;
    }
    std::vector<uint8_t> payload = m.bytes;
    uint8_t code = 0;
    uint16_t tag = 0;
    if (!m.raw) {
        for (const auto& c : NamedCommands())
            if (m.name == c.name) code = c.code;
        DemoCommand c;
        {
            std::lock_guard<std::mutex> g(m_lock);
            tag = m_nextTag++;
            // After 0xFFFF the counter wraps to 0 and restarts at 0x4000, so wrapping never brings
            // it into the values below that.
            if (m_nextTag == 0) m_nextTag = 0x4000;
        }
        c.tag = tag;
        c.code = code;
        c.args = m.args;
        payload = EncodeDemoCommand(c);
    }
    // Taken before sending, so a reply that arrives before the wait begins still counts as new.
    const uint64_t before = m_sink.LastPacketSeq();
    const auto t0 = Clock::now();
    const int32_t sent = m_connection->SendCmd(payload.data(), static_cast<int32_t>(payload.size()), true);
    const double sendMs = MsSince(t0);
    if (sent <= 0) {
        Respond(client, m.id, false, "SendCmd returned " + std::to_string(sent) + " after " +
                std::to_string(static_cast<int>(sendMs)) + " ms", sendMs);
        return;
    }
    CommandPacket reply;
    if (m.raw) {
        // Raw bytes have no known tag or code to match, so the first packet after the send is
        // taken as the answer. Silence is still reported as ok, because the send itself succeeded.
        const bool got = m_sink.WaitForPacket(before, [](const CommandPacket&) { return true; }, 1000, &reply);
        const double ms = MsSince(t0);
        if (!got) {
            Respond(client, m.id, true, "acknowledged; no packet from the detector within 1 s", sendMs);
            return;
        }
        Respond(client, m.id, true, "acknowledged; the detector sent " + std::to_string(reply.bytes.size()) +
                " bytes", ms, HexDump(reply.bytes.data(), reply.bytes.size(), 64));
        return;
    }
    const uint8_t want = static_cast<uint8_t>(code | kReplyFlag);
    DemoCommand decoded;
    // Both code and tag must match, so a late reply to an earlier command or an unrelated packet
    // is passed over. The match is kept in decoded to save decoding the reply again.
    const bool got = m_sink.WaitForPacket(
        before,
        [&](const CommandPacket& p) {
            DemoCommand d;
            if (!DecodeDemoCommand(p.bytes.data(), p.bytes.size(), &d) || d.code != want || d.tag != tag) return false;
            decoded = d;
            return true;
        },
        2000, &reply);
    const double ms = MsSince(t0);
    if (!got) {
        Respond(client, m.id, false, "acknowledged, but no reply within 2 s", sendMs);
        return;
    }
    std::string text = "reply status " + std::to_string(decoded.status) +
                       (decoded.status == kStatusDone ? " (done)" : "");
    // With fewer than four arguments an identify reply is listed like the others, so the fixed
    // indices are not read past the end.
    if (code == kCmdIdentify && decoded.args.size() >= 4)
        text += ", " + std::to_string(decoded.args[0]) + " x " + std::to_string(decoded.args[1]) + " x " +
                std::to_string(decoded.args[2]) + " bit, serial " + std::to_string(decoded.args[3]);
    else
        for (uint32_t a : decoded.args) text += ", " + std::to_string(a);
    Respond(client, m.id, decoded.status == kStatusDone, text, ms, HexDump(reply.bytes.data(), reply.bytes.size(), 64));
}

// Saves the full 16-bit frame the client was last sent, not the newest one and not the windowed
// view. The lock covers only fetching the reference, so writing the file does not stall the other
// threads.
void CViewHub::RunSave(uint64_t client, uint32_t id) {
    FrameRef f;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_wishes.find(client);
        if (it != m_wishes.end()) f = it->second.shown;
    }
    if (!f) {
        Respond(client, id, false, "no frame on screen yet");
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(m_options.outDir.empty() ? "." : m_options.outDir, ec);
    const std::string path = JoinPath(m_options.outDir, "fpdctl-view-frame-" + std::to_string(f->frameNo) + ".png");
    std::string error;
    if (!WritePng16(path, *f, &error)) {
        Respond(client, id, false, error);
        return;
    }
    if (m_options.log) m_options.log("view: frame " + std::to_string(f->frameNo) + " saved to " + ShownPath(path));
    Respond(client, id, true, "frame " + std::to_string(f->frameNo) + " saved to " + ShownPath(path));
}

void CViewHub::RunSim(uint64_t client, const ClientMessage& m) {
    if (m_sim == nullptr) {
        Respond(client, m.id, false, "no simulator: fpdctl view runs without --sim");
        return;
    }
    bool ok = true;
    // A break silences the detector: no heartbeats, and no answer to the
    // handshakes with which the host tries to repair the link.
    if (m.action == "heartbeat-break") {
        m_sim->SetHandshakeMode(fpd::sim::HandshakeMode::Ignore);
        m_sim->SetHeartBeatsEnabled(false);
    } else if (m.action == "heartbeat-repair") {
        // Undoes the break in reverse order: heartbeats resume before handshakes are accepted
        // again.
        m_sim->SetHeartBeatsEnabled(true);
        m_sim->SetHandshakeMode(fpd::sim::HandshakeMode::Accept);
    }
    else if (m.action == "image-drop") ok = m_sim->DropImageConnection();
    if (m_options.log) m_options.log("view: simulator " + m.action);
    Respond(client, m.id, ok, "simulator: " + m.action + (ok ? "" : " (no image connection)"));
}

// ---- recording ------------------------------------------------------------

void CViewHub::StartRecording(uint64_t client, const ClientMessage& m) {
    std::string folder;
    std::unique_lock<std::mutex> g(m_lock);
    // One recording at a time: done is tested and cleared under the same lock.
    if (!m_recording.done) {
        g.unlock();
        Respond(client, m.id, false, "a recording runs already");
        return;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    // The counter keeps the folders of two recordings started within the same second apart.
    folder = JoinPath(m_options.outDir, std::string("fpdctl-view-") + stamp + "-" + std::to_string(++m_recordings));
    m_recording = Recording();
    m_recording.folder = ShownPath(folder);
    m_recording.format = m.format;
    m_recording.frames = m.frames;
    m_recording.done = false;
    g.unlock();
    // The earlier thread sets done as its last step, so this join is short. It is needed because
    // assigning to a joinable std::thread terminates the process.
    if (m_recordThread.joinable()) m_recordThread.join();
    m_recordThread = std::thread([this, folder, format = m.format, frames = m.frames] { RecordLoop(folder, format, frames); });
    Respond(client, m.id, true, "recording " + std::to_string(m.frames) + " frames to " + ShownPath(folder));
}

// Writes frames as they come until the count is reached, a write fails or the hub stops. The list
// of files is written in all three cases, so a cut recording still describes what it holds.
void CViewHub::RecordLoop(std::string folder, std::string format, uint32_t frames) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    json meta = json::array();
    std::string error;
    // Starting from the current generation leaves out the frame already present; the first file is
    // a frame that arrives later.
    uint64_t generation = m_frames.Generation();
    uint32_t written = 0;
    const auto start = Clock::now();
    while (written < frames && error.empty()) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_stop) break;
        }
        // The timeout returns to the m_stop check, so Stop waits for an idle recorder about 200 ms
        // at most.
        if (!m_frames.WaitNewer(generation, std::chrono::milliseconds(200))) continue;
        // Takes the newest frame, so those that arrive during a slow write may be skipped; the
        // frame numbers in frames.json show the gaps.
        const FrameRef f = m_frames.Latest(&generation);
        if (!f) continue;
        char name[64];
        std::snprintf(name, sizeof name, "frame-%08u.%s", f->frameNo, format == "tiff" ? "tif" : "png");
        const std::string path = JoinPath(folder, name);
        if (!(format == "tiff" ? WriteTiff16(path, *f, &error) : WritePng16(path, *f, &error))) break;
        meta.push_back({{"file", name}, {"frameNo", f->frameNo}, {"width", f->width}, {"height", f->height},
                        {"bitsPerPixel", 16},
                        {"seconds", std::chrono::duration<double>(f->completed - start).count()}});
        ++written;
        std::lock_guard<std::mutex> g(m_lock);
        m_recording.written = written;
    }
    std::ofstream(JoinPath(folder, "frames.json")) << json{{"frames", meta}}.dump(1) << "\n";
    std::lock_guard<std::mutex> g(m_lock);
    // Set after the files are written, under the lock shared with Stats and StartRecording, so a
    // client that sees done sees the final error too.
    m_recording.done = true;
    m_recording.error = error;
}

}  // namespace view
}  // namespace fpdctl
