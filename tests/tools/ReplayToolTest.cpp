// fpdctl sim --replay: the shipped capture described and replayed, files
// that are no usable capture, and (as root) a demo session captured with
// scripts/capture.sh and replayed into fpdctl connect and into the C++ demo
// sink, compared with the capture.
//
// Addresses: each replay and host an address of its own (common/Loopback.h).
#include "DemoSink.h"
#include "Replay.h"
#include "common/Loopback.h"
#include "common/TestDir.h"
#include "ReplayPlayer.h"
#include "fpdconn/FpdConnection.h"
#include "sim/PcapWriter.h"
#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#ifndef FPDCTL_PATH
#error "FPDCTL_PATH names the fpdctl program under test"
#endif

namespace fs = std::filesystem;
using namespace fpd::sim;
namespace wire = fpd::wire;

namespace {

// The numbers expected from this file in the tests below (3 handshakes, 25008 image bytes and so
// on) belong to its contents; another capture in its place needs new ones.
const std::string kShipped = std::string(FPD_SOURCE_DIR) + "/docs/fpdconn-session.pcapng";
// The three commands are kept as hex text because they travel two ways: ConnectArgs passes the
// text to --send, and Hex turns it into bytes for SendCmd. They have to equal the recorded
// commands, which the replay compares them with.
const char kIdentify[] = "44 43 01 00 0a 00 01 00 00 01";
const char kConfigure[] = "44 43 01 00 12 00 02 00 00 10 40 00 00 00 40 00 00 00";
const char kStart[] = "44 43 01 00 0e 00 03 00 00 20 03 00 00 00";

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

fs::path ReplayDir() {
    return fpdtest::TestDir("fpdctl-replay-");
}

// Runs the command to its end and returns what it printed on both streams. The file may be read
// while the command still runs, which SimListens uses.
ToolRun RunShell(const std::string& command, const fs::path& out) {
    const int status = std::system((command + " >\"" + out.string() + "\" 2>&1").c_str());
    ToolRun r;
    // Exit code 77 arrives as 77 * 256 = 19712: its low 7 bits are 0 and the shift gives 77 back.
    // Death by signal 9 leaves 9 in the low bits and reads as -1.
    r.exitCode = (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
    std::ifstream in(out);
    r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}
ToolRun Fpdctl(const std::string& args, const fs::path& out) { return RunShell(std::string("\"") + FPDCTL_PATH + "\" " + args, out); }

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Moves on by one character after a match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The host side of a replay: the three commands in recorded order, then the image message. Port
// 45000 can be fixed because each caller passes a host address of its own. A listen time of 2 is
// written as "2.000000".
std::string ConnectArgs(const std::string& simIp, const std::string& hostIp, const fs::path& dir, double listen) {
    return "connect --local-ip " + hostIp + " --local-port 45000 --remote-ip " + simIp +
           " --heartbeat-timeout 1500 --log-dir " + dir.string() + "/ --send \"" + kIdentify + "\" --send \"" +
           kConfigure + "\" --send \"" + kStart + "\" --image-send \"67 ab 01 00 08 00 00 00\" --listen " +
           std::to_string(listen);
}

// The capture's own account: the detector's image stream (every connection
// in turn) and the detector requests a host accepts, by their recorded
// numbers (each accepted handshake starts the count again).
struct Recorded : ISessionListener {
    // The bytes of successive image connections joined without a gap, markers included;
    // RecordingSink builds its m_units to the same layout.
    std::vector<uint8_t> image;
    std::vector<std::vector<uint8_t>> delivered;
    // The sequence number the filter expects next; it moves on only when a request is accepted.
    uint32_t expected = 0;
    bool accepted = false;  // one accepted since the last handshake
    // Only status 0, an accepted handshake, starts a new count. Any other answer leaves the
    // running one as it is.
    void HandshakeAnswer(int64_t, uint8_t status) override {
        if (status == 0) {
            expected = 0;
            accepted = false;
        }
    }
    void ImageData(int64_t, uint32_t, uint64_t, const uint8_t* p, size_t n) override { image.insert(image.end(), p, p + n); }
    // Decides with the library's own FilterRequestSeq, so the list holds what a host should pass
    // to its sink. A request with another verdict is dropped and leaves expected and accepted
    // unchanged.
    void DetectorRequest(int64_t, uint64_t, uint32_t seq, bool, const uint8_t* p, size_t n) override {
        uint32_t next = 0;
        if (wire::FilterRequestSeq(seq, expected, accepted, &next) != wire::SeqVerdict::Accept) return;
        expected = next;
        accepted = true;
        delivered.emplace_back(p, p + n);
    }
};

// The demo sink, keeping the image units (marker put back) and the
// command-channel packets that are no heartbeats.
class RecordingSink : public CDemoSink {
public:
    // A null sender marks an image unit, which arrives without its marker; putting it back makes
    // the units comparable with the raw recorded stream. The inner block releases m_lock before
    // the base class does its checking, so that work does not run under this lock.
    void OnPacketReceived(const unsigned char* data, int32_t n, const void* sender) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (sender == nullptr) {
                m_units.insert(m_units.end(), wire::kImageMarker, wire::kImageMarker + wire::kImageMarkerSize);
                // Runs after the marker insert within the same lock, so a reader cannot see a
                // marker without its unit.
                m_units.insert(m_units.end(), data, data + n);
            } else if (n < 4 || wire::GetU32(data) != wire::kHeartBeatMagic) {
                // The length is tested first, so GetU32 does not read past a packet of fewer than
                // 4 bytes; such a packet is kept as a request.
                m_requests.emplace_back(data, data + n);
            }
        }
        CDemoSink::OnPacketReceived(data, n, sender);
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks go on
    // adding.
    std::vector<uint8_t> Units() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_units;
    }
    std::vector<std::vector<uint8_t>> Requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_units;
    std::vector<std::vector<uint8_t>> m_requests;
};

// Waits, bounded, until ready() holds.
bool WaitFor(const std::function<bool()>& ready, int ms) {
    // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so it is tried at least once even with ms at 0,
    // and a success during the last sleep still counts.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until a replay in a process of its own has bound its sockets at ip:
// it says so on its output (flushed line by line).
bool SimListens(const fs::path& output, const std::string& ip) {
    return WaitFor(
        [&] {
            // Opened anew for each poll. Until the process has created the file the text is empty,
            // which simply means not yet.
            std::ifstream in(output);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return Holds(text, "simulated detector on " + ip + ":");
        },
        20000);
}

// Turns "44 43" into the bytes 0x44 and 0x43. Digits must come in whole pairs, since the pointer
// moves two characters at a time and an odd one would carry it past the terminator.
std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Cuts out two characters first, because strtoul would otherwise read on through digits
        // that are not separated by a space.
        out.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

}  // namespace

TEST(FpdctlReplay, TheShippedCaptureIsDescribedAndReplays) {
    const fs::path dir = ReplayDir();
    // The description is checked first and needs no host; the replay that follows has to deliver
    // the same 25008 image bytes.
    const ToolRun info = Fpdctl("sim --replay " + kShipped + " --info", dir / "info.txt");
    EXPECT_EQ(info.exitCode, 0) << info.output;
    for (const char* line : {"detector 127.0.0.2:27888 (heartbeat port 27889, image port 27999), host 127.0.0.1",
                             "handshakes: 3 (3 accepted, 0 occupied, 0 unanswered)",
                             "commands: 3 (6 transmissions), 6 responses, 0 unacknowledged",
                             "detector requests: 7", "image: 2 connection(s), 25008 bytes from the detector",
                             "gaps: none", "2 x IPv4 fragment"})
        EXPECT_TRUE(Holds(info.output, line)) << line << "\n" << info.output;

    // Four times as fast: the heartbeat break is too short to break the link.
    const std::string simIp = fpdtest::LoopbackAddress();
    ToolRun sim;
    // The replay blocks for as long as it runs, so it gets a thread while the host runs in this
    // one.
    std::thread simThread([&] {
        sim = Fpdctl("sim --replay " + kShipped + " --ip " + simIp + " --speed 4 --duration 20", dir / "sim.txt");
    });
    // The host starts only once the replay has bound its sockets; an earlier handshake could go
    // unanswered.
    EXPECT_TRUE(SimListens(dir / "sim.txt", simIp));
    const ToolRun host = Fpdctl(ConnectArgs(simIp, fpdtest::LoopbackAddress(), dir, 2), dir / "connect.txt");
    // sim is written by the thread, so it is read only after this join.
    simThread.join();
    EXPECT_EQ(host.exitCode, 0) << host.output;
    EXPECT_EQ(CountOf(host.output, "verified (64 x 64)"), 3u) << host.output;
    EXPECT_TRUE(Holds(host.output, "(reply to StartAcquisition, tag 3, status 0, 3)")) << host.output;
    EXPECT_EQ(sim.exitCode, 0) << sim.output;
    // The three are the Identify, Configure and Start commands from ConnectArgs; a changed byte in
    // one of them would count as not matched.
    EXPECT_TRUE(Holds(sim.output, "3 matched the capture, 0 did not")) << sim.output;
    EXPECT_TRUE(Holds(sim.output, "25008 image bytes")) << sim.output;
}

TEST(FpdctlReplay, FilesThatAreNoUsableCaptureFailWithOneLine) {
    const fs::path dir = ReplayDir();
    // The files differ in how far a reader gets: no bytes, no known format, a good start that
    // breaks off, and a sound capture of other traffic. missing.pcap is deliberately not created.
    std::ofstream(dir / "empty.pcap").close();
    std::ofstream(dir / "text.pcap") << "this is not a capture\n";
    {
        std::ifstream in(kShipped, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Half of the shipped file keeps its valid beginning, so the format is recognised and the
        // error has to come from the early end.
        std::ofstream(dir / "truncated.pcapng", std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size() / 2));
    }
    fpdtest::PcapWriter unrelated;
    // A well-formed packet between ports that are not the detector's, so the file can be read but
    // holds no session.
    unrelated.Udp(fpdtest::kHostIp, 5353, fpdtest::kDetIp, 53, {1, 2, 3, 4});
    unrelated.Save((dir / "unrelated.pcap").string());
    struct Case {
        const char* file;
        const char* message;
    };
    for (const Case& c : {Case{"empty.pcap", "not a readable capture"}, Case{"text.pcap", "unknown file format"},
                          Case{"truncated.pcapng", "truncated"}, Case{"unrelated.pcap", "no detector traffic"},
                          Case{"missing.pcap", "No such file"}}) {
        // Describing and replaying both have to refuse the file. The replay's address is drawn
        // anew for each file.
        for (const std::string& mode : {std::string("--info"), "--ip " + fpdtest::LoopbackAddress() + " --duration 2"}) {
            SCOPED_TRACE(std::string(c.file) + " " + mode);
            const ToolRun r = Fpdctl("sim --replay " + (dir / c.file).string() + " " + mode, dir / "out.txt");
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_TRUE(Holds(r.output, c.message)) << r.output;
            // One line break means one line: the message and no usage text or second error after
            // it.
            EXPECT_EQ(CountOf(r.output, "\n"), 1u) << r.output;
            // rfind with position 0 can match only at the very start, so this tests that the
            // output begins with the command's name.
            EXPECT_EQ(r.output.rfind("fpdctl sim: ", 0), 0u) << r.output;
        }
    }
    // A conflict between options is a usage error with status 2, while an unusable file above
    // gives 1.
    const ToolRun mixed = Fpdctl("sim --replay " + kShipped + " --no-ack", dir / "out.txt");
    EXPECT_EQ(mixed.exitCode, 2) << mixed.output;
    EXPECT_TRUE(Holds(mixed.output, "--no-ack does not go with --replay")) << mixed.output;
}

TEST(FpdctlReplay, ACapturedDemoSessionReplaysIntoConnectAndTheDemoSink) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing needs root (a network namespace and tcpdump)";
    const fs::path dir = ReplayDir();
    const fs::path capture = dir / "session.pcapng";
    const ToolRun cap = RunShell("bash " + std::string(FPD_SOURCE_DIR) + "/scripts/capture.sh --fpdctl " + FPDCTL_PATH +
                                  " --out " + capture.string(),
                              dir / "capture.txt");
    // Status 77 from the script skips the test; any other nonzero status is a failure.
    if (cap.exitCode == 77) GTEST_SKIP() << cap.output;
    ASSERT_EQ(cap.exitCode, 0) << cap.output;

    auto plan = std::make_shared<ReplayPlan>();
    std::string e;
    ASSERT_TRUE(LoadReplayPlan(capture.string(), "", plan.get(), &e)) << e;
    // Reads the capture without a network. What rec collects is the reference for the comparisons
    // at the end.
    Recorded rec;
    ASSERT_TRUE(ReplayCapture(*plan, &rec, true, nullptr, &e)) << e;
    // Three frames of 64 x 64 pixels at 2 bytes are 24576 bytes, and the stream holds more than
    // pixels. This check and the next also keep the comparisons below from passing on an empty
    // reference.
    ASSERT_GT(rec.image.size(), 3u * 64 * 64 * 2);
    ASSERT_GE(rec.delivered.size(), 3u);

    // Into fpdctl connect, from a replay in a process of its own ...
    const std::string replayIp = fpdtest::LoopbackAddress();
    ToolRun sim, host;
    // Runs beside the in-process replay to save time. The outer thread plays the host and the
    // inner one the detector; different addresses let both hosts use port 45000.
    std::thread viaConnect([&] {
        std::thread s([&] { sim = Fpdctl("sim --replay " + capture.string() + " --ip " + replayIp + " --duration 25", dir / "sim.txt"); });
        EXPECT_TRUE(SimListens(dir / "sim.txt", replayIp));
        host = Fpdctl(ConnectArgs(replayIp, fpdtest::LoopbackAddress(), dir, 6), dir / "connect.txt");
        s.join();
    });

    // ... and into the demo sink, from a replay in this process.
    SimConfig cfg;
    cfg.ip = fpdtest::LoopbackAddress();
    const std::string hostIp = fpdtest::LoopbackAddress();
    ReplaySettings rs;
    rs.path = capture.string();
    CReplaySimulator replay(cfg, rs);
    // The replay has to listen before the Open below, which is tried just once.
    ASSERT_TRUE(replay.Start(&e)) << e;
    RecordingSink sink;
    IFpdConnection* conn = CreateFpdConnectionObj();
    ASSERT_NE(conn, nullptr);
    std::vector<FpdAttr> attrs(4);
    attrs[0].id = ATTR_LOCAL_IP;
    std::strcpy(attrs[0].text, hostIp.c_str());
    attrs[1].id = ATTR_REMOTE_IP;
    std::strcpy(attrs[1].text, cfg.ip.c_str());
    attrs[2].id = ATTR_LOCAL_PORT;
    // The port and the heartbeat timeout are those of ConnectArgs, so both hosts meet the replay
    // under the same conditions.
    attrs[2].value = 45000;
    attrs[3].id = ATTR_HEARTBEAT_TIMEOUT;
    attrs[3].value = 1500;
    attrs.push_back(FpdAttr{});
    attrs[4].id = ATTR_LOG_DIR;
    std::strncpy(attrs[4].text, dir.string().c_str(), sizeof attrs[4].text - 1);
    FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
    EXPECT_EQ(conn->Open(&list, &sink), 0) << "the recorded handshake answer: accepted";
    // Each command is answered as the capture holds it: every one acknowledged.
    for (const char* cmd : {kIdentify, kConfigure, kStart}) {
        const auto payload = Hex(cmd);
        EXPECT_EQ(conn->SendCmd(payload.data(), static_cast<int32_t>(payload.size()), true),
                  static_cast<int32_t>(payload.size()))
            << cmd;
    }
    // The same eight bytes that ConnectArgs gives to --image-send.
    const uint8_t msg[] = {0x67, 0xab, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00};
    conn->SendImageSyncMsg(msg, sizeof msg);
    EXPECT_TRUE(replay.WaitForDone(20000));
    // The last datagrams and image bytes on their way: until all are in.
    EXPECT_TRUE(WaitFor(
        [&] {
            // Tests with >= so that surplus data ends the wait too and then fails the exact
            // comparisons below. Image units and requests arrive on separate channels, so neither
            // shows that the other is complete.
            return sink.Units().size() >= rec.image.size() && sink.Requests().size() >= rec.delivered.size() &&
                   sink.Counters().framesVerified >= 3;
        },
        10000));
    // The connection is closed and destroyed before the contents are compared, and while sink and
    // replay still exist.
    conn->Close();
    DestroyFpdConnectionObj(conn);
    replay.Stop();

    EXPECT_EQ(sink.Units(), rec.image) << "every unit byte for byte, in order";
    EXPECT_EQ(sink.Requests(), rec.delivered) << "every recorded request a host accepts, in order";
    EXPECT_EQ(sink.Counters().framesVerified, 3u);
    EXPECT_EQ(replay.Script().GetCounts().matched, 3u);

    // host and sim belong to that thread until it has been joined.
    viaConnect.join();
    EXPECT_EQ(host.exitCode, 0) << host.output;
    EXPECT_EQ(CountOf(host.output, "verified (64 x 64)"), 3u) << host.output;
    for (const char* reply : {"(reply to Identify, tag 1, status 0, 64, 64, 16", "(reply to Configure, tag 2, status 0",
                              "(reply to StartAcquisition, tag 3, status 0, 3)", "(reply to Identify, tag 99"})
        EXPECT_TRUE(Holds(host.output, reply)) << reply << "\n" << host.output;
    // One line for each of the three --send commands.
    EXPECT_EQ(CountOf(host.output, "(waiting for the response, returned"), 3u) << host.output;
    EXPECT_EQ(sim.exitCode, 0) << sim.output;
    EXPECT_TRUE(Holds(sim.output, "3 matched the capture, 0 did not")) << sim.output;
}
