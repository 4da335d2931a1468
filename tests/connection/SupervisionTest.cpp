// The supervision job end to end: heartbeat loss and repair, a lasting image
// break, the debug marker, the link probe's tolerance, a prompt Close.
#include "ConnectionFixture.h"

#include "DetectorSimulator.h"
#include "common/Loopback.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "connection/ConnUdpTcp.h"
#include "platform/Platform.h"

#include <atomic>
#include <memory>
#include <cstdio>
#include <stdexcept>

using namespace fpdtest;
using fpd::sim::CDetectorSimulator;
using fpd::sim::HostPacketKind;
using fpd::sim::SimConfig;

namespace {

using Events = std::vector<std::string>;

// Each test has a detector address and a host port pair of its own.
struct SupervisedPeer {
    SupervisedPeer() : port(LoopbackPortPair()), ip(LoopbackAddress()) {
        SimConfig cfg;
        cfg.ip = ip;
        cfg.heartBeatIntervalMs = 100;
        sim.reset(new CDetectorSimulator(cfg));
        std::string error;
        EXPECT_TRUE(sim->Start(&error)) << error;
    }
    int32_t Open(IFpdConnection* c, RecordingSink* sink, const LogDir& log, int heartBeatTimeoutMs) {
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, port).Text(ATTR_REMOTE_IP, ip)
            .Num(ATTR_HEARTBEAT_TIMEOUT, heartBeatTimeoutMs).Text(ATTR_LOG_DIR, log.Path());
        return c->Open(a.List(), sink);
    }
    int port;
    std::string ip;
    std::unique_ptr<CDetectorSimulator> sim;
};

// The supervisor's link probe, scripted: installed before Open. The state
// is shared with the probe, so a probe call after the script is gone (a
// failed assertion before Close) stays harmless. The marker path is a
// process-wide seam: the test that uses it restores it.
struct ProbeScript {
    struct State {
        std::atomic<bool> down{false};
        std::atomic<int> calls{0};
    };
    explicit ProbeScript(IFpdConnection* c) : state(std::make_shared<State>()), down(state->down), calls(state->calls) {
        CSupervisor::Senses senses;
        senses.probeLink = [s = state](const char*) {
            ++s->calls;
            return !s->down.load();
        };
        CConnUdpTcpTestHook::Supervisor(*static_cast<CConnUdpTcp*>(c)).SetSenses(std::move(senses));
    }
    std::shared_ptr<State> state;
    std::atomic<bool>& down;
    std::atomic<int>& calls;
};

}  // namespace

TEST(Supervision, HeartBeatLossBreaksAndTheAnswerRepairs) {
    SupervisedPeer peer;
    LogDir log("hbloss");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    ASSERT_EQ(peer.Open(c.get(), &sink, log, 1000), 0);
    // The host's heartbeats reach the detector about every 500 ms.
    ASSERT_TRUE(peer.sim->Core().WaitForHeartBeats(2, 3000));
    sink.Clear();

    peer.sim->SetHeartBeatsEnabled(false);
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Ignore);
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 5000));
    EXPECT_EQ(sink.Events(), (Events{"img:2", "udp:0"}));
    EXPECT_EQ(c->GetImageChannelState(), Not_connect);
    // Repaired once the detector answers and beats again.
    peer.sim->SetHeartBeatsEnabled(true);
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Accept);
    ASSERT_TRUE(sink.WaitForEvent("img:4", 1, 5000));
    EXPECT_EQ(sink.Events(), (Events{"img:2", "udp:0", "udp:1", "img:4"}));
    EXPECT_TRUE(peer.sim->Core().WaitForImageConnections(2, 2000));
    c->Close();
    const std::string text = log.Read(peer.port);
    EXPECT_EQ(LogDir::Count(text, "HeartBeat channel break!"), 1u);
    EXPECT_EQ(LogDir::Count(text, "Handshake succeed! OnUdpchannelstateChanged state= Ok"), 1u);
    EXPECT_EQ(LogDir::Count(text, "OnImageChannelstateChanged state = Ok 1"), 1u);
}

TEST(Supervision, LastingImageBreakGivesUpTheLinkThenRebuildsIt) {
    SupervisedPeer peer;
    LogDir log("tcpbreak");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    ASSERT_EQ(peer.Open(c.get(), &sink, log, 3000), 0);
    sink.Clear();
    // Open returns once the host's connect completed; the simulator may
    // accept it a little later.
    ASSERT_TRUE(peer.sim->Core().WaitForImageConnections(1, 3000));
    ASSERT_TRUE(peer.sim->SetImageAcceptMode(fpd::sim::ImageAcceptMode::Refuse));
    ASSERT_TRUE(peer.sim->DropImageConnection());
    ASSERT_TRUE(sink.WaitForEvent("img:2", 1, 3000));   // the receive path sees the close
    const auto broke = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 8000));   // given up after ~3 s of failed reconnects
    EXPECT_GE(std::chrono::steady_clock::now() - broke, std::chrono::milliseconds(2500));
    EXPECT_TRUE(peer.sim->Core().WaitForReleaseNotices(1, 2000));
    peer.sim->SetImageAcceptMode(fpd::sim::ImageAcceptMode::Accept);
    ASSERT_TRUE(sink.WaitForEvent("img:4", 1, 5000));
    EXPECT_EQ(sink.Events(), (Events{"img:2", "udp:0", "udp:1", "img:4"}));
    c->Close();
    EXPECT_NE(log.Read(peer.port).find("Tcp break while Udp still connect, count = "), std::string::npos);
}

TEST(Supervision, MarkerFileStopsTheHeartBeatTimeOutButNotALinkLoss) {
    const std::string marker = std::string(::testing::TempDir()) + "fpd_marker_" + std::to_string(::getpid());
    std::FILE* f = std::fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fpd::platform::SetDebugMarkerPathForTest(marker);

    SupervisedPeer peer;
    LogDir log("marker");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    ProbeScript probe(c.get());
    ASSERT_EQ(peer.Open(c.get(), &sink, log, 600), 0);
    sink.Clear();
    peer.sim->SetHeartBeatsEnabled(false);
    // Three acting passes (one probe each) after the last heartbeat: the
    // last two come after the 600 ms time-out has run out.
    const int start = probe.calls;
    ASSERT_TRUE(WaitUntil([&] { return probe.calls >= start + 3; }, 10000));
    EXPECT_TRUE(sink.Events().empty());
    // The repair must not follow within the same pass, before the snapshot.
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Ignore);
    probe.down = true;
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 4000));
    EXPECT_EQ(sink.Events(), (Events{"img:2", "udp:0"}));
    c->Close();
    fpd::platform::SetDebugMarkerPathForTest("");
    std::remove(marker.c_str());
    EXPECT_NE(log.Read(peer.port).find("Physical connection break!"), std::string::npos);
}

TEST(Supervision, OneDownProbeIsToleratedTwoBreakTheLink) {
    SupervisedPeer peer;
    LogDir log("probe");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    ProbeScript probe(c.get());
    ASSERT_EQ(peer.Open(c.get(), &sink, log, 3000), 0);
    sink.Clear();
    // One down reading between up readings changes nothing.
    ASSERT_TRUE(WaitUntil([&] { return probe.calls >= 1; }, 3000));
    int start = probe.calls;
    probe.down = true;
    ASSERT_TRUE(WaitUntil([&] { return probe.calls >= start + 1; }, 3000));
    probe.down = false;
    start = probe.calls;
    ASSERT_TRUE(WaitUntil([&] { return probe.calls >= start + 2; }, 3000));
    EXPECT_TRUE(sink.Events().empty());
    // Two consecutive ones break it. The repair must not follow within the
    // same pass, before the snapshot.
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Ignore);
    probe.down = true;
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 4000));
    EXPECT_EQ(sink.Events(), (Events{"img:2", "udp:0"}));
    probe.down = false;
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Accept);
    ASSERT_TRUE(sink.WaitForEvent("img:4", 1, 5000));
    c->Close();
}

TEST(Supervision, CloseIsPromptWhileAPassWaitsForAHandshake) {
    SupervisedPeer peer;
    LogDir log("prompt");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    ProbeScript probe(c.get());
    ASSERT_EQ(peer.Open(c.get(), &sink, log, 3000), 0);
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Ignore);
    probe.down = true;
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 4000));
    // The job now handshakes on every acting pass and waits 600 ms for each.
    const size_t before = peer.sim->Core().Count(HostPacketKind::Handshake);
    ASSERT_TRUE(peer.sim->Core().WaitForHandshakes(before + 1, 3000));
    const auto t0 = std::chrono::steady_clock::now();
    c->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_FALSE(c->IsOpen());
}

// A sink that throws from its state notifications does not end supervision:
// the break and the repair are still made and reported.
TEST(Supervision, ASinkThatThrowsFromStateCallsDoesNotEndSupervision) {
    struct ThrowingSink : RecordingSink {
        std::atomic<bool> throwing{false};
        void OnUdpchannelstateChanged(bool ok, int32_t reserved) override {
            RecordingSink::OnUdpchannelstateChanged(ok, reserved);
            if (throwing) throw std::runtime_error("udp state");
        }
        void OnImagechannelstateChanged(int32_t state, int32_t reserved) override {
            RecordingSink::OnImagechannelstateChanged(state, reserved);
            if (throwing) throw std::runtime_error("image state");
        }
    };
    SupervisedPeer peer;
    LogDir log("throwing");
    ThrowingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    ASSERT_EQ(peer.Open(c.get(), &sink, log, 1000), 0);
    ASSERT_TRUE(peer.sim->Core().WaitForImageConnections(1, 3000));
    sink.Clear();
    sink.throwing = true;
    peer.sim->SetHeartBeatsEnabled(false);
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Ignore);
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 5000));
    peer.sim->SetHeartBeatsEnabled(true);
    peer.sim->SetHandshakeMode(fpd::sim::HandshakeMode::Accept);
    ASSERT_TRUE(sink.WaitForEvent("img:4", 1, 6000));
    EXPECT_EQ(sink.Events(), (Events{"img:2", "udp:0", "udp:1", "img:4"}));
    sink.throwing = false;
    c->Close();
    const std::string text = log.Read(peer.port);
    EXPECT_NE(text.find("OnUdpchannelstateChanged ended by an exception (udp state)"), std::string::npos);
    EXPECT_NE(text.find("ended by an exception (image state)"), std::string::npos);
}
