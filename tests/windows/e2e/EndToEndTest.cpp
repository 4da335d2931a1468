// fpdconn.dll end to end under Windows: a caller linked through the import
// library opens a connection to a simulated detector, sends commands with
// acknowledgement, streams and verifies frames, lives through a heartbeat
// break and its repair, and closes.
//
// The detector is the Linux-built simulator in a process of its own: the
// test script (run_e2e_linux_sim.sh) starts it on FPD_E2E_SIM_IP and pauses
// and resumes it for the heartbeat break when asked through files in
// FPD_E2E_CONTROL_DIR. (A simulator built for Windows cannot stand in for
// it under Wine: Wine binds a UDP socket of a 127.x.y.z address to the
// loopback interface as a whole, so its datagrams leave from 127.0.0.1 and
// the host rightly drops them as coming from the wrong sender.)
#include "DemoFormat.h"
#include "DemoSink.h"
#include "fpdconn/FpdConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fpd::sim::CDemoSink;
using fpd::sim::DemoCommand;
using fpd::sim::SinkChannel;

// The simulator process of the test script. Requests are files in the
// control folder: the script pauses the process on "pause" (no heartbeats,
// no answers) and resumes it on "resume", acknowledging each with
// "<request>.done".
class SimulatorProcess {
public:
    SimulatorProcess(const std::string& ip, const std::string& controlDir) : m_ip(ip), m_dir(controlDir) {}
    const std::string& Ip() const { return m_ip; }
    void BreakHeartBeats() { Request("pause"); }
    void RestoreHeartBeats() { Request("resume"); }

private:
    void Request(const std::string& name) {
        const fs::path done = fs::path(m_dir) / (name + ".done");
        { std::ofstream(fs::path(m_dir) / name) << name << "\n"; }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(done) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(fs::exists(done)) << "the test script did not acknowledge " << name;
    }
    std::string m_ip;
    std::string m_dir;
};

FpdAttr TextAttr(int32_t id, const std::string& text) {
    FpdAttr a{};
    a.id = id;
    std::snprintf(a.text, sizeof a.text, "%s", text.c_str());
    return a;
}

FpdAttr NumAttr(int32_t id, int32_t value) {
    FpdAttr a{};
    a.id = id;
    a.value = value;
    return a;
}

struct ConnDeleter {
    void operator()(IFpdConnection* c) const { DestroyFpdConnectionObj(c); }
};

// The last state reported for a channel, or -1 when none was.
int32_t LastState(const CDemoSink& sink, SinkChannel channel) {
    int32_t v = -1;
    for (const auto& c : sink.StateChanges()) {
        if (c.channel == channel) v = c.value;
    }
    return v;
}

bool WaitForState(const CDemoSink& sink, SinkChannel channel, int32_t value, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (LastState(sink, channel) == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LastState(sink, channel) == value;
}

// Sends one demo command with acknowledgement and waits for its reply.
void Command(IFpdConnection* c, const CDemoSink& sink, uint8_t code, uint16_t tag,
             const std::vector<uint32_t>& args, DemoCommand* reply) {
    DemoCommand cmd;
    cmd.tag = tag;
    cmd.code = code;
    cmd.args = args;
    const std::vector<uint8_t> payload = fpd::sim::EncodeDemoCommand(cmd);
    const int32_t length = static_cast<int32_t>(payload.size());
    ASSERT_EQ(c->SendCmd(payload.data(), length, true), length) << fpd::sim::DemoCommandName(code);
    ASSERT_TRUE(sink.WaitForReply(code, tag, 5000, reply)) << fpd::sim::DemoCommandName(code);
    EXPECT_EQ(reply->status, fpd::sim::kStatusDone) << fpd::sim::DemoCommandName(code);
}

void StreamAndVerify(IFpdConnection* c, CDemoSink& sink, uint16_t tag, uint32_t frames) {
    const uint64_t before = sink.Counters().framesVerified;
    DemoCommand reply;
    Command(c, sink, fpd::sim::kCmdStartAcquisition, tag, {frames}, &reply);
    ASSERT_TRUE(sink.WaitForFrames(before + frames, 20000)) << sink.Counters().framesVerified;
    const fpd::sim::DemoSinkCounters n = sink.Counters();
    EXPECT_EQ(n.framesVerified, before + frames);
    EXPECT_EQ(n.framesFailed, 0u);
    EXPECT_EQ(n.framesIncomplete, 0u);
    EXPECT_EQ(n.crcErrors, 0u);
    EXPECT_EQ(n.orderErrors, 0u);
    for (const auto& p : sink.Problems()) ADD_FAILURE() << p;
}

void RunEndToEnd(SimulatorProcess& detector, int localPort) {
    const fs::path logDir = fs::temp_directory_path() / ("fpdconn-e2e-" + std::to_string(localPort));
    fs::remove_all(logDir);
    fs::create_directories(logDir);
    CDemoSink sink;
    std::unique_ptr<IFpdConnection, ConnDeleter> c(CreateFpdConnectionObj());
    ASSERT_NE(c, nullptr);
    const FpdAttr attrs[] = {
        TextAttr(ATTR_LOCAL_IP, "127.0.0.1"),     NumAttr(ATTR_LOCAL_PORT, localPort),
        TextAttr(ATTR_REMOTE_IP, detector.Ip()),  NumAttr(ATTR_HEARTBEAT_TIMEOUT, 1000),
        NumAttr(ATTR_LOG_PRIORITY, 1),            TextAttr(ATTR_LOG_DIR, logDir.string()),
    };
    const FpdAttrList list{static_cast<int32_t>(sizeof attrs / sizeof attrs[0]), attrs};

    // Open: handshake, image connection, supervision.
    ASSERT_EQ(c->Open(&list, &sink), FPD_OK);
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(c->GetImageChannelState(), Ok);
    EXPECT_TRUE(WaitForState(sink, SinkChannel::Command, 1, 2000));
    EXPECT_TRUE(WaitForState(sink, SinkChannel::Image, Ok, 2000));

    // Commands with acknowledgement, answered by replies from the detector.
    DemoCommand reply;
    Command(c.get(), sink, fpd::sim::kCmdIdentify, 101, {}, &reply);
    ASSERT_GE(reply.args.size(), 4u);
    Command(c.get(), sink, fpd::sim::kCmdConfigure, 102, {512, 384}, &reply);

    // A stream of frames, each verified chunk by chunk.
    StreamAndVerify(c.get(), sink, 103, 12);
    std::vector<uint8_t> pixels;
    uint16_t width = 0, height = 0;
    uint32_t frameNo = 0;
    ASSERT_TRUE(sink.LastFrame(&pixels, &width, &height, &frameNo));
    EXPECT_EQ(width, 512);
    EXPECT_EQ(height, 384);
    EXPECT_EQ(frameNo, 11u);
    EXPECT_EQ(pixels.size(), 512u * 384u * 2u);
    EXPECT_TRUE(sink.WaitForHeartBeats(2, 3000));

    // Heartbeat break: the supervision breaks the channels, then repairs
    // them by handshake and reconnect once the detector is back.
    const size_t changesBefore = sink.StateChanges().size();
    detector.BreakHeartBeats();
    EXPECT_TRUE(WaitForState(sink, SinkChannel::Command, 0, 8000)) << "no heartbeat break reported";
    EXPECT_EQ(c->GetImageChannelState(), Not_connect);
    detector.RestoreHeartBeats();
    EXPECT_TRUE(WaitForState(sink, SinkChannel::Command, 1, 15000)) << "command channel not repaired";
    EXPECT_TRUE(WaitForState(sink, SinkChannel::Image, Ok, 15000)) << "image channel not repaired";
    EXPECT_EQ(c->GetImageChannelState(), Ok);
    std::vector<std::string> changes;
    const std::vector<fpd::sim::StateChange> all = sink.StateChanges();
    for (size_t i = changesBefore; i < all.size(); ++i) changes.push_back(fpd::sim::DescribeStateChange(all[i]));
    for (const auto& line : changes) std::printf("state change: %s\n", line.c_str());
    EXPECT_EQ(changes, (std::vector<std::string>{
                           fpd::sim::DescribeStateChange({{}, SinkChannel::Image, Not_connect}),
                           fpd::sim::DescribeStateChange({{}, SinkChannel::Command, 0}),
                           fpd::sim::DescribeStateChange({{}, SinkChannel::Command, 1}),
                           fpd::sim::DescribeStateChange({{}, SinkChannel::Image, Ok}),
                       }));

    // The repaired connection carries commands and frames again.
    Command(c.get(), sink, fpd::sim::kCmdIdentify, 104, {}, &reply);
    StreamAndVerify(c.get(), sink, 105, 5);

    c->Close();
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(c->GetImageChannelState(), Closed);
    EXPECT_EQ(LastState(sink, SinkChannel::Image), Closed);
    EXPECT_EQ(LastState(sink, SinkChannel::Command), 0);
    c.reset();

    // The log file sits in the folder, named after the local port.
    std::ifstream in(logDir / ("UdpTcpQ74_" + std::to_string(localPort) + ".log"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    EXPECT_NE(text.find("DestIP = " + detector.Ip()), std::string::npos) << "the log names the detector";
    EXPECT_NE(text.find("HeartBeat channel break!"), std::string::npos) << "the break was a heartbeat loss";
    fs::remove_all(logDir);
}

}  // namespace

TEST(EndToEnd, LinuxSimulatorProcess) {
    const char* ip = std::getenv("FPD_E2E_SIM_IP");
    const char* control = std::getenv("FPD_E2E_CONTROL_DIR");
    if (ip == nullptr || control == nullptr) GTEST_SKIP() << "FPD_E2E_SIM_IP and FPD_E2E_CONTROL_DIR not set";
    const char* port = std::getenv("FPD_E2E_LOCAL_PORT");
    SimulatorProcess detector(ip, control);
    RunEndToEnd(detector, port != nullptr ? std::atoi(port) : 45030);
}
