// fpdctl demo: a simulated detector in this process, a connection from the
// host address to it, a few acknowledged commands, a stream of frames that
// the demo sink verifies one by one, a picture of the last frame, a summary.
#include "Commands.h"

#include "Cli.h"
#include "OpenWatch.h"
#include "Png.h"
#include "Terminal.h"

#include "DemoFormat.h"
#include "DemoSink.h"
#include "DetectorSimulator.h"
#include "TestPattern.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

namespace fpdctl {

using namespace fpd::sim;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<OptionDef>& DemoOptions() {
    static const std::vector<OptionDef> table = {
        {"frames", "N", "frames to stream (default 100)"},
        {"size", "WxH", "frame size in 16-bit pixels (default 3072x3072)"},
        {"fps", "N", "frame rate of the detector, 0 = as fast as the connection takes them (default 0)"},
        {"sim-ip", "ADDR", "address of the simulated detector (default 127.0.0.2, or a free 127.x.y.z when taken)"},
        {"sim-port", "N", "command port of the simulated detector; heartbeat port N+1 (default 27888)"},
        {"local-ip", "ADDR", "host address of the connection (default 127.0.0.1)"},
        {"local-port", "N", "host command port; heartbeat port N+1 (default: a free pair from 47000 up)"},
        {"heartbeat-ms", "N", "heartbeat interval of the detector in ms (default 500)"},
        {"heartbeat-timeout", "N", "heartbeat time-out of the host in ms (default 3000)"},
        {"png", "PATH", "where the picture of the last frame goes (default ./fpdctl-demo.png)"},
        {"png-size", "N", "longest side of the picture in pixels; the frame is box-averaged down (default 768)"},
        {"no-png", nullptr, "write no picture"},
        {"progress", "MODE", "auto, bar, lines or none (default auto: a bar on a terminal, lines otherwise)"},
        {"log-dir", "DIR", "directory of the library's log file, a new file per run (default: the current directory)"},
        {"log-priority", "N", "the library's log priority, 0 = everything, 4 = only always-lines (default 3)"},
        {"stall-timeout", "S", "give up when no image data arrives for S seconds (default 20)"},
        {"quiet-sim", nullptr, "do not print the simulated detector's events"},
        {"help", nullptr, "show this help"},
    };
    return table;
}

const char kDemoSummary[] =
    "Runs the main job without hardware: starts a simulated detector on a loopback address in this\n"
    "process, opens a connection to it from the host address, sends a few commands and waits for their\n"
    "acknowledgement and reply, streams frames of a test pattern (a gradient with moving shapes and the\n"
    "frame number), verifies every frame (the CRC-32 of every chunk, chunks in order, frame complete),\n"
    "shows each channel-state change, writes the last frame as a PNG picture, closes and prints a summary.";

// These numbers are a contract with scripts that call the tool. They mirror the return statements
// of RunDemo, so a new way out of that function needs a matching sentence here.
const char kDemoEpilogue[] =
    "Exit status: 0 when every frame verified; 1 when a frame failed, a command got no reply or the\n"
    "stream stalled; 2 for a bad option; 3 when Open failed (the result code is printed with its\n"
    "meaning); 4 when the simulated detector could not bind its sockets.\n"
    "MB/s counts 10^6 bytes of image payload per second.";

// The initialisers hold for each option that is not given. Most numbers are 64 bits wide because
// ParseUint writes a uint64_t; the ranges checked in ReadSettings are what make the later casts to
// 16 and 32 bits lossless.
struct DemoSettings {
    uint64_t frames = 100;
    uint16_t width = 3072, height = 3072;
    uint64_t fps = 0;
    std::string simIp = "127.0.0.2";
    // Tells an address the user chose from the default one. RunDemo moves on to other addresses
    // only when this is false.
    bool simIpGiven = false;
    uint64_t simPort = 27888;
    std::string localIp = "127.0.0.1";
    uint64_t localPort = 0;  // 0: choose
    uint64_t heartBeatMs = 500;
    uint64_t heartBeatTimeout = 3000;
    std::string png = "./fpdctl-demo.png";
    bool writePng = true;
    uint64_t pngSize = 768;
    std::string progress = "auto";
    std::string logDir;
    uint64_t logPriority = 3;
    uint64_t stallSeconds = 20;
    bool quietSim = false;
};

// Copies the given options over the defaults and stops at the first bad one, with *e describing
// it. On false, *s may be half filled, or even hold the rejected address, so the caller must not
// go on with it.
bool ReadSettings(const Args& args, DemoSettings* s, std::string* e) {
    if (args.Has("frames") && !ParseUint("frames", args.Get("frames"), 1, 1000000, &s->frames, e)) return false;
    if (args.Has("size") && !ParseSize("size", args.Get("size"), &s->width, &s->height, e)) return false;
    if (args.Has("fps") && !ParseUint("fps", args.Get("fps"), 0, 100000, &s->fps, e)) return false;
    if (args.Has("sim-ip")) {
        s->simIp = args.Get("sim-ip");
        s->simIpGiven = true;
        if (!ParseIpv4("sim-ip", s->simIp, e)) return false;
    }
    // The upper limit is 65534 and not 65535 because the heartbeat port is this number plus one.
    // The same holds for local-port below.
    if (args.Has("sim-port") && !ParseUint("sim-port", args.Get("sim-port"), 1, 65534, &s->simPort, e)) return false;
    if (args.Has("local-ip")) {
        s->localIp = args.Get("local-ip");
        if (!ParseIpv4("local-ip", s->localIp, e)) return false;
    }
    // Zero is refused here, which keeps it free as the internal mark for "choose a port": the user
    // gets that behaviour by leaving the option out.
    if (args.Has("local-port") && !ParseUint("local-port", args.Get("local-port"), 1, 65534, &s->localPort, e))
        return false;
    if (args.Has("heartbeat-ms") && !ParseUint("heartbeat-ms", args.Get("heartbeat-ms"), 1, 600000, &s->heartBeatMs, e))
        return false;
    // 0x7FFFFFFF is the largest value that survives the cast to int32_t when the connection
    // attributes are filled in.
    if (args.Has("heartbeat-timeout") &&
        !ParseUint("heartbeat-timeout", args.Get("heartbeat-timeout"), 1, 0x7FFFFFFF, &s->heartBeatTimeout, e))
        return false;
    if (args.Has("png")) s->png = args.Get("png");
    if (args.Has("no-png")) s->writePng = false;
    if (args.Has("png-size") && !ParseUint("png-size", args.Get("png-size"), 16, 65535, &s->pngSize, e)) return false;
    if (args.Has("progress")) {
        s->progress = args.Get("progress");
        if (s->progress != "auto" && s->progress != "bar" && s->progress != "lines" && s->progress != "none") {
            *e = "--progress: '" + s->progress + "' is none of auto, bar, lines, none";
            return false;
        }
    }
    // Taken without asking Has first. When the string is empty, RunDemo passes no log directory
    // attribute to the library.
    s->logDir = args.Get("log-dir");
    if (args.Has("log-priority") && !ParseUint("log-priority", args.Get("log-priority"), 0, 4, &s->logPriority, e))
        return false;
    if (args.Has("stall-timeout") && !ParseUint("stall-timeout", args.Get("stall-timeout"), 1, 3600, &s->stallSeconds, e))
        return false;
    s->quietSim = args.Has("quiet-sim");
    return true;
}

// Formats with a fixed number of decimals, so Fixed(18.874368, 1) gives "18.9". The result is cut
// at 63 characters, far more than the sizes, times and rates printed here need.
std::string Fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Builds one progress text for both display modes; only the start differs. Failed frames count as
// done, because the stream moves on past them, and are also named at the end once there is one.
// With no time elapsed both rates are 0, which avoids a division by zero.
std::string ProgressText(const DemoSinkCounters& c, uint64_t frames, double seconds, bool bar) {
    const uint64_t done = c.framesVerified + c.framesFailed;
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double mbs = seconds > 0 ? static_cast<double>(c.imageBytes) / 1e6 / seconds : 0;
    std::string text;
    if (bar) {
        const int width = 30;
        // Integer arithmetic rounds down, so the bar is full only when the last frame is done: 25
        // of 100 frames give 30 * 25 / 100 = 7 marks and 23 dots. The max keeps a frame count of 0
        // from dividing by zero.
        const int filled = static_cast<int>(width * done / std::max<uint64_t>(frames, 1));
        text = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    } else {
        text = "progress: ";
    }
    char b[160];
    std::snprintf(b, sizeof b, "%4llu/%llu frames  %7.1f frames/s  %8.1f MB/s", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(frames), fps, mbs);
    text += b;
    if (c.framesFailed) text += "  " + std::to_string(c.framesFailed) + " FAILED";
    return text;
}

}  // namespace

// The order of the local objects matters here. Locals are destroyed in reverse, so on an early
// return the connection goes first, then the flag and the sink it reports to, then the detector,
// and last the console that the callbacks write to.
int RunDemo(int argc, char** argv, int first) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv, first, DemoOptions(), &error)) return UsageError("demo", error);
    if (args.Has("help")) {
        std::fputs(HelpText("demo", kDemoSummary, DemoOptions(), kDemoEpilogue).c_str(), stdout);
        return kExitOk;
    }
    DemoSettings s;
    if (!ReadSettings(args, &s, &error)) return UsageError("demo", error);

    Console con;
    // The first factor is widened to 64 bits before multiplying, since the largest sizes would
    // overflow 32 bits. The default size gives 3072 * 3072 * 2 = 18874368 bytes, shown as 18.9 MB.
    const uint64_t frameBytes = uint64_t{s.width} * s.height * 2;
    con.Line("fpdctl demo: " + std::to_string(s.frames) + " frames of " + std::to_string(s.width) + " x " +
             std::to_string(s.height) + " x 16 bit (" + Fixed(frameBytes / 1e6, 1) +
             " MB each) from a simulated detector");

    // The simulated detector, on the default address or a free one.
    SimConfig cfg;
    cfg.cmdPort = static_cast<uint16_t>(s.simPort);
    cfg.heartBeatIntervalMs = static_cast<uint32_t>(s.heartBeatMs);
    cfg.width = s.width;
    cfg.height = s.height;
    // The callback keeps a reference to con, so con has to be declared before sim and outlive it.
    // With quiet-sim no callback is set at all.
    if (!s.quietSim) cfg.eventLog = [&con](const std::string& t) { con.StampedLine("detector: " + t); };
    std::mt19937 rng(std::random_device{}());
    std::unique_ptr<CDetectorSimulator> sim;
    std::string simIp = s.simIp;
    // An address the user gave gets a single attempt, since silently using another one would
    // ignore the request. Otherwise the default is tried first and up to 19 random loopback
    // addresses after it.
    for (int attempt = 0; attempt < (s.simIpGiven ? 1 : 20); ++attempt) {
        if (attempt > 0) {
            // 127.a.b.c, away from 127.0.x.x where the tests live.
            simIp = "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
                    std::to_string(1 + rng() % 254);
        }
        cfg.ip = simIp;
        // Each attempt needs a new simulator, because the address is part of the configuration
        // passed to the constructor.
        sim.reset(new CDetectorSimulator(cfg));
        if (sim->Start(&error)) break;
        con.Line("simulated detector: " + error + (s.simIpGiven ? "" : "; trying another address"));
        // Dropping the failed simulator is what makes the null test after the loop work: sim is
        // non-null there only if Start succeeded.
        sim.reset();
    }
    if (!sim) {
        std::fprintf(stderr, "fpdctl demo: the simulated detector could not start: %s\n", error.c_str());
        return kExitSimFailed;
    }

    // The connection. While Open or Close runs, the command channel's "not
    // Ok" is the channel being closed, not broken.
    CDemoSink sink;
    // Atomic because the callback reads it on whichever thread reports a state change, while this
    // function sets and clears it.
    std::atomic<bool> settingUp{false};
    // Only a command channel that turns false during Open or Close is worded as closed. The same
    // change in the middle of the stream goes through DescribeStateChange and so shows up as a
    // real loss.
    sink.SetStateChangeCallback([&con, &settingUp](const StateChange& c) {
        const bool closed = c.channel == SinkChannel::Command && !c.value && settingUp;
        con.StampedLine("connection: " + (closed ? std::string("command channel: closed") : DescribeStateChange(c)));
    });
    ConnectionPtr conn(CreateFpdConnectionObj());
    if (!conn) {
        std::fprintf(stderr, "fpdctl demo: CreateFpdConnectionObj returned null\n");
        return kExitFailed;
    }
    // A port pair that is free and whose log file does not exist yet, so
    // that each run has a log file of its own.
    const bool choosePort = s.localPort == 0;
    // The lambda captures nothing and gets the log directory through the untyped pointer, which
    // must therefore point to a std::string. The call below passes &s.logDir for it.
    auto noLogYet = [](uint16_t port, const void* dir) {
        return !std::filesystem::exists(LogFilePath(*static_cast<const std::string*>(dir), port));
    };
    uint64_t localPort = s.localPort;
    // Starting with the "port in use" code lets the loop run its first attempt. After that the
    // same code is the only result that leads to another one.
    int32_t rc = FPD_ERR_PORT_IN_USE;
    // Taken before the loop, so the time reported for Open includes attempts lost to occupied
    // ports.
    const auto openStart = Clock::now();
    std::string logFile;
    OpenLog openLog;
    // A port found free can be taken by another process before Open binds it, so a chosen port
    // gets up to five attempts, each with a fresh search. A port given by the user is tried once.
    for (int attempt = 0; attempt < (choosePort ? 5 : 1) && rc == FPD_ERR_PORT_IN_USE; ++attempt) {
        if (choosePort) localPort = FindFreePortPair(s.localIp, static_cast<uint32_t>(rng()), noLogYet, &s.logDir);
        // Zero can only come from the search here, as ReadSettings refuses it from the user.
        if (localPort == 0) {
            std::fprintf(stderr, "fpdctl demo: no free pair of local ports at %s from 47000 up; give one with "
                         "--local-port\n", s.localIp.c_str());
            return kExitOpenFailed;
        }
        AttrList attrs;
        attrs.AddText(ATTR_LOCAL_IP, s.localIp);
        attrs.AddValue(ATTR_LOCAL_PORT, static_cast<int32_t>(localPort));
        attrs.AddText(ATTR_REMOTE_IP, simIp);
        attrs.AddValue(ATTR_REMOTE_PORT, static_cast<int32_t>(s.simPort));
        attrs.AddValue(ATTR_HEARTBEAT_TIMEOUT, static_cast<int32_t>(s.heartBeatTimeout));
        attrs.AddValue(ATTR_LOG_PRIORITY, static_cast<int32_t>(s.logPriority));
        if (!s.logDir.empty()) attrs.AddText(ATTR_LOG_DIR, s.logDir);
        logFile = LogFilePath(s.logDir, localPort);
        // Has to be asked before Open, which may create the file; afterwards the answer would no
        // longer tell an old log from a new one.
        const bool appending = std::filesystem::exists(logFile);
        con.Line("host " + s.localIp + ", command port " + std::to_string(localPort) + ", heartbeat port " +
                 std::to_string(localPort + 1) + "; library log " + ShownPath(logFile) +
                 (appending ? " (appended to)" : ""));
        // openLog is filled again on each attempt, so after the loop it describes the last one, as
        // do rc and logFile. The failure report below relies on the three belonging together.
        rc = WatchedOpen(con, logFile, "Open: ", [&](bool on) { settingUp = on; },
                         [&] { return conn->Open(attrs.Get(), &sink); }, &openLog);
    }
    if (rc != FPD_OK) {
        con.Line("Open failed: " + DescribeResult(rc));
        std::fprintf(stderr, "fpdctl demo: Open failed: %s\n", DescribeResult(rc).c_str());
        ReportCause(stderr, openLog.summary, ShownPath(logFile), openLog.cause, openLog.read);
        return kExitOpenFailed;
    }
    con.Line("Open: " + DescribeResult(rc) + " in " +
             Fixed(std::chrono::duration<double>(Clock::now() - openStart).count(), 2) + " s");

    // Commands, each acknowledged by the detector and answered with a reply.
    int commandErrors = 0;
    // Each command takes the next tag. WaitForReply gets the code and the tag, so a late reply to
    // an earlier command is not mistaken for the answer to this one.
    uint16_t nextTag = 1;
    // Sends one command, waits up to 2 s for its reply and prints one line about both steps. It
    // returns true only if the command was sent, was answered and came back with kStatusDone; any
    // other outcome adds one to commandErrors, which is enough to fail the whole run.
    auto command = [&](uint8_t code, std::vector<uint32_t> cmdArgs, const std::string& what) {
        DemoCommand c;
        c.tag = nextTag++;
        c.code = code;
        c.args = std::move(cmdArgs);
        const auto payload = EncodeDemoCommand(c);
        const auto t0 = Clock::now();
        const int32_t sent = conn->SendCmd(payload.data(), static_cast<int32_t>(payload.size()), true);
        const double sendMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        DemoCommand reply;
        // When sending fails the wait is skipped, so a dead connection does not cost another 2 s
        // per command.
        const bool replied = sent > 0 && sink.WaitForReply(code, c.tag, 2000, &reply);
        // Measured from the same t0 as sendMs, so the reply time contains the send time and is not
        // an addition to it.
        const double replyMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::string line = "command " + what + " (tag " + std::to_string(c.tag) + "): ";
        if (sent <= 0) {
            line += "SendCmd failed";
        } else {
            line += "SendCmd " + std::to_string(sent) + " bytes, returned after " + Fixed(sendMs, 1) + " ms; ";
            if (!replied) line += "NO REPLY within 2 s";
            else if (reply.status != kStatusDone) line += "reply status " + std::to_string(reply.status);
            else line += "reply after " + Fixed(replyMs, 1) + " ms";
        }
        // The size is checked before the four values are indexed, so a shorter reply leaves the
        // line without the details.
        if (sent > 0 && replied && code == kCmdIdentify && reply.args.size() >= 4)
            line += ": " + std::to_string(reply.args[0]) + " x " + std::to_string(reply.args[1]) + " x " +
                    std::to_string(reply.args[2]) + " bit, serial " + std::to_string(reply.args[3]);
        if (sent <= 0 || !replied || reply.status != kStatusDone) ++commandErrors;
        con.Line(line);
        return sent > 0 && replied && reply.status == kStatusDone;
    };
    command(kCmdIdentify, {}, "Identify");
    command(kCmdConfigure, {s.width, s.height, static_cast<uint32_t>(s.fps)},
            "Configure " + std::to_string(s.width) + "x" + std::to_string(s.height));

    // The stream.
    const bool terminal = StdoutIsTerminal();
    // At most one of bar and lines is true; with "none" both are false and the loop below only
    // waits. An explicit "bar" is obeyed even when the output is not a terminal.
    const bool bar = s.progress == "bar" || (s.progress == "auto" && terminal);
    const bool lines = s.progress == "lines" || (s.progress == "auto" && !terminal);
    const auto streamStart = Clock::now();
    bool stalled = false;
    // Without a good reply to the start command there is no point in waiting for frames, so the
    // loop is skipped. The run then fails through commandErrors, not through the stall time-out.
    if (command(kCmdStartAcquisition, {static_cast<uint32_t>(s.frames)},
                "StartAcquisition " + std::to_string(s.frames) + " frames")) {
        // Progress lines come about every tenth of the stream: 100 frames give steps of 10. Below
        // 10 frames the division yields 0, and the max turns that into a step of 1.
        uint64_t lastChunks = 0, nextLineAt = std::max<uint64_t>(1, s.frames / 10);
        // lastDraw starts one second in the past so that the bar appears on the first pass.
        // lastData starts now, which gives the detector the full stall time to deliver its first
        // chunk.
        auto lastData = Clock::now(), lastDraw = Clock::now() - std::chrono::seconds(1), lastLine = Clock::now();
        for (;;) {
            const DemoSinkCounters c = sink.Counters();
            const uint64_t done = c.framesVerified + c.framesFailed;
            const auto now = Clock::now();
            const double seconds = std::chrono::duration<double>(now - streamStart).count();
            // Any new chunk counts as life, not only a finished frame, so a large frame on a slow
            // link does not look like a stall.
            if (c.chunks != lastChunks) {
                lastChunks = c.chunks;
                lastData = now;
            }
            // Tested before the stall, so a stream that has finished is not reported as stalled.
            if (done >= s.frames) break;
            if (now - lastData > std::chrono::seconds(s.stallSeconds)) {
                stalled = true;
                break;
            }
            // Redrawing at most every 100 ms keeps a fast stream from spending its time on the
            // terminal.
            if (bar && now - lastDraw >= std::chrono::milliseconds(100)) {
                con.Progress(ProgressText(c, s.frames, seconds, true));
                lastDraw = now;
            }
            // The 5 s limit keeps lines coming when a tenth of the stream takes long.
            if (lines && (done >= nextLineAt || now - lastLine >= std::chrono::seconds(5))) {
                con.Line(ProgressText(c, s.frames, seconds, false));
                while (nextLineAt <= done) nextLineAt += std::max<uint64_t>(1, s.frames / 10);
                lastLine = now;
            }
            // Wakes up for the next finished frame, but waits only a limited time, so the stall
            // test and the display also run when nothing arrives.
            sink.WaitForFrames(done + 1, 100);
        }
    }
    // The rate runs from the start command to the last complete frame.
    DemoSinkCounters c = sink.Counters();
    Clock::time_point firstChunk, lastFrame;
    double streamSeconds = 0;
    // If the sink has no times to give, streamSeconds stays 0 and the rates are printed as 0.
    if (sink.StreamTimes(&firstChunk, &lastFrame))
        streamSeconds = std::chrono::duration<double>(lastFrame - streamStart).count();
    // The loop usually ends between two redraws, so the bar is drawn once more with the final
    // counters before its line is closed.
    if (bar) {
        con.Progress(ProgressText(c, s.frames, streamSeconds, true));
        con.EndProgress();
    }
    if (stalled) con.Line("the stream STALLED: no image data for " + std::to_string(s.stallSeconds) + " s");
    // Sent after a stall or a refused start as well, to leave the detector stopped. A missing
    // reply counts as a command error like any other.
    command(kCmdStopAcquisition, {}, "StopAcquisition");

    // The picture.
    bool pngOk = true;
    std::string pngLine;
    if (s.writePng) {
        std::vector<uint8_t> pixels;
        uint16_t w = 0, h = 0;
        uint32_t frameNo = 0;
        // A picture was asked for, so having no verified frame to draw makes pngOk false and fails
        // the run. With no-png the flag stays true.
        if (!sink.LastFrame(&pixels, &w, &h, &frameNo)) {
            pngOk = false;
            pngLine = "no verified frame: no picture written";
        } else {
            uint32_t ow = 0, oh = 0;
            const auto grey = DownscaleTo8Bit(pixels.data(), w, h, static_cast<uint32_t>(s.pngSize), &ow, &oh);
            pngOk = WritePngGray8(s.png, ow, oh, grey, &error);
            // This overload of absolute reports through ec and does not throw for a path it cannot
            // resolve; the message then shows the path as the user typed it.
            std::error_code ec;
            const std::string shown = std::filesystem::absolute(s.png, ec).lexically_normal().string();
            pngLine = pngOk ? "picture of frame " + std::to_string(frameNo) + " written to " + (ec ? s.png : shown) + " (" +
                                  std::to_string(ow) + " x " + std::to_string(oh) + ", 8-bit grey)"
                            : "PICTURE NOT WRITTEN: " + error;
        }
        con.Line(pngLine);
    }

    // Set before Close, so that the command channel going down is reported as closed and not as a
    // fault.
    settingUp = true;
    conn->Close();
    conn.reset();
    settingUp = false;
    // Gives the detector up to a second to receive the release notice, so that the summary can
    // count it. The result is not used: a missing notice shows as 0 in the summary but does not
    // fail the run.
    sim->Core().WaitForReleaseNotices(1, 1000);
    // Read again now that the connection is gone, since packets may have arrived after the
    // snapshot taken at the end of the stream.
    c = sink.Counters();
    const CSimCore& core = sim->Core();

    const bool allVerified = c.framesVerified == s.frames && c.framesFailed == 0 && c.framesIncomplete == 0 &&
                             c.crcErrors == 0 && c.orderErrors == 0 && c.otherImagePackets == 0;
    // One stray packet, one command error or a missing picture is enough to fail a run in which
    // all frames verified.
    const bool pass = allVerified && !stalled && commandErrors == 0 && pngOk;
    // Counts verified frames only, unlike the progress display, which also includes failed ones.
    const double fps = streamSeconds > 0 ? c.framesVerified / streamSeconds : 0;
    const double mbs = streamSeconds > 0 ? c.imageBytes / 1e6 / streamSeconds : 0;
    auto n = [](uint64_t v) { return std::to_string(v); };
    con.Line("summary:");
    con.Line("  frames     " + n(c.framesVerified) + " of " + n(s.frames) + " verified, " + n(c.framesFailed) +
             " failed, " + n(c.framesIncomplete) + " incomplete, " + n(c.framesMissed) + " missed");
    con.Line("  bytes      " + n(c.imageBytes) + " bytes of image data (" + Fixed(c.imageBytes / 1e6, 1) + " MB) in " +
             n(c.chunks) + " chunks");
    con.Line("  rate       " + Fixed(fps, 1) + " frames/s, " + Fixed(mbs, 1) + " MB/s over " + Fixed(streamSeconds, 2) +
             " s");
    con.Line("  errors     " + n(c.crcErrors) + " CRC, " + n(c.orderErrors) + " order, " + n(c.otherImagePackets) +
             " stray image packets, " + std::to_string(commandErrors) + " commands without reply");
    con.Line("  detector   sent " + n(core.FramesSent()) + " frames and " + n(c.heartBeats) +
             " heartbeats (as counted by the sink); received " + n(core.Count(HostPacketKind::Handshake)) +
             " handshake(s), " + n(core.Count(HostPacketKind::Request)) + " command packets, " +
             n(core.Count(HostPacketKind::HeartBeat)) + " host heartbeats, " +
             n(core.Count(HostPacketKind::ReleaseNotice)) + " release notice(s)");
    for (const auto& p : sink.Problems()) con.Line("  problem    " + p);
    con.Line(std::string("  result     ") + (pass ? "PASS: every frame verified" : "FAIL"));
    // Stopped only after the summary, which still reads its numbers through the reference core
    // into this object.
    sim->Stop();
    return pass ? kExitOk : kExitFailed;
}

}  // namespace fpdctl
