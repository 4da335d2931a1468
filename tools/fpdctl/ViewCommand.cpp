// fpdctl view: a live view of a detector (or of the embedded simulator) in
// the browser. The connection's sink hands completed frames over; a small
// HTTP and WebSocket server (view/) serves the page and what it asks for.
#include "Commands.h"
#include "StopSignal.h"

#include "Cli.h"
#include "OpenWatch.h"

#include "view/Framing.h"
#include "view/FrameHandover.h"
#include "view/Protocol.h"
#include "view/ViewHub.h"
#include "view/ViewServer.h"
#include "view/ViewSink.h"

#include "DemoFormat.h"
#include "DetectorSimulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace fpdctl {

using namespace fpd::sim;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<OptionDef>& ViewOptions() {
    static const std::vector<OptionDef> table = {
        {"http", "ADDR:PORT", "where the page is served (default 127.0.0.1:8680; port 0 picks a free one)"},
        {"allow-remote", nullptr, "allow an --http address other than loopback (the page has no authentication)"},
        {"framing", "PATH", "a framing of your own: a shared object exporting FpdViewFramingTable (default: demo)"},
        {"out", "DIR", "where saved frames and recordings go (default: the current directory)"},
        {"duration", "S", "stop after S seconds (default: run until interrupted)"},
        {"sim", nullptr, "view a simulated detector in this process instead of connecting to one"},
        {"local-ip", "ADDR", "host address the channels bind to (required without --sim; with it 127.0.0.1)"},
        {"local-port", "N", "host command port, heartbeat port N+1 (default: a free pair from 47000 up)"},
        {"remote-ip", "ADDR", "the detector's address (required without --sim)"},
        {"remote-port", "N", "the detector's command port (default 27888)"},
        {"heartbeat-timeout", "MS", "heartbeat time-out of the host (default 3000)"},
        {"log-priority", "N", "log priority, 0 = everything .. 4 = only always-lines (default 2: alarm and up)"},
        {"log-dir", "DIR", "directory of the library's log file (default: the current directory)"},
        {"size", "WxH", "--sim: frame size in 16-bit pixels (default 1024x1024)"},
        {"fps", "N", "--sim: frame rate, 0 = as fast as the connection takes them (default 30)"},
        {"frames", "N", "--sim: frames to stream, 0 = endless (default 0)"},
        {"no-start", nullptr, "--sim: do not start the stream; the console starts it"},
        {"sim-ip", "ADDR", "--sim: address of the simulated detector (default 127.0.0.2, or a free 127.x.y.z)"},
        {"sim-port", "N", "--sim: command port of the simulated detector (default 27888)"},
        {"heartbeat-ms", "N", "--sim: heartbeat interval of the detector in ms (default 500)"},
        {"no-heartbeat", nullptr, "--sim: the detector sends no heartbeats"},
        {"no-ack", nullptr, "--sim: the detector does not acknowledge requests"},
        {"delay-ms", "N", "--sim: delay of the detector's answers in ms (default 0)"},
        {"chunk", "N", "--sim: payload bytes of each image chunk (default 32768)"},
        {"quiet-sim", nullptr, "--sim: do not print the simulated detector's events"},
        {"help", nullptr, "show this help"},
    };
    return table;
}

const char kViewSummary[] =
    "Shows what a detector sends, live, in the browser: the latest frame (zoom, pan, pixel values,\n"
    "window/level with the histogram), the figures of the stream, both channel states with a timeline\n"
    "of their changes, the last warn and alarm lines of the library's log and a command console.\n"
    "It connects as 'fpdctl connect' does, or with --sim to a simulated detector in this process, prints\n"
    "the page's address and runs until interrupted (Ctrl-C closes the connection and the server).\n"
    "The page is served on loopback only unless --allow-remote: it has no authentication, and whoever\n"
    "reaches it can send commands to the detector.";

const char kViewEpilogue[] =
    "Exit status: 0 after a clean stop; 2 for a bad option; 3 when Open failed; 4 when the simulated\n"
    "detector could not bind its sockets; 1 when the framing does not load or the address cannot be served.";

struct ViewSettings {
    std::string httpIp = "127.0.0.1";
    uint64_t httpPort = 8680;
    bool allowRemote = false;
    std::string framing, outDir;
    double duration = 0;
    bool sim = false;
    std::string localIp, remoteIp;
    uint64_t localPort = 0, remotePort = 27888, heartBeatTimeout = 3000, logPriority = 2;
    bool heartBeatTimeoutGiven = false;
    std::string logDir;
    uint16_t width = 1024, height = 1024;
    uint64_t fps = 30, frames = 0;
    bool start = true;
    std::string simIp = "127.0.0.2";
    bool simIpGiven = false;
    uint64_t simPort = 27888, heartBeatMs = 500, delayMs = 0, chunk = kDefaultChunkPayload;
    bool heartBeats = true, ack = true, quietSim = false;
};

bool ReadSettings(const Args& a, ViewSettings* s, std::string* e) {
    if (a.Has("http")) {
        const std::string h = a.Get("http");
        const size_t colon = h.rfind(':');
        if (colon == std::string::npos) {
            *e = "--http: '" + h + "' is not ADDR:PORT";
            return false;
        }
        s->httpIp = h.substr(0, colon);
        if (!ParseIpv4("http", s->httpIp, e) || !ParseUint("http", h.substr(colon + 1), 0, 65535, &s->httpPort, e))
            return false;
    }
    s->allowRemote = a.Has("allow-remote");
    s->framing = a.Get("framing");
    s->outDir = a.Get("out");
    if (a.Has("duration") && !ParseSeconds("duration", a.Get("duration"), 0.1, 1e8, &s->duration, e)) return false;
    s->sim = a.Has("sim");
    s->localIp = a.Get("local-ip", s->sim ? "127.0.0.1" : "");
    s->remoteIp = a.Get("remote-ip");
    if (!s->sim && s->localIp.empty()) {
        *e = "--local-ip is required (or --sim)";
        return false;
    }
    if (!s->sim && s->remoteIp.empty()) {
        *e = "--remote-ip is required (or --sim)";
        return false;
    }
    if (s->sim && a.Has("remote-ip")) {
        *e = "--remote-ip and --sim exclude each other";
        return false;
    }
    if (!s->localIp.empty() && !ParseIpv4("local-ip", s->localIp, e)) return false;
    if (!s->remoteIp.empty() && !ParseIpv4("remote-ip", s->remoteIp, e)) return false;
    struct Num { const char* name; uint64_t min, max; uint64_t* out; };
    for (const Num& n : {Num{"local-port", 1, 65534, &s->localPort}, Num{"remote-port", 1, 65534, &s->remotePort},
                         Num{"heartbeat-timeout", 1, 0x7FFFFFFF, &s->heartBeatTimeout},
                         Num{"log-priority", 0, 4, &s->logPriority}, Num{"fps", 0, 100000, &s->fps},
                         Num{"frames", 0, 0x7FFFFFFF, &s->frames}, Num{"sim-port", 1, 65534, &s->simPort},
                         Num{"heartbeat-ms", 1, 600000, &s->heartBeatMs}, Num{"delay-ms", 0, 60000, &s->delayMs},
                         Num{"chunk", 1, kMaxChunkPayload, &s->chunk}})
        if (a.Has(n.name) && !ParseUint(n.name, a.Get(n.name), n.min, n.max, n.out, e)) return false;
    s->logDir = a.Get("log-dir");
    if (a.Has("size") && !ParseSize("size", a.Get("size"), &s->width, &s->height, e)) return false;
    s->start = !a.Has("no-start");
    if (a.Has("sim-ip")) {
        s->simIp = a.Get("sim-ip");
        s->simIpGiven = true;
        if (!ParseIpv4("sim-ip", s->simIp, e)) return false;
    }
    s->heartBeats = !a.Has("no-heartbeat");
    s->ack = !a.Has("no-ack");
    s->quietSim = a.Has("quiet-sim");
    if (!s->sim) {
        for (const char* simOnly : {"size", "fps", "frames", "no-start", "sim-ip", "sim-port", "heartbeat-ms",
                                    "no-heartbeat", "no-ack", "delay-ms", "chunk", "quiet-sim"})
            if (a.Has(simOnly)) {
                *e = std::string("--") + simOnly + " needs --sim";
                return false;
            }
    }
    return true;
}

// Sends a demo command and waits for its reply; the line for the console.
std::string DemoCommandLine(IFpdConnection& conn, view::CViewSink& sink, uint8_t code, std::vector<uint32_t> args,
                            uint16_t tag, bool* ok) {
    DemoCommand c;
    c.tag = tag;
    c.code = code;
    c.args = std::move(args);
    const auto payload = EncodeDemoCommand(c);
    const uint64_t before = sink.LastPacketSeq();
    const int32_t sent = conn.SendCmd(payload.data(), static_cast<int32_t>(payload.size()), true);
    view::CommandPacket reply;
    const uint8_t want = static_cast<uint8_t>(code | kReplyFlag);
    DemoCommand d;
    const bool got = sent > 0 && sink.WaitForPacket(before, [&](const view::CommandPacket& p) {
        return DecodeDemoCommand(p.bytes.data(), p.bytes.size(), &d) && d.code == want && d.tag == tag;
    }, 2000, &reply);
    *ok = got && d.status == kStatusDone;
    return std::string("command ") + DemoCommandName(code) + ": " +
           (sent <= 0 ? "SendCmd failed" : !got ? "no reply within 2 s" : *ok ? "done" : "reply status " + std::to_string(d.status));
}

}  // namespace

int RunView(int argc, char** argv, int first) {
    Args args;
    std::string e;
    if (!args.Parse(argc, argv, first, ViewOptions(), &e)) return UsageError("view", e);
    if (args.Has("help")) {
        std::fputs(HelpText("view", kViewSummary, ViewOptions(), kViewEpilogue).c_str(), stdout);
        return kExitOk;
    }
    ViewSettings s;
    if (!ReadSettings(args, &s, &e)) return UsageError("view", e);
    boost::system::error_code ec;
    const auto httpAddress = boost::asio::ip::make_address_v4(s.httpIp, ec);
    if (!httpAddress.is_loopback() && !s.allowRemote)
        return UsageError("view", "--http " + s.httpIp + " is not a loopback address; serving it needs --allow-remote");

    Console con;
    if (!httpAddress.is_loopback())
        con.Line("WARNING: the page is served on " + s.httpIp + ": it has no authentication, and anyone who reaches "
                 "it can watch the detector and send it commands.");

    std::unique_ptr<view::CFraming> framing;
    if (s.framing.empty()) {
        framing = view::CFraming::Demo();
    } else {
        framing = view::CFraming::Load(s.framing, &e);
        if (!framing) {
            std::fprintf(stderr, "fpdctl view: --framing: %s\n", e.c_str());
            return kExitFailed;
        }
        con.Line("framing '" + framing->Name() + "' from " + ShownPath(s.framing));
    }

    // The simulated detector, as fpdctl demo starts it.
    std::unique_ptr<CDetectorSimulator> sim;
    std::mt19937 rng(std::random_device{}());
    std::string remoteIp = s.remoteIp;
    uint64_t remotePort = s.remotePort;
    if (s.sim) {
        SimConfig cfg;
        cfg.cmdPort = static_cast<uint16_t>(s.simPort);
        cfg.heartBeatIntervalMs = static_cast<uint32_t>(s.heartBeatMs);
        cfg.heartBeatsEnabled = s.heartBeats;
        cfg.ackEnabled = s.ack;
        cfg.answerDelayMs = static_cast<uint32_t>(s.delayMs);
        cfg.chunkPayload = static_cast<uint32_t>(s.chunk);
        cfg.width = s.width;
        cfg.height = s.height;
        cfg.framesPerSecond = static_cast<uint32_t>(s.fps);
        if (!s.quietSim) cfg.eventLog = [&con](const std::string& t) { con.StampedLine("detector: " + t); };
        for (int attempt = 0; attempt < (s.simIpGiven ? 1 : 20); ++attempt) {
            remoteIp = attempt == 0 ? s.simIp
                                    : "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) +
                                          "." + std::to_string(1 + rng() % 254);
            cfg.ip = remoteIp;
            sim.reset(new CDetectorSimulator(cfg));
            if (sim->Start(&e)) break;
            sim.reset();
        }
        if (!sim) {
            std::fprintf(stderr, "fpdctl view: the simulated detector could not start: %s\n", e.c_str());
            return kExitSimFailed;
        }
        remotePort = s.simPort;
    }

    // The connection.
    view::CFrameHandover frames(view::kMaxClients + 4);
    view::CViewSink sink(*framing, frames, static_cast<uint16_t>(remotePort + 1));
    ConnectionPtr conn(CreateFpdConnectionObj());
    if (!conn) {
        std::fprintf(stderr, "fpdctl view: CreateFpdConnectionObj returned null\n");
        return kExitFailed;
    }
    const bool choosePort = s.localPort == 0;
    uint64_t localPort = s.localPort;
    int32_t rc = FPD_ERR_PORT_IN_USE;
    std::string logFile;
    OpenLog openLog;
    for (int attempt = 0; attempt < (choosePort ? 5 : 1) && rc == FPD_ERR_PORT_IN_USE; ++attempt) {
        if (choosePort) localPort = FindFreePortPair(s.localIp, static_cast<uint32_t>(rng()));
        if (localPort == 0) {
            std::fprintf(stderr, "fpdctl view: no free pair of local ports at %s; give one with --local-port\n",
                         s.localIp.c_str());
            return kExitOpenFailed;
        }
        AttrList attrs;
        attrs.AddText(ATTR_LOCAL_IP, s.localIp);
        attrs.AddValue(ATTR_LOCAL_PORT, static_cast<int32_t>(localPort));
        attrs.AddText(ATTR_REMOTE_IP, remoteIp);
        attrs.AddValue(ATTR_REMOTE_PORT, static_cast<int32_t>(remotePort));
        attrs.AddValue(ATTR_HEARTBEAT_TIMEOUT, static_cast<int32_t>(s.heartBeatTimeout));
        attrs.AddValue(ATTR_LOG_PRIORITY, static_cast<int32_t>(s.logPriority));
        if (!s.logDir.empty()) attrs.AddText(ATTR_LOG_DIR, s.logDir);
        logFile = LogFilePath(s.logDir, localPort);
        con.StampedLine("Open " + s.localIp + ":" + std::to_string(localPort) + " -> " + remoteIp + ":" +
                        std::to_string(remotePort) + "; library log " + ShownPath(logFile));
        rc = WatchedOpen(con, logFile, "Open: ", [&](bool on) { sink.SetSettingUp(on); },
                         [&] { return conn->Open(attrs.Get(), &sink); }, &openLog);
    }
    if (rc != FPD_OK) {
        std::fprintf(stderr, "fpdctl view: Open failed: %s\n", DescribeResult(rc).c_str());
        ReportCause(stderr, openLog.summary, ShownPath(logFile), openLog.cause, openLog.read);
        return kExitOpenFailed;
    }
    con.StampedLine("Open: " + DescribeResult(rc));

    // The server.
    boost::asio::io_context io;
    auto log = [&con](const std::string& t) { con.StampedLine(t); };
    view::HubOptions options;
    options.framing = framing->Name();
    options.outDir = s.outDir;
    options.logPath = logFile;
    options.log = log;
    view::CViewHub hub(io, sink, frames, options);
    hub.SetConnection(conn.get());
    hub.SetSimulator(sim.get());
    view::CViewServer server(io, hub, log);
    if (!server.Listen({httpAddress, static_cast<uint16_t>(s.httpPort)}, &e)) {
        std::fprintf(stderr, "fpdctl view: %s\n", e.c_str());
        sink.SetSettingUp(true);
        conn->Close();
        return kExitFailed;
    }
    hub.Start();
    std::thread ioThread([&io] { io.run(); });
    con.Line("fpdctl view: http://" + s.httpIp + ":" + std::to_string(server.Port()) + "/  (Ctrl-C to stop)");

    if (s.sim && s.start) {
        bool ok = false;
        uint16_t tag = 1;
        con.StampedLine(DemoCommandLine(*conn, sink, kCmdIdentify, {}, tag++, &ok));
        con.StampedLine(DemoCommandLine(*conn, sink, kCmdConfigure,
                                        {s.width, s.height, static_cast<uint32_t>(s.fps)}, tag++, &ok));
        con.StampedLine(DemoCommandLine(*conn, sink, kCmdStartAcquisition, {static_cast<uint32_t>(s.frames)}, tag++, &ok));
    }

    // Until Ctrl-C, termination or the duration.
    StopSignal stop;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.duration));
    while (!stop.Requested() && (s.duration == 0 || Clock::now() < end)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.End();

    // The server closes its clients and stops; a page that does not answer
    // the close is given a second.
    con.StampedLine("stopping");
    boost::asio::post(io, [&] {
        server.Stop();
        hub.StopIo();
    });
    auto done = std::async(std::launch::async, [&ioThread] { ioThread.join(); });
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) io.stop();
    done.wait();
    hub.Stop();
    sink.SetSettingUp(true);
    conn->Close();
    sink.SetSettingUp(false);
    const view::SinkFigures f = sink.Figures();
    con.StampedLine("closed; " + std::to_string(f.framesComplete) + " frames complete, " +
                    std::to_string(f.framesFailed) + " failed, " + std::to_string(f.framesIncomplete) +
                    " incomplete, " + std::to_string(f.framesMissed) + " missed");
    if (sim) sim->Stop();
    return kExitOk;
}

}  // namespace fpdctl
