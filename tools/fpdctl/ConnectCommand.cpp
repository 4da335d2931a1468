// fpdctl connect: a connection to a detector (real or simulated), printing
// what arrives and sending commands given in hex.
#include "Commands.h"
#include "StopSignal.h"

#include "Cli.h"
#include "OpenWatch.h"

#include "DemoFormat.h"
#include "DemoSink.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace fpdctl {

using namespace fpd::sim;

namespace {

const std::vector<OptionDef>& ConnectOptions() {
    static const std::vector<OptionDef> table = {
        {"local-ip", "ADDR", "host address the channels bind to (ATTR_LOCAL_IP; default: the address of the route to --remote-ip)"},
        {"local-port", "N", "host command port, heartbeat port N+1 (ATTR_LOCAL_PORT; default: a free pair from 47000 up)"},
        {"remote-ip", "ADDR", "the detector's address (ATTR_REMOTE_IP; required)"},
        {"remote-port", "N", "the detector's command port (ATTR_REMOTE_PORT; default 27888)"},
        {"heartbeat-timeout", "MS", "heartbeat time-out (ATTR_HEARTBEAT_TIMEOUT; default 3000)"},
        {"log-priority", "N", "log priority, 0 = everything .. 4 = only always-lines (ATTR_LOG_PRIORITY; default 0)"},
        {"log-dir", "DIR", "directory of the log file (ATTR_LOG_DIR; default: the current directory)"},
        {"send", "HEX", "send this command payload (5 to 1448 bytes, e.g. \"44 43 01 00 0a 00 01 00 00 01\"); repeatable", true},
        {"no-wait", nullptr, "send the commands without waiting for the detector's response"},
        {"image-send", "HEX", "send these bytes on the image channel; repeatable", true},
        {"listen", "S", "stay connected S seconds after sending (fractions allowed), 0 = until interrupted (default 5)"},
        {"stats", "S", "every S seconds print the image units and MB per second, command packets, heartbeats and state changes"},
        {"dump", "N", "bytes of each received packet shown in hex (default 32)"},
        {"image-dumps", "N", "image packets shown before they are only counted (default 10)"},
        {"show-heartbeats", nullptr, "print every heartbeat (default: only count them)"},
        {"help", nullptr, "show this help"},
    };
    return table;
}

const char kConnectSummary[] =
    "Opens a connection to a detector with the given attributes, prints each channel-state change and\n"
    "every packet the detector sends (command channel with the sender, image channel; hex dumps;\n"
    "demo-format packets are decoded and demo frames verified), sends the commands given with --send,\n"
    "waiting for each response unless --no-wait, stays connected for --listen seconds and closes.\n"
    "A command sent with waiting returns once acknowledged, or after four resends 50 ms apart.\n"
    "While Open waits it shows the handshake and image-connection attempts; when Open fails it prints\n"
    "the library's log lines that name the cause. Without --local-port it picks a free pair of ports\n"
    "(the library's own default, a port of the system's choice and heartbeat port 1, cannot be bound\n"
    "without privilege).";

// Prints what arrives; recognises the demo formats and takes anything else
// whole (command channel) or as it stands (image channel).
class ConnectSink : public IFpdConnectionSink {
public:
    // The console is held by reference and must outlive the sink.
    ConnectSink(Console& con, size_t dump, uint64_t imageDumps, bool showHeartBeats)
        : m_con(con), m_dump(dump), m_imageDumps(imageDumps), m_showHeartBeats(showHeartBeats) {}
    virtual ~ConnectSink() = default;

    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* packetCompleted,
                           int32_t* packetLength) override {
        // Zero or negative lengths are refused first, since the length is converted to size_t
        // below and a negative one would become huge.
        if (length <= 0) return false;
        bool complete = false;
        size_t len = 0;
        // For a demo packet the checker's own completeness and length are passed on, so a
        // recognised packet may still be reported as incomplete.
        if (CheckDemoPacket(data, static_cast<size_t>(length), &complete, &len) != DemoPacketKind::None) {
            *packetCompleted = complete;
            *packetLength = static_cast<int32_t>(len);
            return true;
        }
        *packetCompleted = true;
        *packetLength = std::min<int32_t>(length, static_cast<int32_t>(kMaxUnitSize - kMarkerSize));
        return true;
    }

    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* senderInfo) override {
        const size_t n = static_cast<size_t>(packetLength);
        // A null senderInfo is what tells image data from the command channel; the image branch
        // returns on both of its paths, so the code after it can rely on a sender.
        if (senderInfo == nullptr) {
            ++m_imagePackets;
            m_imageBytes += n;
            ImageChunkHeader h;
            if (ReadImageChunkHeader(data, n, &h)) {
                // The frame checker returns no verdict here, so its counters are compared around
                // the call: a change means that this chunk settled a frame. Chunks that settle
                // none print nothing.
                const auto before = m_frames.Counters();
                m_frames.OnPacketReceived(data, packetLength, nullptr);
                const auto after = m_frames.Counters();
                if (after.framesVerified != before.framesVerified)
                    m_con.StampedLine("image: frame " + std::to_string(h.uFrameNo) + " verified (" +
                                      std::to_string(h.uWidth) + " x " + std::to_string(h.uHeight) + ")");
                else if (after.framesFailed != before.framesFailed)
                    m_con.StampedLine("image: frame " + std::to_string(h.uFrameNo) + " FAILED verification");
                return;
            }
            // The counter was already raised, so a limit of 10 shows packets 1 to 10 and a limit
            // of 0 shows none. Demo chunks raise it too and use up the allowance without being
            // dumped.
            if (m_imagePackets <= m_imageDumps)
                m_con.StampedLine("image packet, " + std::to_string(n) + " bytes: " + HexDump(data, n, m_dump));
            return;
        }
        // The sender: address text in 16 bytes, then the port.
        char ip[17] = {0};
        std::memcpy(ip, senderInfo, 16);
        uint16_t port = 0;
        // Copying the port out of the raw bytes avoids relying on the alignment of senderInfo.
        std::memcpy(&port, static_cast<const unsigned char*>(senderInfo) + 16, sizeof port);
        bool complete = false;
        size_t len = 0;
        const DemoPacketKind kind = CheckDemoPacket(data, n, &complete, &len);
        // Heartbeats are counted before the early return, so the totals include those not shown,
        // and they are kept out of the command packet count.
        if (kind == DemoPacketKind::HeartBeat) {
            ++m_heartBeats;
            if (!m_showHeartBeats) return;
        } else {
            ++m_cmdPackets;
        }
        std::string line = std::string("packet from ") + ip + ":" + std::to_string(port) + ", " + std::to_string(n) +
                           " bytes: " + HexDump(data, n, m_dump);
        DemoCommand c;
        if (kind == DemoPacketKind::HeartBeat) {
            line += "  (heartbeat)";
        } else if (kind == DemoPacketKind::Command && DecodeDemoCommand(data, n, &c)) {
            // The reply flag is a bit within the code itself, so a reply and its command share the
            // remaining bits.
            line += std::string("  (") + ((c.code & kReplyFlag) ? "reply to " : "command ") + DemoCommandName(c.code) +
                    ", tag " + std::to_string(c.tag) + ", status " + std::to_string(c.status);
            for (uint32_t a : c.args) line += ", " + std::to_string(a);
            line += ")";
        }
        m_con.StampedLine(line);
    }

    void Unused3() override {}
    // "not Ok" is a broken channel; while fpdctl opens or closes, the
    // library reports the channel closed the same way.
    void OnUdpchannelstateChanged(bool ok, int32_t) override {
        ++m_stateChanges;
        // An Ok report reads "Ok" at any time; only a loss is worded by the setting-up flag, as
        // "closed" during Open or Close and "not Ok" otherwise.
        m_con.StampedLine(std::string("command channel: ") + (ok ? "Ok" : m_settingUp ? "closed" : "not Ok"));
    }
    void OnImagechannelstateChanged(int32_t state, int32_t) override {
        ++m_stateChanges;
        // The change is wrapped in the simulator's own type to reuse its wording for image-channel
        // states.
        StateChange c;
        c.channel = SinkChannel::Image;
        c.value = state;
        m_con.StampedLine(DescribeStateChange(c));
    }

    // True while Open or Close runs.
    void SetSettingUp(bool on) { m_settingUp = on; }

    struct Counts {
        uint64_t imageUnits, imageBytes, cmdPackets, heartBeats, stateChanges;
    };
    // Each counter is read atomically but not all at one instant, so a snapshot taken during
    // traffic may count a packet whose bytes are not yet added.
    Counts Now() const {
        return Counts{m_imagePackets.load(), m_imageBytes.load(), m_cmdPackets.load(), m_heartBeats.load(),
                      m_stateChanges.load()};
    }

    std::string Summary() const {
        const auto f = m_frames.Counters();
        return std::to_string(m_cmdPackets.load()) + " command-channel packets, " + std::to_string(m_heartBeats.load()) +
               " heartbeats, " + std::to_string(m_imagePackets.load()) + " image packets (" +
               std::to_string(f.framesVerified) + " demo frames verified, " + std::to_string(f.framesFailed) +
               " failed)";
    }

private:
    Console& m_con;
    const size_t m_dump;
    const uint64_t m_imageDumps;
    const bool m_showHeartBeats;
    std::atomic<uint64_t> m_cmdPackets{0};
    std::atomic<uint64_t> m_heartBeats{0};
    std::atomic<uint64_t> m_imagePackets{0};  // image dispatch thread only writes it
    std::atomic<uint64_t> m_imageBytes{0};    // likewise
    std::atomic<uint64_t> m_stateChanges{0};
    // Atomic because the command thread sets it while the library's threads may be reading it in a
    // callback.
    std::atomic<bool> m_settingUp{false};
    CDemoSink m_frames;                       // verifies demo frames
};

// "stats over 1.00 s: image 57.0 units/s, 1.82 MB/s; 2 command packets, ..."
std::string StatsLine(const ConnectSink::Counts& from, const ConnectSink::Counts& to, double seconds) {
    // The caller must pass a time above zero, since it divides. The counters only grow, so with
    // from taken before to the differences cannot wrap. MB means 1e6 bytes: 1820000 bytes in 1 s
    // print as 1.82 MB/s.
    char b[256];
    std::snprintf(b, sizeof b,
                  "stats over %.2f s: image %.1f units/s, %.2f MB/s; %llu command packets, %llu heartbeats, "
                  "%llu state changes",
                  seconds, static_cast<double>(to.imageUnits - from.imageUnits) / seconds,
                  static_cast<double>(to.imageBytes - from.imageBytes) / 1e6 / seconds,
                  static_cast<unsigned long long>(to.cmdPackets - from.cmdPackets),
                  static_cast<unsigned long long>(to.heartBeats - from.heartBeats),
                  static_cast<unsigned long long>(to.stateChanges - from.stateChanges));
    return b;
}

}  // namespace

int RunConnect(int argc, char** argv, int first) {
    Args args;
    std::string e;
    if (!args.Parse(argc, argv, first, ConnectOptions(), &e)) return UsageError("connect", e);
    if (args.Has("help")) {
        std::fputs(HelpText("connect", kConnectSummary, ConnectOptions(),
                            "Exit status: 0 when Open succeeded and every command went out; 1 when a send failed;\n"
                            "2 for a bad option; 3 when Open failed (the result code is printed with its meaning).")
                       .c_str(),
                   stdout);
        return kExitOk;
    }
    if (!args.Has("remote-ip")) return UsageError("connect", "--remote-ip is required");
    AttrList attrs;
    uint64_t v = 0;
    const std::string remoteIp = args.Get("remote-ip");
    // 255.255.255.255 is the library's broadcast mode, so it passes as any IPv4 text does.
    if (!ParseIpv4("remote-ip", remoteIp, &e)) return UsageError("connect", e);
    // Broadcasts leave through the adapter of the local address, so that one
    // is never guessed from a route.
    if (!args.Has("local-ip") && remoteIp == "255.255.255.255")
        return UsageError("connect", "--local-ip is required with the broadcast address 255.255.255.255");
    std::string localIp = args.Get("local-ip"), localIpNote;
    if (args.Has("local-ip")) {
        if (!ParseIpv4("local-ip", localIp, &e)) return UsageError("connect", e);
    } else {
        uint64_t port = 27888;
        if (args.Has("remote-port") && !ParseUint("remote-port", args.Get("remote-port"), 1, 65534, &port, &e))
            return UsageError("connect", e);
        localIp = LocalAddressTowards(remoteIp, static_cast<uint16_t>(port), &e);
        if (localIp.empty()) {
            std::fprintf(stderr, "fpdctl connect: %s; give one with --local-ip\n", e.c_str());
            return kExitOpenFailed;
        }
        localIpNote = "local address " + localIp + ", the route's towards " + remoteIp + " (--local-ip ADDR to choose)";
    }
    attrs.AddText(ATTR_LOCAL_IP, localIp);
    attrs.AddText(ATTR_REMOTE_IP, remoteIp);
    uint64_t localPort = 0;  // with --local-port, its value
    struct NumAttr { const char* name; int32_t id; uint64_t min, max; };
    for (const NumAttr& a : {NumAttr{"local-port", ATTR_LOCAL_PORT, 0, 65534}, NumAttr{"remote-port", ATTR_REMOTE_PORT, 1, 65534},
                             NumAttr{"heartbeat-timeout", ATTR_HEARTBEAT_TIMEOUT, 1, 0x7FFFFFFF},
                             NumAttr{"log-priority", ATTR_LOG_PRIORITY, 0, 4}}) {
        if (!args.Has(a.name)) continue;
        if (!ParseUint(a.name, args.Get(a.name), a.min, a.max, &v, &e)) return UsageError("connect", e);
        attrs.AddValue(a.id, static_cast<int32_t>(v));
        if (a.id == ATTR_LOCAL_PORT) localPort = v;
    }
    if (args.Has("log-dir")) attrs.AddText(ATTR_LOG_DIR, args.Get("log-dir"));
    std::vector<std::vector<uint8_t>> commands, imageMessages;
    for (const auto& text : args.GetAll("send")) {
        std::vector<uint8_t> b;
        if (!ParseHex("send", text, &b, &e)) return UsageError("connect", e);
        if (b.size() < 5 || b.size() > 1448)
            return UsageError("connect", "--send: a command is 5 to 1448 bytes, this one has " + std::to_string(b.size()));
        commands.push_back(std::move(b));
    }
    for (const auto& text : args.GetAll("image-send")) {
        std::vector<uint8_t> b;
        if (!ParseHex("image-send", text, &b, &e)) return UsageError("connect", e);
        imageMessages.push_back(std::move(b));
    }
    uint64_t dump = 32, imageDumps = 10;
    double listen = 5, statsEvery = 0;
    if (args.Has("listen") && !ParseSeconds("listen", args.Get("listen"), 0, 1e8, &listen, &e))
        return UsageError("connect", e);
    if (args.Has("stats") && !ParseSeconds("stats", args.Get("stats"), 0.1, 1e6, &statsEvery, &e))
        return UsageError("connect", e);
    if (args.Has("dump") && !ParseUint("dump", args.Get("dump"), 0, 65536, &dump, &e)) return UsageError("connect", e);
    if (args.Has("image-dumps") && !ParseUint("image-dumps", args.Get("image-dumps"), 0, 1000000000, &imageDumps, &e))
        return UsageError("connect", e);
    const bool wait = !args.Has("no-wait");
    const std::string logDir = args.Get("log-dir");
    const std::string remotePort = args.Get("remote-port", "27888");

    Console con;
    ConnectSink sink(con, static_cast<size_t>(dump), imageDumps, args.Has("show-heartbeats"));
    ConnectionPtr conn(CreateFpdConnectionObj());
    if (!conn) {
        std::fprintf(stderr, "fpdctl connect: CreateFpdConnectionObj returned null\n");
        return kExitFailed;
    }
    // Without --local-port a free pair is picked here, and picked again
    // should someone take it before Open binds it.
    const bool choosePort = !args.Has("local-port");
    int32_t rc = FPD_ERR_PORT_IN_USE;
    std::string logFile;
    OpenLog openLog;
    if (!localIpNote.empty()) con.StampedLine(localIpNote);
    for (int attempt = 0; attempt < (choosePort ? 5 : 1) && rc == FPD_ERR_PORT_IN_USE; ++attempt) {
        if (choosePort) {
            localPort = FindFreePortPair(localIp, static_cast<uint32_t>(std::random_device{}()));
            if (localPort == 0) {
                std::fprintf(stderr, "fpdctl connect: no free pair of local ports at %s from 47000 up; "
                             "give one with --local-port\n", localIp.c_str());
                return kExitOpenFailed;
            }
            con.StampedLine("local ports " + std::to_string(localPort) + " (command) and " +
                            std::to_string(localPort + 1) + " (heartbeat), a free pair (--local-port N to choose)");
        }
        logFile = LogFilePath(logDir, localPort);
        AttrList attempted = attrs;
        if (choosePort) attempted.AddValue(ATTR_LOCAL_PORT, static_cast<int32_t>(localPort));
        con.StampedLine("Open " + localIp + ":" + std::to_string(localPort) + " -> " + remoteIp + ":" + remotePort +
                        "; library log " + ShownPath(logFile));
        rc = WatchedOpen(con, logFile, "Open: ", [&](bool on) { sink.SetSettingUp(on); },
                         [&] { return conn->Open(attempted.Get(), &sink); }, &openLog);
    }
    if (rc != FPD_OK) {
        std::fprintf(stderr, "fpdctl connect: Open failed: %s\n", DescribeResult(rc).c_str());
        ReportCause(stderr, openLog.summary, ShownPath(logFile), openLog.cause, openLog.read);
        return kExitOpenFailed;
    }
    con.StampedLine("Open: " + DescribeResult(rc));

    int failures = 0;
    for (const auto& c : commands) {
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t sent = conn->SendCmd(c.data(), static_cast<int32_t>(c.size()), wait);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        char b[96];
        std::snprintf(b, sizeof b, "%s, returned %d after %.1f ms", wait ? "waiting for the response" : "not waiting",
                      sent, ms);
        con.StampedLine("SendCmd " + HexDump(c.data(), c.size(), dump) + " (" + b + ")");
        if (sent <= 0) ++failures;
    }
    for (const auto& m : imageMessages) {
        const int32_t r = conn->SendImageSyncMsg(m.data(), static_cast<int32_t>(m.size()));
        con.StampedLine("SendImageSyncMsg " + HexDump(m.data(), m.size(), dump) + ": returned " + std::to_string(r));
        if (r != static_cast<int32_t>(m.size())) ++failures;
    }

    StopSignal stop;
    using Clock = std::chrono::steady_clock;
    const auto listenFrom = Clock::now();
    const auto end = listenFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(listen));
    auto statsFrom = listenFrom;
    ConnectSink::Counts last = sink.Now();
    while (!stop.Requested() && (listen == 0 || Clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - statsFrom).count();
        if (statsEvery > 0 && seconds >= statsEvery) {
            const ConnectSink::Counts c = sink.Now();
            con.StampedLine(StatsLine(last, c, seconds));
            last = c;
            statsFrom = now;
        }
    }
    stop.End();

    sink.SetSettingUp(true);
    conn->Close();
    sink.SetSettingUp(false);
    con.StampedLine("closed; received " + sink.Summary());
    return failures ? kExitFailed : kExitOk;
}

}  // namespace fpdctl
