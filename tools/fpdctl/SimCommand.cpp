// fpdctl sim: the simulated detector alone, until interrupted.
#include "Commands.h"
#include "StopSignal.h"

#include "Cli.h"
#include "ReplayCommand.h"

#include "DemoFormat.h"
#include "DetectorSimulator.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace fpdctl {

using namespace fpd::sim;

namespace {

const std::vector<OptionDef>& SimOptions() {
    static const std::vector<OptionDef> table = {
        {"ip", "ADDR", "address every socket binds to (default 127.0.0.2)"},
        {"port", "N", "command port; the heartbeat port is N+1 (default 27888)"},
        {"image-port", "N", "image port (default 27999)"},
        {"heartbeat-ms", "N", "interval of the heartbeats to the host in ms (default 500)"},
        {"no-heartbeat", nullptr, "send no heartbeats"},
        {"handshake", "MODE", "accept, occupied or ignore: how handshakes are answered (default accept)"},
        {"no-ack", nullptr, "do not acknowledge the host's requests"},
        {"delay-ms", "N", "delay of handshake answers, acknowledgements and replies (default 0)"},
        {"image", "MODE", "accept, refuse (no listener) or drop (accept, then close at once) (default accept)"},
        {"drop-after", "N", "close each image connection (FIN) after N frames on it"},
        {"reset-after", "N", "reset each image connection (RST) after N frames on it"},
        {"size", "WxH", "frame size until a Configure command (default 3072x3072)"},
        {"fps", "N", "frame rate until a Configure command, 0 = as fast as possible (default 0)"},
        {"stream", "N", "stream N frames on each image connection without a command (0 = endless)"},
        {"chunk", "N", "payload bytes of each image chunk (default 32768, at most 32860)"},
        {"duration", "S", "stop after S seconds (default: run until interrupted)"},
        {"quiet", nullptr, "print no event lines"},
        {"help", nullptr, "show this help"},
    };
    return table;
}

// With the replay's options, before --help.
const std::vector<OptionDef>& SimAndReplayOptions() {
    static const std::vector<OptionDef> table = [] {
        std::vector<OptionDef> all = SimOptions();
        all.insert(all.end() - 1, ReplayOptions().begin(), ReplayOptions().end());
        return all;
    }();
    return table;
}

const char kSimSummary[] =
    "Runs the simulated detector until interrupted (Ctrl-C). It answers handshakes, acknowledges\n"
    "requests, answers the demo commands (Identify, Configure, StartAcquisition, StopAcquisition) with\n"
    "numbered replies, sends heartbeats to the host's heartbeat port (the handshake's source port + 1)\n"
    "and streams frames on the image connection; the options switch on its faults.\n"
    "Every socket binds to the one address, so everything it sends comes from there.\n"
    "With --replay FILE it plays the detector of a capture instead: the recorded handshake answers and\n"
    "acknowledgements, requests (numbered for the new session) and heartbeats at their recorded times\n"
    "after the handshake, and the image bytes reassembled from the capture, without filling its gaps.\n"
    "It serves on the recorded detector's command port unless --port is given, and ends once the\n"
    "capture is played and the host has gone.";

}  // namespace

int RunSim(int argc, char** argv, int first) {
    Args args;
    std::string e;
    if (!args.Parse(argc, argv, first, SimAndReplayOptions(), &e)) return UsageError("sim", e);
    if (args.Has("help")) {
        std::fputs(HelpText("sim", kSimSummary, SimAndReplayOptions(),
                            "Exit status: 0 after a clean stop; 1 for a capture that cannot be replayed; 2 for a "
                            "bad option; 4 when a socket cannot be bound.").c_str(),
                   stdout);
        return kExitOk;
    }
    if (args.Has("replay")) {
        for (const auto& o : SimOptions())
            if (ReplayExcludes(o.name) && args.Has(o.name))
                return UsageError("sim", std::string("--") + o.name + " does not go with --replay: the capture decides");
        return RunReplay(args);
    }
    for (const auto& o : ReplayOptions())
        if (std::string(o.name) != "replay" && args.Has(o.name))
            return UsageError("sim", std::string("--") + o.name + " needs --replay FILE");
    SimConfig cfg;
    uint64_t v = 0, dropAfter = 0, resetAfter = 0, streamFrames = 0, duration = 0;
    bool streamOnConnect = false;
    cfg.ip = args.Get("ip", cfg.ip);
    if (!ParseIpv4("ip", cfg.ip, &e)) return UsageError("sim", e);
    if (args.Has("port")) {
        if (!ParseUint("port", args.Get("port"), 1, 65534, &v, &e)) return UsageError("sim", e);
        cfg.cmdPort = static_cast<uint16_t>(v);
    }
    if (args.Has("image-port")) {
        if (!ParseUint("image-port", args.Get("image-port"), 1, 65535, &v, &e)) return UsageError("sim", e);
        cfg.imagePort = static_cast<uint16_t>(v);
    }
    if (args.Has("heartbeat-ms")) {
        if (!ParseUint("heartbeat-ms", args.Get("heartbeat-ms"), 1, 600000, &v, &e)) return UsageError("sim", e);
        cfg.heartBeatIntervalMs = static_cast<uint32_t>(v);
    }
    cfg.heartBeatsEnabled = !args.Has("no-heartbeat");
    const std::string hs = args.Get("handshake", "accept");
    if (hs == "accept") cfg.handshakeMode = HandshakeMode::Accept;
    else if (hs == "occupied") cfg.handshakeMode = HandshakeMode::Occupied;
    else if (hs == "ignore") cfg.handshakeMode = HandshakeMode::Ignore;
    else return UsageError("sim", "--handshake: '" + hs + "' is none of accept, occupied, ignore");
    cfg.ackEnabled = !args.Has("no-ack");
    if (args.Has("delay-ms")) {
        if (!ParseUint("delay-ms", args.Get("delay-ms"), 0, 60000, &v, &e)) return UsageError("sim", e);
        cfg.answerDelayMs = static_cast<uint32_t>(v);
    }
    const std::string im = args.Get("image", "accept");
    if (im == "accept") cfg.imageAcceptMode = ImageAcceptMode::Accept;
    else if (im == "refuse") cfg.imageAcceptMode = ImageAcceptMode::Refuse;
    else if (im == "drop") cfg.imageAcceptMode = ImageAcceptMode::DropOnAccept;
    else return UsageError("sim", "--image: '" + im + "' is none of accept, refuse, drop");
    if (args.Has("drop-after") && !ParseUint("drop-after", args.Get("drop-after"), 1, 1u << 31, &dropAfter, &e))
        return UsageError("sim", e);
    if (args.Has("reset-after") && !ParseUint("reset-after", args.Get("reset-after"), 1, 1u << 31, &resetAfter, &e))
        return UsageError("sim", e);
    if (args.Has("size") && !ParseSize("size", args.Get("size"), &cfg.width, &cfg.height, &e)) return UsageError("sim", e);
    if (args.Has("fps")) {
        if (!ParseUint("fps", args.Get("fps"), 0, 100000, &v, &e)) return UsageError("sim", e);
        cfg.framesPerSecond = static_cast<uint32_t>(v);
    }
    if (args.Has("stream")) {
        if (!ParseUint("stream", args.Get("stream"), 0, 1u << 31, &streamFrames, &e)) return UsageError("sim", e);
        streamOnConnect = true;
    }
    if (args.Has("chunk")) {
        if (!ParseUint("chunk", args.Get("chunk"), 1, kMaxChunkPayload, &v, &e)) return UsageError("sim", e);
        cfg.chunkPayload = static_cast<uint32_t>(v);
    }
    if (args.Has("duration") && !ParseUint("duration", args.Get("duration"), 1, 100000000, &duration, &e))
        return UsageError("sim", e);

    Console con;
    if (!args.Has("quiet")) cfg.eventLog = [&con](const std::string& t) { con.StampedLine(t); };
    CDetectorSimulator sim(cfg);
    if (!sim.Start(&e)) {
        std::fprintf(stderr, "fpdctl sim: %s\n", e.c_str());
        return kExitSimFailed;
    }

    // Ctrl-C and termination end the run.
    StopSignal stop;

    const auto start = std::chrono::steady_clock::now();
    size_t connections = 0;
    uint64_t framesAtConnect = 0;
    bool actedOnConnection = false;
    while (!stop.Requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (duration && std::chrono::steady_clock::now() - start >= std::chrono::seconds(duration)) break;
        const size_t nowConnections = sim.Core().ImageConnections();
        if (nowConnections != connections) {
            connections = nowConnections;
            framesAtConnect = sim.Core().FramesSent();
            actedOnConnection = false;
            if (streamOnConnect && sim.Core().ImageConnected()) {
                const SimConfig& c = sim.Core().Config();
                sim.StartStream(static_cast<uint32_t>(streamFrames), c.width, c.height, c.framesPerSecond);
            }
        }
        const uint64_t onThis = sim.Core().FramesSent() - framesAtConnect;
        if (!actedOnConnection && sim.Core().ImageConnected()) {
            if (dropAfter && onThis >= dropAfter) {
                sim.DropImageConnection();
                actedOnConnection = true;
            } else if (resetAfter && onThis >= resetAfter) {
                sim.ResetImageConnection();
                actedOnConnection = true;
            }
        }
    }
    stop.End();
    sim.Stop();

    const CSimCore& core = sim.Core();
    con.Line("the host sent:");
    for (size_t k = 0; k < kHostPacketKinds; ++k) {
        const auto kind = static_cast<HostPacketKind>(k);
        if (core.Count(kind)) con.Line("  " + std::to_string(core.Count(kind)) + " x " + HostPacketKindName(kind));
    }
    con.Line("  " + std::to_string(core.ImageByteCount()) + " bytes on the image channel");
    con.Line("the detector sent " + std::to_string(core.FramesSent()) + " frames (" +
             std::to_string(core.ImageBytesSent()) + " bytes) on " + std::to_string(core.ImageConnections()) +
             " image connection(s)");
    return kExitOk;
}

}  // namespace fpdctl
