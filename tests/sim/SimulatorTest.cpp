// The simulated detector against raw sockets: handshake, responses, numbered
// detector requests, heartbeats, the image stream and the fault knobs.
//
// Each test uses a simulator address and a host address of its own
// (common/Loopback.h), the host's command port at a free pair (heartbeat
// port + 1).
#include "DemoFormat.h"
#include "DemoSink.h"
#include "DetectorSimulator.h"
#include "TestPattern.h"
#include "common/Loopback.h"
#include "sim/RawHost.h"
#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace fpd::sim;
namespace wire = fpd::wire;
using fpdtest::Datagram;
using fpdtest::RawHost;
using boost::asio::ip::tcp;

namespace {

struct Addr {
    std::string simIp, hostIp;
    uint16_t hostPort;
};
Addr AddrFor() {
    return {fpdtest::LoopbackAddress(), fpdtest::LoopbackAddress(), fpdtest::LoopbackPortPair()};
}

// The ports stay at the defaults of SimConfig, which the tests count on as 27888 for commands,
// 27889 for heartbeats and 27999 for images. The short interval lets a test judge heartbeats by
// counting them for a fraction of a second.
SimConfig ConfigFor(const Addr& a) {
    SimConfig c;
    c.ip = a.simIp;
    c.heartBeatIntervalMs = 50;
    return c;
}

// timeoutMs is no wait here: it travels in the packet as the host's heartbeat timeout, and the
// first test reads it back from the record as 3000.
std::vector<uint8_t> Handshake(uint32_t timeoutMs = 3000) {
    std::vector<uint8_t> b(wire::kLinkPacketSize);
    wire::BuildHandshake(b.data(), timeoutMs);
    return b;
}

// Lays the payload directly behind the header in one buffer, so five payload bytes give a 29-byte
// datagram. Sending the same seq twice is how the tests imitate a resend.
std::vector<uint8_t> Request(uint32_t seq, bool needResp, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b(wire::kCmdHeaderSize + payload.size());
    wire::CmdHeader h;
    h.byPacketType = wire::kTypeRequest;
    h.byNeedResp = needResp ? 1 : 0;
    h.uMySeqNo = seq;
    wire::WriteCmdHeader(b.data(), h);
    std::copy(payload.begin(), payload.end(), b.begin() + wire::kCmdHeaderSize);
    return b;
}

// Handshakes from the raw host and checks the answer's status.
void ExpectHandshakeAnswer(RawHost& host, const Addr& a, int status) {
    host.SendCmd(Handshake(), a.simIp, 27888);
    Datagram d;
    // Takes the very next datagram, unlike NextCmd, so anything still queued on the command socket
    // would be read in place of the answer. A failed ASSERT leaves only this helper; the calling
    // test carries on.
    ASSERT_TRUE(host.ReceiveCmd(&d, 2000));
    wire::LinkPacket p;
    ASSERT_TRUE(wire::ReadLinkPacket(d.bytes.data(), d.bytes.size(), &p));
    EXPECT_EQ(p.byOperation, wire::kLinkOpHandshake);
    EXPECT_EQ(p.byStatus, status);
    EXPECT_EQ(d.fromIp, a.simIp);
    EXPECT_EQ(d.fromPort, 27888);
}

// Receives the next command packet, skipping heartbeats and anything else.
bool NextCmd(RawHost& host, wire::CmdHeader* h, std::vector<uint8_t>* payload, uint32_t timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Datagram d;
    while (std::chrono::steady_clock::now() < end) {
        // Waiting in slices of 100 ms brings the loop back to its deadline, so a call can overrun
        // timeoutMs by about one slice at most.
        if (!host.ReceiveCmd(&d, 100)) continue;
        // The magic separates command packets from link packets such as a handshake answer, which
        // share this socket.
        if (wire::ReadCmdHeader(d.bytes.data(), d.bytes.size(), h) && h->uMagic == wire::kCmdMagic) {
            // A packet that is only a header leaves the payload empty rather than untouched;
            // callers that don't need it pass null.
            if (payload) payload->assign(d.bytes.begin() + wire::kCmdHeaderSize, d.bytes.end());
            return true;
        }
    }
    return false;
}

// Counts any datagram on the heartbeat socket without looking at its content, including those
// queued before the call. That also makes it the way to empty the socket before a count that
// matters.
int CountHeartBeats(RawHost& host, uint32_t forMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    int n = 0;
    Datagram d;
    while (std::chrono::steady_clock::now() < end)
        if (host.ReceiveHb(&d, 20)) ++n;
    return n;
}

}  // namespace

TEST(Simulator, HandshakeStartsHeartbeatsToTheHostHeartbeatPort) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    RawHost host(a.hostIp, a.hostPort);
    EXPECT_EQ(CountHeartBeats(host, 200), 0) << "no host known before a handshake";

    ExpectHandshakeAnswer(host, a, 0);
    ASSERT_TRUE(sim.Core().WaitForHandshakes(1, 1000));
    const auto hs = sim.Core().Packets(HostPacketKind::Handshake);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].heartBeatTimeoutMs, 3000u);
    EXPECT_EQ(hs[0].from, (SimEndpoint{a.hostIp, a.hostPort}));

    // Heartbeats come from the simulator's heartbeat port, every 50 ms.
    Datagram d;
    ASSERT_TRUE(host.ReceiveHb(&d, 1000));
    EXPECT_EQ(d.fromIp, a.simIp);
    EXPECT_EQ(d.fromPort, 27889);
    ASSERT_EQ(d.bytes.size(), wire::kHeartBeatSize);
    EXPECT_EQ(wire::GetU32(d.bytes.data()), wire::kHeartBeatMagic);
    const int n = CountHeartBeats(host, 500);
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 15);

    // The host's heartbeats are recorded.
    std::vector<uint8_t> hb(wire::kHeartBeatSize);
    wire::BuildHeartBeat(hb.data());
    host.SendHb(hb, a.simIp, 27889);
    ASSERT_TRUE(sim.Core().WaitForHeartBeats(1, 1000));
    EXPECT_EQ(sim.Core().Packets(HostPacketKind::HeartBeat)[0].bytes, hb);

    // Stop and resume.
    sim.SetHeartBeatsEnabled(false);
    CountHeartBeats(host, 100);  // one may be on its way
    EXPECT_EQ(CountHeartBeats(host, 300), 0);
    sim.SetHeartBeatsEnabled(true);
    EXPECT_TRUE(host.ReceiveHb(&d, 1000));

    // A new interval takes effect at once.
    sim.SetHeartBeatIntervalMs(400);
    CountHeartBeats(host, 50);
    EXPECT_LE(CountHeartBeats(host, 700), 3);

    // The release notice ends the link: no more heartbeats.
    std::vector<uint8_t> rel(wire::kLinkPacketSize);
    wire::BuildReleaseNotice(rel.data());
    host.SendCmd(rel, a.simIp, 27888);
    ASSERT_TRUE(sim.Core().WaitForReleaseNotices(1, 1000));
    EXPECT_FALSE(sim.Core().HostKnown());
    CountHeartBeats(host, 100);
    EXPECT_EQ(CountHeartBeats(host, 500), 0);
}

TEST(Simulator, HandshakeModesAndAnswerDelay) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    RawHost host(a.hostIp, a.hostPort);

    sim.SetHandshakeMode(HandshakeMode::Occupied);
    ExpectHandshakeAnswer(host, a, kOccupiedStatus);
    EXPECT_FALSE(sim.Core().HostKnown());

    sim.SetHandshakeMode(HandshakeMode::Ignore);
    host.SendCmd(Handshake(), a.simIp, 27888);
    Datagram d;
    EXPECT_TRUE(sim.Core().WaitForHandshakes(2, 1000));  // taken in, and left unanswered
    EXPECT_FALSE(host.ReceiveCmd(&d, 400));

    sim.SetHandshakeMode(HandshakeMode::Accept);
    sim.SetAnswerDelayMs(300);
    const auto t0 = std::chrono::steady_clock::now();
    ExpectHandshakeAnswer(host, a, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_TRUE(sim.Core().HostKnown());
}

TEST(Simulator, AcknowledgesRequestsThatAskForIt) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    sim.SetHeartBeatsEnabled(false);
    RawHost host(a.hostIp, a.hostPort);
    ExpectHandshakeAnswer(host, a, 0);

    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    host.SendCmd(Request(1, true, payload), a.simIp, 27888);
    wire::CmdHeader h;
    std::vector<uint8_t> body;
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    EXPECT_EQ(h.byPacketType, wire::kTypeResponse);
    EXPECT_EQ(h.byNeedResp, 0);
    EXPECT_EQ(h.uBuddySeqNo, 1u);
    EXPECT_TRUE(body.empty()) << "a response is the bare 24-byte header";

    // Without the ask, and with acknowledging switched off: no response.
    host.SendCmd(Request(2, false, payload), a.simIp, 27888);
    EXPECT_FALSE(NextCmd(host, &h, nullptr, 300));
    sim.SetAckEnabled(false);
    host.SendCmd(Request(3, true, payload), a.simIp, 27888);
    host.SendCmd(Request(3, true, payload), a.simIp, 27888);  // the host's resend
    EXPECT_FALSE(NextCmd(host, &h, nullptr, 300));
    ASSERT_TRUE(sim.Core().WaitForRequests(4, 1000));
    const auto reqs = sim.Core().Packets(HostPacketKind::Request);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].seq, 1u);
    EXPECT_TRUE(reqs[0].needResp);
    EXPECT_FALSE(reqs[1].needResp);
    EXPECT_FALSE(reqs[2].repeat);
    EXPECT_TRUE(reqs[3].repeat);

    // A delayed acknowledgement.
    sim.SetAckEnabled(true);
    sim.SetAnswerDelayMs(200);
    const auto t0 = std::chrono::steady_clock::now();
    host.SendCmd(Request(4, true, payload), a.simIp, 27888);
    ASSERT_TRUE(NextCmd(host, &h, nullptr, 1500));
    EXPECT_EQ(h.uBuddySeqNo, 4u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}

TEST(Simulator, DetectorRequestsAreNumberedAndCanRepeatOrComeLate) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    sim.SetHeartBeatsEnabled(false);
    const std::vector<uint8_t> payload = {9, 8, 7, 6, 5, 4};
    EXPECT_FALSE(sim.SendRequest(payload, true)) << "no host known yet";

    RawHost host(a.hostIp, a.hostPort);
    ExpectHandshakeAnswer(host, a, 0);
    uint32_t seq = 0;
    wire::CmdHeader h;
    std::vector<uint8_t> body;
    struct Step { const char* what; std::function<bool()> send; uint32_t seq; uint8_t needResp; };
    const Step steps[] = {
        {"first", [&] { return sim.SendRequest(payload, true, &seq); }, 1, 1},
        {"second, no response asked", [&] { return sim.SendRequest(payload, false); }, 2, 0},
        {"repeat of the second", [&] { return sim.RepeatLastRequest(); }, 2, 0},
        {"late number", [&] { return sim.SendRequestNumbered(payload, true, 1); }, 1, 1},
        {"unnumbered", [&] { return sim.SendUnnumberedRequest(payload, true); }, 0, 1},
        {"next after the explicit ones", [&] { return sim.SendRequest(payload, true); }, 3, 1},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.send()) << s.what;
        ASSERT_TRUE(NextCmd(host, &h, &body, 1000)) << s.what;
        EXPECT_EQ(h.byPacketType, wire::kTypeRequest) << s.what;
        EXPECT_EQ(h.uMySeqNo, s.seq) << s.what;
        EXPECT_EQ(h.byNeedResp, s.needResp) << s.what;
        EXPECT_EQ(body, payload) << s.what;
    }
    EXPECT_EQ(seq, 1u);

    // The host's response to request 1 is recorded and matched.
    std::vector<uint8_t> resp(wire::kCmdHeaderSize);
    wire::CmdHeader r;
    r.byPacketType = wire::kTypeResponse;
    r.uBuddySeqNo = 1;
    wire::WriteCmdHeader(resp.data(), r);
    host.SendCmd(resp, a.simIp, 27888);
    EXPECT_TRUE(sim.Core().WaitForResponseTo(1, 1000));
    EXPECT_FALSE(sim.Core().WaitForResponseTo(2, 50));

    // A new handshake numbers from 1 again.
    ExpectHandshakeAnswer(host, a, 0);
    ASSERT_TRUE(sim.SendRequest(payload, true));
    ASSERT_TRUE(NextCmd(host, &h, nullptr, 1000));
    EXPECT_EQ(h.uMySeqNo, 1u);
}

TEST(Simulator, AnswersDemoCommandsWithNumberedReplies) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    sim.SetHeartBeatsEnabled(false);
    RawHost host(a.hostIp, a.hostPort);
    ExpectHandshakeAnswer(host, a, 0);

    DemoCommand cmd;
    cmd.tag = 41;
    cmd.code = kCmdConfigure;
    cmd.args = {640, 480};
    host.SendCmd(Request(1, true, EncodeDemoCommand(cmd)), a.simIp, 27888);
    wire::CmdHeader h;
    std::vector<uint8_t> body;
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    EXPECT_EQ(h.byPacketType, wire::kTypeResponse) << "the acknowledgement comes first";
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    EXPECT_EQ(h.byPacketType, wire::kTypeRequest);
    EXPECT_EQ(h.byNeedResp, 1);
    EXPECT_EQ(h.uMySeqNo, 1u);
    DemoCommand reply;
    ASSERT_TRUE(DecodeDemoCommand(body.data(), body.size(), &reply));
    EXPECT_EQ(reply.code, kCmdConfigure | kReplyFlag);
    EXPECT_EQ(reply.tag, 41);
    EXPECT_EQ(reply.status, kStatusDone);

    cmd.tag = 42;
    cmd.code = kCmdIdentify;
    cmd.args.clear();
    host.SendCmd(Request(2, true, EncodeDemoCommand(cmd)), a.simIp, 27888);
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    EXPECT_EQ(h.uMySeqNo, 2u);
    ASSERT_TRUE(DecodeDemoCommand(body.data(), body.size(), &reply));
    ASSERT_EQ(reply.args.size(), 4u);
    EXPECT_EQ(reply.args[0], 640u);
    EXPECT_EQ(reply.args[1], 480u);
    EXPECT_EQ(reply.args[2], 16u);

    // A resend of the same command is acknowledged again but not acted on twice.
    host.SendCmd(Request(2, true, EncodeDemoCommand(cmd)), a.simIp, 27888);
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    EXPECT_EQ(h.byPacketType, wire::kTypeResponse);
    EXPECT_FALSE(NextCmd(host, &h, &body, 300));

    cmd.tag = 43;
    cmd.code = kCmdConfigure;
    cmd.args = {0, 480};
    host.SendCmd(Request(3, true, EncodeDemoCommand(cmd)), a.simIp, 27888);
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    ASSERT_TRUE(NextCmd(host, &h, &body, 1000));
    ASSERT_TRUE(DecodeDemoCommand(body.data(), body.size(), &reply));
    EXPECT_EQ(reply.status, kStatusBadArgs);
}

TEST(Simulator, StreamsVerifiableFramesAndRecordsWhatTheHostSends) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    boost::asio::io_context io;
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({boost::asio::ip::make_address(a.hostIp), 0});
    s.connect({boost::asio::ip::make_address(a.simIp), 27999});
    ASSERT_TRUE(sim.Core().WaitForImageConnections(1, 1000));
    EXPECT_EQ(sim.Core().Packets(HostPacketKind::Handshake).size(), 0u);

    const uint16_t w = 300, h = 200;  // 120000 bytes: four chunks, the last one short
    const size_t perFrame = FrameWireSize(size_t{w} * h * 2, 32768);
    sim.StartStream(3, w, h);
    std::vector<uint8_t> got;
    ASSERT_FALSE(fpdtest::ReadFor(s, io, &got, 3 * perFrame, 5000));
    ASSERT_EQ(got.size(), 3 * perFrame);
    CDemoSink sink;
    EXPECT_EQ(fpdtest::FeedStream(sink, got), got.size());
    EXPECT_EQ(sink.Counters().framesVerified, 3u);
    std::vector<uint8_t> last;
    uint32_t no = 0;
    ASSERT_TRUE(sink.LastFrame(&last, nullptr, nullptr, &no));
    std::vector<uint8_t> expect(size_t{w} * h * 2);
    RenderTestFrame(2, w, h, expect.data());
    EXPECT_EQ(no, 2u);
    EXPECT_EQ(last, expect);
    EXPECT_TRUE(sim.WaitForStreamDone(1000));
    EXPECT_EQ(sim.Core().FramesSent(), 3u);

    // Garbage between units is skipped by the sink; the next frame still verifies.
    const std::vector<uint8_t> junk = {'I', 'R', 'S', 'P', 'F', 'D', 0, 0, 1, 2, 3};
    ASSERT_TRUE(sim.SendGarbage(SimChannel::Image, junk));
    sim.StartStream(1, w, h);
    got.clear();
    ASSERT_FALSE(fpdtest::ReadFor(s, io, &got, junk.size() + perFrame, 5000));
    CDemoSink sink2;
    fpdtest::FeedStream(sink2, got);
    EXPECT_EQ(sink2.Counters().framesVerified, 1u);

    // What the host writes on the image channel is recorded.
    const std::vector<uint8_t> sync = {0x67, 0xAB, 1, 2, 3};
    boost::asio::write(s, boost::asio::buffer(sync));
    ASSERT_TRUE(sim.Core().WaitForImageBytes(sync.size(), 1000));
    EXPECT_EQ(sim.Core().ImageBytes(), sync);
}

TEST(Simulator, ImageConnectionKnobs) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    boost::asio::io_context io;
    const tcp::endpoint simEp(boost::asio::ip::make_address(a.simIp), 27999);
    auto connect = [&](tcp::socket& s) {
        boost::system::error_code ec;
        s.open(tcp::v4());
        s.bind({boost::asio::ip::make_address(a.hostIp), 0});
        s.connect(simEp, ec);
        return ec;
    };
    std::vector<uint8_t> got;

    ASSERT_TRUE(sim.SetImageAcceptMode(ImageAcceptMode::Refuse));
    {
        tcp::socket s(io);
        EXPECT_EQ(connect(s), boost::asio::error::connection_refused);
    }
    ASSERT_TRUE(sim.SetImageAcceptMode(ImageAcceptMode::DropOnAccept));
    {
        tcp::socket s(io);
        ASSERT_FALSE(connect(s));
        EXPECT_EQ(fpdtest::ReadFor(s, io, &got, 1, 2000), boost::asio::error::eof);
    }
    ASSERT_TRUE(sim.SetImageAcceptMode(ImageAcceptMode::Accept));
    {
        tcp::socket s(io);
        ASSERT_FALSE(connect(s));
        ASSERT_TRUE(sim.Core().WaitForImageConnections(2, 1000));
        EXPECT_TRUE(sim.ResetImageConnection());
        EXPECT_EQ(fpdtest::ReadFor(s, io, &got, 1, 2000), boost::asio::error::connection_reset);
        EXPECT_FALSE(sim.ResetImageConnection()) << "nothing left to reset";
    }
    {
        tcp::socket s(io);
        ASSERT_FALSE(connect(s));
        ASSERT_TRUE(sim.Core().WaitForImageConnections(3, 1000));
        EXPECT_TRUE(sim.DropImageConnection());
        EXPECT_EQ(fpdtest::ReadFor(s, io, &got, 1, 2000), boost::asio::error::eof);
    }
    // A frame in flight when the connection drops is lost; the stream goes on
    // with the next connection.
    {
        tcp::socket s(io);
        ASSERT_FALSE(connect(s));
        ASSERT_TRUE(sim.Core().WaitForImageConnections(4, 1000));
        sim.StartStream(0, 512, 512);
        got.clear();
        fpdtest::ReadFor(s, io, &got, 100000, 2000);
        sim.DropImageConnection();
    }
    {
        tcp::socket s(io);
        ASSERT_FALSE(connect(s));
        got.clear();
        ASSERT_FALSE(fpdtest::ReadFor(s, io, &got, 3 * FrameWireSize(512 * 512 * 2, 32768), 5000));
        sim.StopStream();
        CDemoSink sink;
        fpdtest::FeedStream(sink, got);
        EXPECT_GE(sink.Counters().framesVerified, 2u);
    }
}

TEST(Simulator, GarbageOnTheDatagramChannels) {
    const Addr a = AddrFor();
    CDetectorSimulator sim(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(sim));
    sim.SetHeartBeatsEnabled(false);
    RawHost host(a.hostIp, a.hostPort);
    const std::vector<uint8_t> junk = {0, 0, 0, 0, 0xDE, 0xAD};
    EXPECT_FALSE(sim.SendGarbage(SimChannel::Command, junk)) << "no host known yet";
    ExpectHandshakeAnswer(host, a, 0);
    ASSERT_TRUE(sim.SendGarbage(SimChannel::Command, junk));
    Datagram d;
    ASSERT_TRUE(host.ReceiveCmd(&d, 1000));
    EXPECT_EQ(d.bytes, junk);
    ASSERT_TRUE(sim.SendGarbage(SimChannel::HeartBeat, junk));
    ASSERT_TRUE(host.ReceiveHb(&d, 1000));
    EXPECT_EQ(d.bytes, junk);
    EXPECT_EQ(d.fromPort, 27889);

    // What the simulator cannot classify it records as such.
    host.SendCmd(junk, a.simIp, 27888);
    ASSERT_TRUE(sim.Core().WaitForCount(HostPacketKind::Unknown, 1, 1000));
}

TEST(Simulator, StartReportsATakenPort) {
    const Addr a = AddrFor();
    CDetectorSimulator first(ConfigFor(a));
    ASSERT_TRUE(fpdtest::Started(first));
    CDetectorSimulator second(ConfigFor(a));
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("command port " + a.simIp + ":27888"), std::string::npos) << error;

    SimConfig other = ConfigFor(a);
    other.cmdPort = 27700;  // its own UDP ports, but the same image port
    CDetectorSimulator third(other);
    EXPECT_FALSE(third.Start(&error));
    EXPECT_NE(error.find("image port"), std::string::npos) << error;
}

TEST(Simulator, RepeatedFramesKeepTheirOwnNumbersAndVerify) {
    const Addr a = AddrFor();
    SimConfig cfg = ConfigFor(a);
    cfg.repeatFrames = 2;  // frames 0 and 1 rendered, then sent again as 2, 3, 4
    CDetectorSimulator sim(cfg);
    ASSERT_TRUE(fpdtest::Started(sim));
    boost::asio::io_context io;
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({boost::asio::ip::make_address(a.hostIp), 0});
    s.connect({boost::asio::ip::make_address(a.simIp), 27999});
    ASSERT_TRUE(sim.Core().WaitForImageConnections(1, 1000));
    const size_t perFrame = FrameWireSize(100 * 80 * 2, 32768);
    sim.StartStream(5, 100, 80);
    std::vector<uint8_t> got;
    ASSERT_FALSE(fpdtest::ReadFor(s, io, &got, 5 * perFrame, 5000));
    CDemoSink sink;
    fpdtest::FeedStream(sink, got);
    const auto c = sink.Counters();
    EXPECT_EQ(c.framesVerified, 5u);
    EXPECT_EQ(c.framesMissed, 0u);
    std::vector<uint8_t> last;
    uint32_t no = 0;
    ASSERT_TRUE(sink.LastFrame(&last, nullptr, nullptr, &no));
    EXPECT_EQ(no, 4u);
    std::vector<uint8_t> expect(100 * 80 * 2);
    RenderTestFrame(0, 100, 80, expect.data());  // frame 4 repeats frame 0's picture
    EXPECT_EQ(last, expect);
}
