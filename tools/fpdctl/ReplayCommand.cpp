#include "ReplayCommand.h"
#include "StopSignal.h"

#if FPDCTL_WITH_REPLAY
#include "ReplayPlayer.h"
#endif

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace fpdctl {

#if FPDCTL_WITH_REPLAY
using namespace fpd::sim;
#endif

const std::vector<OptionDef>& ReplayOptions() {
    static const std::vector<OptionDef> table = {
        {"replay", "FILE", "play the detector of this capture (pcap or pcapng) instead of the simulated one"},
        {"detector", "IP[:PORT]", "the capture's detector, when it holds several"},
        {"info", nullptr, "print a summary of the capture (with --replay) and exit"},
        {"speed", "F", "play the recorded times F times as fast (default 1)"},
        {"fast", nullptr, "send the image bytes as fast as the host takes them"},
        {"loop", nullptr, "play the capture again and again"},
        {"stop-at-gap", nullptr, "end the image stream at the first bytes missing from the capture"},
    };
    return table;
}

bool ReplayExcludes(const std::string& o) {
    static const char* const excluded[] = {"heartbeat-ms", "no-heartbeat", "handshake", "no-ack", "delay-ms",
                                           "image",        "drop-after",   "reset-after", "size", "fps",
                                           "stream",       "chunk"};
    for (const char* e : excluded)
        if (o == e) return true;
    return false;
}

#if !FPDCTL_WITH_REPLAY
// Built without libpcap (the Windows build: Debian has none for mingw).
int RunReplay(const Args&) {
    std::fputs("fpdctl sim: --replay is not part of this build (it needs libpcap); replay the capture on Linux\n",
               stderr);
    return kExitFailed;
}
#else
int RunReplay(const Args& args) {
    std::string e;
    ReplaySettings rs;
    rs.path = args.Get("replay");
    rs.detector = args.Get("detector");
    if (args.Has("speed")) {
        double v = 0;
        if (!ParseSeconds("speed", args.Get("speed"), 0.001, 1000, &v, &e)) return UsageError("sim", e);
        rs.speed = v;
    }
    rs.fast = args.Has("fast");
    rs.loop = args.Has("loop");
    rs.stopAtGap = args.Has("stop-at-gap");

    if (args.Has("info")) {
        ReplayPlan plan;
        if (!LoadReplayPlan(rs.path, rs.detector, &plan, &e)) {
            std::fprintf(stderr, "fpdctl sim: %s\n", e.c_str());
            return kExitFailed;
        }
        std::fputs(plan.summary.Text().c_str(), stdout);
        return kExitOk;
    }

    SimConfig cfg;
    uint64_t v = 0, duration = 0;
    cfg.ip = args.Get("ip", cfg.ip);
    if (!ParseIpv4("ip", cfg.ip, &e)) return UsageError("sim", e);
    if (args.Has("port")) {
        if (!ParseUint("port", args.Get("port"), 1, 65534, &v, &e)) return UsageError("sim", e);
        cfg.cmdPort = static_cast<uint16_t>(v);
        rs.recordedPort = false;
    }
    if (args.Has("image-port")) {
        if (!ParseUint("image-port", args.Get("image-port"), 1, 65535, &v, &e)) return UsageError("sim", e);
        cfg.imagePort = static_cast<uint16_t>(v);
    }
    if (args.Has("duration") && !ParseUint("duration", args.Get("duration"), 1, 100000000, &duration, &e))
        return UsageError("sim", e);

    Console con;
    if (!args.Has("quiet")) cfg.eventLog = [&con](const std::string& t) { con.StampedLine(t); };
    CReplaySimulator replay(cfg, rs);
    if (!replay.Start(&e)) {
        std::fprintf(stderr, "fpdctl sim: %s\n", e.c_str());
        // A capture that cannot be used, or a socket that cannot be bound.
        return replay.Loaded() ? kExitSimFailed : kExitFailed;
    }

    StopSignal stop;
    const auto start = std::chrono::steady_clock::now();
    // Played through and the host gone (released, or it never came back):
    // nothing is left to do.
    while (!stop.Requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (duration && std::chrono::steady_clock::now() - start >= std::chrono::seconds(duration)) break;
        if (replay.Done() && !replay.Sim().Core().HostKnown()) break;
    }
    stop.End();
    replay.Stop();

    const ReplayProgress p = replay.Progress();
    const CSimCore& core = replay.Sim().Core();
    con.Line("the host sent:");
    for (size_t k = 0; k < kHostPacketKinds; ++k) {
        const auto kind = static_cast<HostPacketKind>(k);
        if (core.Count(kind)) con.Line("  " + std::to_string(core.Count(kind)) + " x " + HostPacketKindName(kind));
    }
    const CReplayScript::Counts sc = replay.Script().GetCounts();
    con.Line("the replay answered " + std::to_string(sc.handshakes) + " handshake(s) as recorded; of the host's " +
             "commands " + std::to_string(sc.matched) + " matched the capture, " + std::to_string(sc.unmatched) +
             " did not");
    con.Line("it sent " + std::to_string(p.requests) + " requests, " + std::to_string(p.heartBeats) +
             " heartbeats, " + std::to_string(p.otherDatagrams) + " other datagrams and " +
             std::to_string(p.imageBytes) + " image bytes on " + std::to_string(core.ImageConnections()) +
             " image connection(s); " + std::to_string(p.rounds) + " round(s) played" +
             (p.stoppedAtGap ? ", the image stream ended at a gap" : ""));
    return kExitOk;
}

#endif

}  // namespace fpdctl
