// _fpdconn._Simulator: the detector simulator (sim/, CDetectorSimulator) for
// fpdconn.Simulator. It keeps its settings apart from the running simulator:
// every start() builds a new one from them, and every knob changes both, so
// that a knob set before start() holds from the start.
//
// Blocking calls (start, stop, the waits, the knobs that run on the
// simulator's I/O thread) release the GIL. The simulator's threads never
// call Python: its event lines are queued here and fetched by take_events().
#include "Bindings.h"

#include "DetectorSimulator.h"
#include "ReplayPlayer.h"
#include "TestPattern.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace fpd::sim;

namespace fpdpy {

namespace {

// Cap on the lines queued between two take_events() calls. A caller that does not fetch them loses
// the oldest ones, and the queue stops growing.
constexpr size_t kMaxEvents = 10000;

// Compares name with each table entry, exact and case-sensitive: "heartbeat" is found, "HeartBeat"
// is not. A new kind needs an entry in this table and in the list inside the error text below.
HostPacketKind KindFromName(const std::string& name) {
    static const std::pair<const char*, HostPacketKind> kKinds[] = {
        {"handshake", HostPacketKind::Handshake},     {"release_notice", HostPacketKind::ReleaseNotice},
        {"other_link", HostPacketKind::OtherLink},    {"request", HostPacketKind::Request},
        {"response", HostPacketKind::Response},       {"other_command", HostPacketKind::OtherCommand},
        {"heartbeat", HostPacketKind::HeartBeat},     {"unknown", HostPacketKind::Unknown},
    };
    for (const auto& k : kKinds)
        if (name == k.first) return k.second;
    // pybind11 turns py::value_error into Python's ValueError, so a misspelt kind shows the caller
    // the accepted names instead of counting as zero packets.
    throw py::value_error("unknown packet kind '" + name +
                          "': one of handshake, release_notice, other_link, request, response, other_command, "
                          "heartbeat, unknown");
}

// Used by the constructor and by set_handshake. Both convert the name before it reaches a running
// simulator, so an unknown one raises ValueError and changes nothing there.
HandshakeMode HandshakeFromName(const std::string& name) {
    if (name == "accept") return HandshakeMode::Accept;
    if (name == "occupied") return HandshakeMode::Occupied;
    if (name == "ignore") return HandshakeMode::Ignore;
    throw py::value_error("handshake must be 'accept', 'occupied' or 'ignore', not '" + name + "'");
}

// The Python name "drop" stands for DropOnAccept, a mode that stays in the settings until
// set_image changes it; drop_image_connection is a separate, single call.
ImageAcceptMode ImageModeFromName(const std::string& name) {
    if (name == "accept") return ImageAcceptMode::Accept;
    if (name == "refuse") return ImageAcceptMode::Refuse;
    if (name == "drop") return ImageAcceptMode::DropOnAccept;
    throw py::value_error("image must be 'accept', 'refuse' or 'drop', not '" + name + "'");
}

// Used by send_garbage, which converts the name while it still holds the GIL and before it sends,
// so a wrong channel name sends no bytes.
SimChannel ChannelFromName(const std::string& name) {
    if (name == "command") return SimChannel::Command;
    if (name == "heartbeat") return SimChannel::HeartBeat;
    if (name == "image") return SimChannel::Image;
    throw py::value_error("channel must be 'command', 'heartbeat' or 'image', not '" + name + "'");
}

// Turns a Python timeout in seconds into whole milliseconds for the waits. It rounds up, so a tiny
// positive timeout does not become a zero wait: 0.0001 s gives 0.1 ms and then 1 ms, while 0.25 s
// gives exactly 250.
uint32_t Millis(double seconds) {
    // NaN needs its own test, because NaN < 0 is false and converting NaN to an integer is
    // undefined.
    if (std::isnan(seconds) || seconds < 0) throw py::value_error("timeout must be >= 0");
    const double ms = std::ceil(seconds * 1000.0);
    // The limit is tested on the double before the cast, since a value outside uint32_t must not
    // be cast. Infinity ends up here too and becomes 4000000000 ms, about 46 days, so even an
    // unlimited timeout ends at some point.
    return ms >= 4e9 ? 4000000000u : static_cast<uint32_t>(ms);
}

// Owns the settings, the simulator built from them and the event queue. The bound lambdas below go
// through Config() to change what the next start() uses and through Sim() to reach the present
// simulator, whether it is a plain one or one that replays a capture.
class PySim {
public:
    PySim(const SimConfig& config, const std::string& replay) : m_config(config), m_replayPath(replay) {
        // The logger captures this, so the object must stay at one address and outlive the
        // simulator that calls it. It runs on the simulator's threads without the GIL, so nothing
        // in it may touch a Python object.
        m_config.eventLog = [this](const std::string& text) {
            // Seconds of the monotonic clock, as Python's time.monotonic().
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            // The time is taken before the lock, so a wait for the lock does not shift the stamp.
            // Two threads that log at once may therefore queue their lines slightly out of time
            // order.
            std::lock_guard<std::mutex> lock(m_eventsLock);
            // Drops one line before one is added, so the size never passes the cap: with 10000
            // lines queued, the next one replaces the oldest.
            if (m_events.size() >= kMaxEvents) m_events.pop_front();
            m_events.emplace_back(now, text);
        };
    }
    // A copy would carry a logger that still points at the first object.
    PySim(const PySim&) = delete;
    PySim& operator=(const PySim&) = delete;
    // Tearing down a simulator may have to wait for its threads, so other Python threads may run
    // meanwhile.
    ~PySim() {
        py::gil_scoped_release release;
        // The explicit resets matter for the order: members are destroyed in reverse, so m_events
        // and its lock would otherwise go before the simulators, whose threads could still be
        // logging into them.
        m_sim.reset();
        m_replay.reset();
    }

    // Replaces whatever an earlier start() built, so a restart also begins with empty records.
    // After a failure both pointers are null, and started() is false until a later start()
    // succeeds.
    void Start() {
        std::string error;
        bool ok = false;
        {
            py::gil_scoped_release release;
            // The old simulator goes before the new one is built, because both would use the ports
            // in m_config.
            m_sim.reset();
            m_replay.reset();
            if (m_replayPath.empty()) {
                m_sim = std::make_unique<CDetectorSimulator>(m_config);
                ok = m_sim->Start(&error);
                if (!ok) m_sim.reset();
            } else {
                // The detector of a capture, on the ports given.
                ReplaySettings rs;
                rs.path = m_replayPath;
                rs.recordedPort = false;
                m_replay = std::make_unique<CReplaySimulator>(m_config, rs);
                ok = m_replay->Start(&error);
                if (!ok) m_replay.reset();
            }
        }
        // Raised after the inner block has ended, because PyErr_SetString needs the GIL. That is
        // why ok and error are declared outside the block.
        if (!ok) {
            PyErr_SetString(PyExc_OSError, ("the simulator could not start: " + error).c_str());
            throw py::error_already_set();
        }
    }
    // Stops the simulator but keeps the object: started() stays true, and the records can still be
    // asked for until the next start() replaces them. Before the first start() it does nothing.
    void Stop() {
        py::gil_scoped_release release;
        if (m_sim) m_sim->Stop();
        if (m_replay) m_replay->Stop();
    }
    // Asks Started() first, so before start() it answers False where Sim() would throw. The cast
    // is needed because Sim() is not const.
    bool Running() const { return Started() && const_cast<PySim*>(this)->Sim().Running(); }

    // Gives the one place that chooses between replay and plain simulator. Before a successful
    // start() it throws, which Python sees as a RuntimeError; lambdas that should answer without a
    // simulator check Started() first.
    CDetectorSimulator& Sim() {
        if (m_replay) return m_replay->Sim();
        if (!m_sim) throw std::runtime_error("the simulator has not been started");
        return *m_sim;
    }
    bool Started() const { return m_sim != nullptr || m_replay != nullptr; }
    // Hands out a reference, so that a knob's assignment lands in the settings the next Start()
    // reads.
    SimConfig& Config() { return m_config; }

    // Copies and clears under one lock, so a line added at the same time comes with this call or
    // the next, and none is returned twice. The GIL may stay held while it waits, since the logger
    // needs only the lock and not the GIL.
    std::vector<std::pair<double, std::string>> TakeEvents() {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        std::vector<std::pair<double, std::string>> out(m_events.begin(), m_events.end());
        m_events.clear();
        return out;
    }

private:
    // Includes the event logger, so each simulator built from it reports into m_events.
    SimConfig m_config;
    std::string m_replayPath;  // empty: the simulated detector, else the capture it replays
    // At most one of m_sim and m_replay is set; which one depends on m_replayPath, fixed in the
    // constructor.
    std::unique_ptr<CDetectorSimulator> m_sim;
    std::unique_ptr<CReplaySimulator> m_replay;
    std::mutex m_eventsLock;  // guards m_events (the simulator's threads add to it)
    // Pairs of seconds and text, oldest first.
    std::deque<std::pair<double, std::string>> m_events;
};

// The Python wrapper gets the fields by position, so their order is part of the interface: bytes,
// (ip, port), seq, needResp, repeat, heartBeatTimeoutMs. It creates Python objects and must run
// with the GIL held.
py::tuple HostPacketTuple(const HostPacket& p) {
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()),
                          py::make_tuple(p.from.ip, p.from.port), p.seq, p.needResp, p.repeat, p.heartBeatTimeoutMs);
}

}  // namespace

// Registers the class with the module. Most lambdas follow one pattern: look up the simulator and
// convert arguments with the GIL held, release it for the call, and return a plain C++ value that
// pybind11 converts once the guard's destructor has taken the GIL back.
void BindSimulator(py::module_& m) {
    py::class_<PySim>(m, "_Simulator", "Simulator core; use fpdconn.Simulator.")
        .def(py::init([](const std::string& ip, uint16_t cmdPort, uint16_t imagePort, uint32_t heartBeatMs,
                         bool heartBeats, const std::string& handshake, bool ack, uint32_t delayMs,
                         const std::string& image, uint16_t width, uint16_t height, uint32_t fps, uint32_t chunk,
                         uint32_t repeatFrames, uint32_t serialNumber, bool demoCommands, const std::string& replay) {
                 // Building the object opens nothing; the settings are just collected here, and
                 // start() puts them to use. An unknown handshake or image name raises before a
                 // PySim exists.
                 SimConfig c;
                 c.ip = ip;
                 c.cmdPort = cmdPort;
                 c.imagePort = imagePort;
                 c.heartBeatIntervalMs = heartBeatMs;
                 c.heartBeatsEnabled = heartBeats;
                 c.handshakeMode = HandshakeFromName(handshake);
                 c.ackEnabled = ack;
                 c.answerDelayMs = delayMs;
                 c.imageAcceptMode = ImageModeFromName(image);
                 c.width = width;
                 c.height = height;
                 c.framesPerSecond = fps;
                 c.chunkPayload = chunk;
                 c.repeatFrames = repeatFrames;
                 c.serialNumber = serialNumber;
                 c.interpretDemoCommands = demoCommands;
                 return std::make_unique<PySim>(c, replay);
             }),
             py::arg("ip"), py::arg("cmd_port"), py::arg("image_port"), py::arg("heartbeat_ms"), py::arg("heartbeats"),
             py::arg("handshake"), py::arg("ack"), py::arg("delay_ms"), py::arg("image"), py::arg("width"),
             py::arg("height"), py::arg("fps"), py::arg("chunk"), py::arg("repeat_frames"), py::arg("serial_number"),
             py::arg("demo_commands"), py::arg("replay") = std::string())
        .def("start", &PySim::Start)
        .def("stop", &PySim::Stop)
        .def("running", &PySim::Running)
        .def("started", &PySim::Started)
        .def("take_events", &PySim::TakeEvents)
        // ---- knobs: the settings, and the running simulator when there is one ----
        .def("set_heartbeats",
             [](PySim& s, bool on) {
                 // The setting is written whether or not a simulator exists, so it also survives a
                 // later start(), which builds from Config().
                 s.Config().heartBeatsEnabled = on;
                 if (s.Started()) s.Sim().SetHeartBeatsEnabled(on);
             })
        .def("set_heartbeat_ms",
             [](PySim& s, uint32_t ms) {
                 s.Config().heartBeatIntervalMs = ms;
                 py::gil_scoped_release release;
                 if (s.Started()) s.Sim().SetHeartBeatIntervalMs(ms);
             })
        .def("set_handshake",
             [](PySim& s, const std::string& mode) {
                 // Converted before either place is changed, so a wrong name leaves the settings
                 // and the running simulator in agreement.
                 const HandshakeMode h = HandshakeFromName(mode);
                 s.Config().handshakeMode = h;
                 if (s.Started()) s.Sim().SetHandshakeMode(h);
             })
        .def("set_ack",
             [](PySim& s, bool on) {
                 s.Config().ackEnabled = on;
                 if (s.Started()) s.Sim().SetAckEnabled(on);
             })
        .def("set_delay_ms",
             [](PySim& s, uint32_t ms) {
                 s.Config().answerDelayMs = ms;
                 if (s.Started()) s.Sim().SetAnswerDelayMs(ms);
             })
        .def("set_image",
             [](PySim& s, const std::string& mode) {
                 const ImageAcceptMode im = ImageModeFromName(mode);
                 s.Config().imageAcceptMode = im;
                 // With no simulator there is nothing that could fail, so storing the mode counts
                 // as success; otherwise the result is the simulator's own.
                 if (!s.Started()) return true;
                 py::gil_scoped_release release;
                 return s.Sim().SetImageAcceptMode(im);
             })
        .def("drop_image_connection",
             [](PySim& s) {
                 // Unlike the knobs, this acts on a connection and has no setting to store, so
                 // before start() Sim() raises instead.
                 CDetectorSimulator& sim = s.Sim();
                 py::gil_scoped_release release;
                 return sim.DropImageConnection();
             })
        .def("reset_image_connection",
             [](PySim& s) {
                 CDetectorSimulator& sim = s.Sim();
                 py::gil_scoped_release release;
                 return sim.ResetImageConnection();
             })
        // ---- stream ----
        .def("start_stream",
             [](PySim& s, uint32_t frames, uint16_t width, uint16_t height, uint32_t fps) {
                 CDetectorSimulator& sim = s.Sim();
                 py::gil_scoped_release release;
                 sim.StartStream(frames, width, height, fps);
             })
        .def("stop_stream",
             [](PySim& s) {
                 CDetectorSimulator& sim = s.Sim();
                 py::gil_scoped_release release;
                 sim.StopStream();
             })
        .def("streaming", [](PySim& s) { return s.Started() && s.Sim().Streaming(); })
        .def("wait_stream_done",
             [](PySim& s, double timeout) {
                 CDetectorSimulator& sim = s.Sim();
                 // Checked before the GIL is released and the wait begins, so a negative timeout
                 // raises at once.
                 const uint32_t ms = Millis(timeout);
                 py::gil_scoped_release release;
                 return sim.WaitForStreamDone(ms);
             })
        // ---- detector requests and stray bytes ----
        .def("send_request",
             [](PySim& s, const py::bytes& payload, bool needResp, py::object seq) -> py::object {
                 CDetectorSimulator& sim = s.Sim();
                 // The payload is copied while the GIL is held; the send below then works on plain
                 // C++ memory and touches no Python object.
                 const std::string p = payload;
                 const std::vector<uint8_t> bytes(p.begin(), p.end());
                 uint32_t used = 0;
                 bool ok = false;
                 // None and 0 mean different things: None lets the simulator choose the number, 0
                 // sends the request without one, and another value is used as given. A seq that
                 // does not fit 32 bits fails the cast before anything is sent.
                 const bool numbered = !seq.is_none();
                 const uint32_t explicitSeq = numbered ? seq.cast<uint32_t>() : 0;
                 {
                     py::gil_scoped_release release;
                     // This is the one branch where the simulator reports the number through used.
                     // The unnumbered branch leaves it at 0.
                     if (!numbered) ok = sim.SendRequest(bytes, needResp, &used);
                     else if (explicitSeq == 0) ok = sim.SendUnnumberedRequest(bytes, needResp);
                     else {
                         ok = sim.SendRequestNumbered(bytes, needResp, explicitSeq);
                         used = explicitSeq;
                     }
                 }
                 // None means failure and 0 means an unnumbered request went out, so the caller
                 // must test for None and not for a false value.
                 if (!ok) return py::none();
                 return py::int_(used);
             })
        .def("send_garbage",
             [](PySim& s, const std::string& channel, const py::bytes& data) {
                 CDetectorSimulator& sim = s.Sim();
                 const SimChannel c = ChannelFromName(channel);
                 const std::string d = data;
                 const std::vector<uint8_t> bytes(d.begin(), d.end());
                 py::gil_scoped_release release;
                 return sim.SendGarbage(c, bytes);
             })
        // ---- records ----
        .def("count", [](PySim& s, const std::string& kind) { return s.Sim().Core().Count(KindFromName(kind)); })
        .def("wait_for",
             [](PySim& s, const std::string& kind, size_t n, double timeout) {
                 // Name, simulator and timeout are all resolved before the GIL is released, so
                 // each error is raised before the wait starts.
                 const HostPacketKind k = KindFromName(kind);
                 CSimCore& core = s.Sim().Core();
                 const uint32_t ms = Millis(timeout);
                 py::gil_scoped_release release;
                 return core.WaitForCount(k, n, ms);
             })
        .def("packets",
             [](PySim& s, const std::string& kind) {
                 const HostPacketKind k = KindFromName(kind);
                 // Declared outside the inner block so that the copied packets are still there
                 // once the GIL is back, which the list below needs.
                 std::vector<HostPacket> packets;
                 {
                     CSimCore& core = s.Sim().Core();
                     py::gil_scoped_release release;
                     packets = core.Packets(k);
                 }
                 py::list out;
                 for (const auto& p : packets) out.append(HostPacketTuple(p));
                 return out;
             })
        .def("clear_records", [](PySim& s) { s.Sim().Core().ClearRecords(); })
        .def("image_bytes",
             [](PySim& s) {
                 // The bytes are held in a local vector because py::bytes copies from its pointer,
                 // which must stay valid until then.
                 const std::vector<uint8_t> b = s.Sim().Core().ImageBytes();
                 return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
             })
        .def("wait_image_bytes",
             [](PySim& s, uint64_t n, double timeout) {
                 CSimCore& core = s.Sim().Core();
                 const uint32_t ms = Millis(timeout);
                 py::gil_scoped_release release;
                 return core.WaitForImageBytes(n, ms);
             })
        .def("image_connections", [](PySim& s) { return s.Sim().Core().ImageConnections(); })
        .def("image_connected", [](PySim& s) { return s.Started() && s.Sim().ImageReady(); })
        .def("wait_image_connections",
             [](PySim& s, size_t n, double timeout) {
                 CSimCore& core = s.Sim().Core();
                 const uint32_t ms = Millis(timeout);
                 py::gil_scoped_release release;
                 return core.WaitForImageConnections(n, ms);
             })
        .def("frames_sent", [](PySim& s) { return s.Sim().Core().FramesSent(); })
        .def("image_bytes_sent", [](PySim& s) { return s.Sim().Core().ImageBytesSent(); })
        .def("wait_frames_sent",
             [](PySim& s, uint64_t n, double timeout) {
                 CSimCore& core = s.Sim().Core();
                 const uint32_t ms = Millis(timeout);
                 py::gil_scoped_release release;
                 return core.WaitForFramesSent(n, ms);
             })
        .def("host",
             [](PySim& s) -> py::object {
                 CSimCore& core = s.Sim().Core();
                 // Until a host is known the answer is None, not a made-up address.
                 if (!core.HostKnown()) return py::none();
                 const SimEndpoint h = core.Host();
                 return py::make_tuple(h.ip, h.port);
             })
        .def_static(
            "render_frame",
            [](uint32_t frameNo, uint16_t width, uint16_t height) {
                // An empty frame has no pixels to render, so a zero side is refused before the
                // array is allocated.
                if (width == 0 || height == 0) throw py::value_error("width and height must be at least 1");
                // Pixels are 16-bit little-endian, row by row.
                py::array_t<uint16_t> a({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
                {
                    // The pointer is fetched while the GIL is held, because mutable_data() works
                    // on the Python array; the rendering then writes to raw memory. The array
                    // stays referenced by a, so the memory cannot go away meanwhile.
                    auto* out = reinterpret_cast<uint8_t*>(a.mutable_data());
                    py::gil_scoped_release release;
                    RenderTestFrame(frameNo, width, height, out);
                }
                // The view changes how the bytes are read, not the bytes: 0x34 0x12 reads as
                // 0x1234 on a host of either byte order.
                py::object le = a.attr("view")("<u2");
                return le;
            },
            py::arg("frame_no"), py::arg("width"), py::arg("height"));
}

}  // namespace fpdpy
