// Open and Close end to end against the simulated detector: every outcome of
// Open with its sink calls, Close's notifications and release notice, and
// opening the same object again.
#include "ConnectionFixture.h"

#include "DetectorSimulator.h"
#include "common/CmdFixture.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "common/hooks/CSupervisorTestHook.h"
#include "platform/FineTimer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>

using namespace fpdtest;
using fpd::sim::CDetectorSimulator;
using fpd::sim::HostPacketKind;
using fpd::sim::SimConfig;

namespace {

// Each test has a detector address and a host port pair of its own.
struct Peer {
    explicit Peer(std::function<void(SimConfig&)> tune = nullptr) : port(LoopbackPortPair()) {
        ip = LoopbackAddress();
        SimConfig cfg;
        cfg.ip = ip;
        cfg.heartBeatIntervalMs = 100;
        if (tune) tune(cfg);
        sim.reset(new CDetectorSimulator(cfg));
        std::string error;
        EXPECT_TRUE(sim->Start(&error)) << error;
    }
    Attrs BaseAttrs(const LogDir& log) {
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, port).Text(ATTR_REMOTE_IP, ip)
            .Text(ATTR_LOG_DIR, log.Path());
        return a;
    }
    std::string ip;
    int port;
    std::unique_ptr<CDetectorSimulator> sim;
};

// The positive control of a "nothing more reached the detector" check: a
// datagram the detector ignores, sent to its command port after the
// connection's last chance to send. The detector handles its datagrams in
// order, so once it has counted this one it has counted everything the
// connection sent before.
void WaitUntilDetectorCaughtUp(Peer& peer) {
    const size_t before = peer.sim->Core().Count(HostPacketKind::Unknown);
    UdpPeer marker("127.0.0.1", 0);
    ASSERT_TRUE(marker.SendTo(peer.ip, peer.sim->CmdPort(), Bytes{0x4D}));
    ASSERT_TRUE(peer.sim->Core().WaitForCount(HostPacketKind::Unknown, before + 1, 2000));
}

using Events = std::vector<std::string>;

}  // namespace

TEST(Open, SucceedsAndCloseReportsImageThenCommandWithOneReleaseNotice) {
    Peer peer;
    LogDir log("open_ok");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs attrs = peer.BaseAttrs(log);
    ASSERT_EQ(c->Open(attrs.List(), &sink), 0);
    EXPECT_EQ(sink.Events(), (Events{"udp:1", "img:4"}));
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(c->GetImageChannelState(), Ok);
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::Handshake), 1u);
    EXPECT_EQ(peer.sim->Core().Packets(HostPacketKind::Handshake)[0].heartBeatTimeoutMs, 3000u);
    EXPECT_TRUE(peer.sim->Core().WaitForImageConnections(1, 2000));
    // An open connection holds one request for fine sleeps; Close gives it back.
    EXPECT_EQ(fpd::platform::FineTimerRequests(), 1);

    // Open on an open object is refused and changes nothing.
    EXPECT_EQ(c->Open(attrs.List(), &sink), 32);
    EXPECT_TRUE(c->IsOpen());

    sink.Clear();
    c->Close();
    EXPECT_EQ(sink.Events(), (Events{"img:0", "udp:0"}));
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(c->GetImageChannelState(), 0);
    EXPECT_EQ(fpd::platform::FineTimerRequests(), 0);
    EXPECT_TRUE(peer.sim->Core().WaitForReleaseNotices(1, 2000));

    c->Close();  // twice: nothing more to close, no sink call, no datagram
    EXPECT_EQ(sink.Events(), (Events{"img:0", "udp:0"}));
    WaitUntilDetectorCaughtUp(peer);
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::ReleaseNotice), 1u);
    EXPECT_TRUE(sink.reservedAlwaysZero);

    const std::string text = log.Read(peer.port);
    EXPECT_NE(text.find("Setup Cmd connection succeed! SrcIP = 127.0.0.1, SrcPort = " + std::to_string(peer.port) +
                        ", DestIP = " + peer.ip + ", DestPort = 27888"),
              std::string::npos);
    EXPECT_NE(text.find("Handshake succeed! DestIP = " + peer.ip + ", DestPort = 27888 HeartBeatTimeoutDuration = 3000(ms)"),
              std::string::npos);
    EXPECT_NE(text.find("Setup Tcp connection succeed! DestIP = " + peer.ip + ", DestPort = 27999"), std::string::npos);
    EXPECT_EQ(LogDir::Count(text, "Close()"), 2u);
}

TEST(Open, OpensAgainWithOnlyTheLocalPort) {
    Peer peer;
    LogDir log("reopen");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs first = peer.BaseAttrs(log);
    first.Num(ATTR_HEARTBEAT_TIMEOUT, 1500);
    ASSERT_EQ(c->Open(first.List(), &sink), 0);
    c->Close();
    Attrs second;
    second.Num(ATTR_LOCAL_PORT, peer.port);
    sink.Clear();
    ASSERT_EQ(c->Open(second.List(), &sink), 0);  // addresses of the first Open
    EXPECT_EQ(sink.Events(), (Events{"udp:1", "img:4"}));
    ASSERT_TRUE(peer.sim->Core().WaitForHandshakes(2, 2000));
    EXPECT_EQ(peer.sim->Core().Packets(HostPacketKind::Handshake)[1].heartBeatTimeoutMs, 3000u);  // back to default
    // The command channel works after the reopen.
    const unsigned char payload[12] = {'x', 'y', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(c->SendCmd(payload, 12, true), 12);
    c->Close();
}

TEST(Open, InvalidAddressesGive20BeforeAnythingStarts) {
    struct Case { const char* local; const char* remote; const char* record; };
    const Case cases[] = {
        {"", "127.0.4.3", "Invalid IP address! (local \"\", remote \"127.0.4.3\")"},  // empty local address
        {"127.0.0.1", "", "Invalid IP address! (local \"127.0.0.1\", remote \"\")"},  // empty remote address
        {"127.0.0.1", "127.0.4.300", "remote \"127.0.4.300\")"},
        {"127.0.0.1", "192.168.010.002", "remote \"192.168.010.002\")"},  // leading zeros are rejected here
        {"127.000.000.0001", "127.0.4.3", "Invalid IP address! (an address of 16 characters or more)"},
        {"127.0.0.1", "1234567890123456789", "Invalid IP address! (an address of 16 characters or more)"},
    };
    RecordCapture records;
    for (const Case& k : cases) {
        const size_t before = records.Count(k.record);
        RecordingSink sink;
        ConnPtr c(CreateFpdConnectionObj());
        LogDir log("invalid");
        Attrs a;
        a.Text(ATTR_LOCAL_IP, k.local).Num(ATTR_LOCAL_PORT, LoopbackPortPair()).Text(ATTR_REMOTE_IP, k.remote)
            .Text(ATTR_LOG_DIR, log.Path());
        EXPECT_EQ(c->Open(a.List(), &sink), 20) << k.local << " / " << k.remote;
        EXPECT_TRUE(sink.Events().empty());
        EXPECT_FALSE(c->IsOpen());
        EXPECT_EQ(c->SetLogPriority(1), 0);  // the logger exists
        EXPECT_EQ(records.Count(k.record), before + 1) << k.local << " / " << k.remote;
    }
}

TEST(Open, RefusesBadArgumentsWith32) {
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    LogDir log("badargs");
    Attrs ok;
    ok.Text(ATTR_LOCAL_IP, "127.0.0.1").Text(ATTR_REMOTE_IP, "127.0.4.4").Text(ATTR_LOG_DIR, log.Path());
    EXPECT_EQ(c->Open(ok.List(), nullptr), 32);  // no sink
    struct Case { int local; int remote; };
    for (Case k : {Case{65535, 27888}, Case{-1, 27888}, Case{44008, 0}, Case{44008, 65535}, Case{44008, 70000}}) {
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, k.local).Text(ATTR_REMOTE_IP, "127.0.4.4")
            .Num(ATTR_REMOTE_PORT, k.remote).Text(ATTR_LOG_DIR, log.Path());
        EXPECT_EQ(c->Open(a.List(), &sink), 32) << k.local << " -> " << k.remote;
    }
    EXPECT_TRUE(sink.Events().empty());
    // A null list, or a count with no entries behind it, reads as empty:
    // the addresses of the last list stay, and remote port 70000 stays too.
    FpdAttrList broken{3, nullptr};
    EXPECT_EQ(c->Open(&broken, &sink), 32);
    EXPECT_EQ(c->Open(nullptr, &sink), 32);
}

TEST(Open, PortInUseGives45) {
    boost::asio::io_context io;
    const uint16_t taken = LoopbackPortPair(), heartBeatTaken = LoopbackPortPair();
    boost::asio::ip::udp::socket holder(io, boost::asio::ip::udp::endpoint(
                                                boost::asio::ip::make_address("127.0.0.1"), taken));
    boost::asio::ip::udp::socket heartBeatHolder(io, boost::asio::ip::udp::endpoint(
                                                boost::asio::ip::make_address("127.0.0.1"), heartBeatTaken + 1));
    Peer peer;
    LogDir log("inuse");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a = peer.BaseAttrs(log);
    a.Num(ATTR_LOCAL_PORT, taken);
    EXPECT_EQ(c->Open(a.List(), &sink), 45);
    EXPECT_TRUE(sink.Events().empty());  // no command socket was stored
    // The heartbeat port (local port + 1) in use: the command socket existed.
    Attrs b = peer.BaseAttrs(log);
    b.Num(ATTR_LOCAL_PORT, heartBeatTaken);
    EXPECT_EQ(c->Open(b.List(), &sink), 45);
    EXPECT_EQ(sink.Events(), (Events{"udp:0"}));
    EXPECT_FALSE(c->IsOpen());
}

TEST(Open, ThreeSilentHandshakesGive32) {
    Peer peer([](SimConfig& c) { c.handshakeMode = fpd::sim::HandshakeMode::Ignore; });
    LogDir log("silent");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a = peer.BaseAttrs(log);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Open(a.List(), &sink), 32);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1700));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::Handshake), 3u);
    EXPECT_EQ(fpd::platform::FineTimerRequests(), 0);  // a failed Open holds nothing
    EXPECT_EQ(sink.Events(), (Events{"udp:0"}));
    EXPECT_EQ(LogDir::Count(log.Read(peer.port), "Handshake timeout! DestIP = " + peer.ip + ", DestPort = 27888"), 3u);
    WaitUntilDetectorCaughtUp(peer);
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::ReleaseNotice), 0u);
}

TEST(Open, OccupiedDetectorGives1008AfterOneAttempt) {
    Peer peer([](SimConfig& c) { c.handshakeMode = fpd::sim::HandshakeMode::Occupied; });
    LogDir log("occupied");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a = peer.BaseAttrs(log);
    EXPECT_EQ(c->Open(a.List(), &sink), 1008);
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::Handshake), 1u);
    EXPECT_EQ(sink.Events(), (Events{"udp:0"}));
    EXPECT_NE(log.Read(peer.port).find("Handshake failed(FPD occupied)!"), std::string::npos);
}

TEST(Open, ThreeRefusedConnectsGive32) {
    Peer peer([](SimConfig& c) { c.imageAcceptMode = fpd::sim::ImageAcceptMode::Refuse; });
    LogDir log("refused");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a = peer.BaseAttrs(log);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Open(a.List(), &sink), 32);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1800));
    EXPECT_EQ(sink.Events(), (Events{"udp:1", "udp:0"}));
    EXPECT_EQ(LogDir::Count(log.Read(peer.port), "Setup Tcp connection failed! DestIP = " + peer.ip + ", DestPort = 27999"),
              3u);
    // The command channel was Ok, so the closing sent the release notice.
    EXPECT_TRUE(peer.sim->Core().WaitForReleaseNotices(1, 2000));
}

TEST(Open, BroadcastModeSkipsHandshakeAndImage) {
    Peer peer;
    LogDir log("broadcast");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a;
    a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, peer.port).Text(ATTR_REMOTE_IP, "255.255.255.255")
        .Num(ATTR_REMOTE_PORT, peer.sim->CmdPort()).Text(ATTR_LOG_DIR, log.Path());
    ASSERT_EQ(c->Open(a.List(), &sink), 0);
    EXPECT_EQ(sink.Events(), (Events{"udp:1", "img:4"}));
    // No supervision: no heartbeat. Positive control: a supervised
    // connection opened after this one beats twice meanwhile, so the first
    // heartbeat of a supervision job this Open had started would be well
    // past due by then.
    {
        Peer supervised;
        LogDir controlLog("broadcastcontrol");
        RecordingSink controlSink;
        ConnPtr control(CreateFpdConnectionObj());
        Attrs b = supervised.BaseAttrs(controlLog);
        ASSERT_EQ(control->Open(b.List(), &controlSink), 0);
        EXPECT_TRUE(supervised.sim->Core().WaitForHeartBeats(2, 5000));
        control->Close();
    }
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::Handshake), 0u);
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::HeartBeat), 0u);
    EXPECT_EQ(peer.sim->Core().ImageConnections(), 0u);
    EXPECT_NE(log.Read(peer.port).find("DestIP = 255.255.255.255, connect ok!"), std::string::npos);
    sink.Clear();
    c->Close();
    EXPECT_EQ(sink.Events(), (Events{"udp:0"}));  // no image socket was ever held
}

// Broadcast mode has no supervision job: its lines still reach the file on
// their own, a BroadcastCmd's trace within well under a second, not at Close.
TEST(Open, BroadcastModeLinesReachTheFileWithoutClose) {
    LogDir log("bcastlog");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a;
    const uint16_t port = LoopbackPortPair();
    a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, port).Text(ATTR_REMOTE_IP, "255.255.255.255")
        .Num(ATTR_REMOTE_PORT, LoopbackPortPair()).Text(ATTR_LOG_DIR, log.Path());
    ASSERT_EQ(c->Open(a.List(), &sink), 0);
    const unsigned char payload[10] = {0x44, 0x43, 0x01, 0x00, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x01};
    ASSERT_EQ(c->BroadcastCmd(payload, 10), 10);
    EXPECT_TRUE(WaitUntil([&] { return log.Read(port).find("] >fpd:70 5F AB 9D ") != std::string::npos; }, 2000))
        << log.Read(port);
    c->Close();
}

// IsOpen may be asked on any thread while another opens and closes (the
// race shows under ThreadSanitizer). Broadcast mode opens without a detector.
TEST(Open, IsOpenWhileAnotherThreadOpensAndCloses) {
    LogDir log("isopen");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a;
    a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, LoopbackPortPair()).Text(ATTR_REMOTE_IP, "255.255.255.255")
        .Num(ATTR_REMOTE_PORT, LoopbackPortPair()).Text(ATTR_LOG_DIR, log.Path());
    std::atomic<bool> stop{false};
    std::atomic<int> seenOpen{0};
    std::thread poller([&] {
        while (!stop.load()) {
            if (c->IsOpen()) ++seenOpen;
            std::this_thread::yield();
        }
    });
    int opened = 0;
    for (int i = 0; i < 20; ++i) {
        if (c->Open(a.List(), &sink) != 0) break;
        ++opened;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c->Close();
    }
    stop = true;
    poller.join();
    EXPECT_EQ(opened, 20);
    EXPECT_GT(seenOpen.load(), 0);
    EXPECT_FALSE(c->IsOpen());
}

TEST(Close, CloseOrDestroyFromInsideASinkCallOnAConnectionThreadIsIgnored) {
    Peer peer;
    LogDir log("selfclose");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    IFpdConnection* raw = c.get();
    std::atomic<bool> returned{false};
    sink.onPacket = [&] {
        raw->Close();                  // on the dispatch thread: must not join itself
        DestroyFpdConnectionObj(raw);  // nor delete the object it runs in
        returned = true;
    };
    Attrs a = peer.BaseAttrs(log);
    ASSERT_EQ(c->Open(a.List(), &sink), 0);
    ASSERT_TRUE(peer.sim->SendRequest({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false));
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, 3000));
    EXPECT_TRUE(c->IsOpen());
    c->Close();
    const std::string text = log.Read(peer.port);
    EXPECT_NE(text.find("Close() called from a thread of the connection; ignored"), std::string::npos);
    EXPECT_NE(text.find("DestroyFpdConnectionObj() called from a thread of the connection; ignored"),
              std::string::npos);
}

TEST(Open, LogDirectoryWithoutSeparatorAndAnUnwritableOne) {
    Peer peer;
    RecordingSink sink;
    {
        // "dir" without a trailing separator gets one: the file lands inside it.
        LogDir log("nosep");
        ConnPtr c(CreateFpdConnectionObj());
        Attrs a = peer.BaseAttrs(log);
        ASSERT_EQ(c->Open(a.List(), &sink), 0);
        c->Close();
        EXPECT_NE(log.Read(peer.port).find("Close()"), std::string::npos);
    }
    {
        // A log file that cannot be opened: logging goes nowhere, Open goes on.
        ConnPtr c(CreateFpdConnectionObj());
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, peer.port).Text(ATTR_REMOTE_IP, peer.ip)
            .Text(ATTR_LOG_DIR, "/nonexistent-fpd-dir/sub");
        EXPECT_EQ(c->Open(a.List(), &sink), 0);
        EXPECT_EQ(c->SetLogPriority(0), 0);
        c->Close();
    }
}

TEST(Open, AnImageConnectionLostAtOnceNeverStaysOk) {
    // The detector accepts and closes at once: the receive path may take the
    // socket down before Open reports the channel. Whatever Open returns, the
    // image channel must not be left Ok without a connection.
    Peer peer([](SimConfig& c) { c.imageAcceptMode = fpd::sim::ImageAcceptMode::DropOnAccept; });
    LogDir log("dropaccept");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    Attrs a = peer.BaseAttrs(log);
    const int32_t rc = c->Open(a.List(), &sink);
    ASSERT_TRUE(rc == 0 || rc == 32) << rc;
    if (rc == 0) {
        EXPECT_TRUE(sink.WaitForEvent("img:2", 1, 3000));
        EXPECT_NE(c->GetImageChannelState(), Ok);
    } else {
        EXPECT_EQ(c->GetImageChannelState(), 0);
    }
    c->Close();
}

namespace {

// Closes the connection from inside one state notification of Open.
class ClosingSink : public RecordingSink {
public:
    ClosingSink(IFpdConnection** conn, std::string closeOn) : m_conn(conn), m_closeOn(std::move(closeOn)) {}
    void OnUdpchannelstateChanged(bool ok, int32_t reserved) override {
        RecordingSink::OnUdpchannelstateChanged(ok, reserved);
        if (m_closeOn == (ok ? "udp:1" : "udp:0")) (*m_conn)->Close();
    }
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override {
        RecordingSink::OnImagechannelstateChanged(state, reserved);
        if (m_closeOn == "img:" + std::to_string(state)) (*m_conn)->Close();
    }

private:
    IFpdConnection** m_conn;
    std::string m_closeOn;
};

}  // namespace

// A Close from a sink call that Open makes on the caller's thread ends that
// Open: it reports the failure and leaves nothing running, so that the
// object opens again as after any failed Open.
TEST(Open, CloseFromASinkCallOfOpenEndsItWith32AndNothingRunning) {
    Peer peer;
    struct Case {
        bool broadcast;
        const char* closeOn;
        Events events;
        int32_t imageState;  // Close leaves the state of a channel that held no socket
    } cases[] = {
        {false, "udp:1", {"udp:1", "udp:0"}, Closed},
        {false, "img:4", {"udp:1", "img:4", "img:0", "udp:0"}, Closed},
        {true, "udp:1", {"udp:1", "udp:0"}, Closed},
        {true, "img:4", {"udp:1", "img:4", "udp:0"}, Ok},
    };
    for (const Case& k : cases) {
        const std::string what = std::string(k.broadcast ? "broadcast, " : "") + "Close on " + k.closeOn;
        LogDir log("closeinopen");
        IFpdConnection* raw = nullptr;
        ClosingSink sink(&raw, k.closeOn);
        ConnPtr c(CreateFpdConnectionObj());
        raw = c.get();
        auto* impl = static_cast<CConnUdpTcp*>(c.get());
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, peer.port)
            .Text(ATTR_REMOTE_IP, k.broadcast ? "255.255.255.255" : peer.ip).Text(ATTR_LOG_DIR, log.Path());
        const size_t connectsBefore = peer.sim->Core().ImageConnections();
        EXPECT_EQ(c->Open(a.List(), &sink), 32) << what;
        EXPECT_EQ(sink.Events(), k.events) << what;
        EXPECT_FALSE(c->IsOpen()) << what;
        EXPECT_EQ(c->GetImageChannelState(), k.imageState) << what;
        EXPECT_FALSE(CSupervisorTestHook::JobRunning(CConnUdpTcpTestHook::Supervisor(*impl))) << what;
        EXPECT_FALSE(CImageChannelTestHook::DispatchJob(CConnUdpTcpTestHook::Image(*impl)).IsRunning()) << what;
        EXPECT_FALSE(CCmdChannelTestHook::DispatchJob(CConnUdpTcpTestHook::Cmd(*impl)).IsRunning()) << what;
        // Closed once, by the sink; no connect attempt follows the closing.
        const std::string text = log.Read(peer.port);
        EXPECT_EQ(LogDir::Count(text, "Close()"), 1u) << what;
        EXPECT_EQ(LogDir::Count(text, "Start Tcp connect!"), !k.broadcast && k.events.size() == 4 ? 1u : 0u) << what;
        const size_t connects = connectsBefore + (k.events.size() == 4 ? 1 : 0);
        // The detector's accept of that connect may complete after Open has returned.
        EXPECT_TRUE(peer.sim->Core().WaitForImageConnections(connects, 2000)) << what;
        EXPECT_EQ(peer.sim->Core().ImageConnections(), connects) << what;

        // The object opens again (this time the sink lets it).
        ClosingSink plain(&raw, "");
        Attrs b;
        b.Num(ATTR_LOCAL_PORT, peer.port).Text(ATTR_REMOTE_IP, peer.ip);
        ASSERT_EQ(c->Open(b.List(), &plain), 0) << what;
        EXPECT_EQ(plain.Events(), (Events{"udp:1", "img:4"})) << what;
        EXPECT_TRUE(CSupervisorTestHook::JobRunning(CConnUdpTcpTestHook::Supervisor(*impl))) << what;
        c->Close();
    }
}

// Another thread destroys the object while a request waits for an
// acknowledgement that never comes: the wait ends with the closing, with the
// result of an unanswered request, and the destruction waits for the request
// to leave the object (under AddressSanitizer a member touched after the
// free would show).
TEST(Close, DestroyWhileARequestWaitsForItsAcknowledgement) {
    Peer peer([](SimConfig& c) { c.ackEnabled = false; });
    LogDir log("destroywait");
    RecordingSink sink;
    IFpdConnection* c = CreateFpdConnectionObj();
    Attrs a = peer.BaseAttrs(log);
    ASSERT_EQ(c->Open(a.List(), &sink), 0);
    const size_t before = peer.sim->Core().Count(HostPacketKind::Request);
    std::atomic<int32_t> result{-1};
    std::thread requester([&] {
        const unsigned char payload[12] = {'d', 'w', 1, 2, 3, 4, 5, 6, 7, 0x42, 9, 10};
        result = c->SendCmd(payload, 12, true);
    });
    // The last resend is out: the request gives up about 50 ms from now.
    EXPECT_TRUE(peer.sim->Core().WaitForRequests(before + 5, 3000));
    DestroyFpdConnectionObj(c);
    requester.join();
    EXPECT_EQ(result.load(), 12);
    EXPECT_EQ(peer.sim->Core().Count(HostPacketKind::Request), before + 5);
}
