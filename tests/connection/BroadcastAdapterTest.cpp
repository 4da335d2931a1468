// Broadcast mode on a host with two adapters, as root. The detector sits on
// an adapter of its own (a veth pair to the detector's namespace); a second
// adapter carries the default route (a veth pair whose far end stays down,
// so nothing sent there arrives anywhere). Broadcasts must leave through the
// adapter that holds the local address, with that address as source, while
// broadcasts to the host still arrive.
#include "ConnectionFixture.h"
#include "NetLab.h"

#include "common/CmdFixture.h"
#include "wire/Packets.h"

#include <net/if.h>

#include <memory>

using namespace fpdtest;

namespace {

constexpr int kHostPort = 44300;
constexpr uint16_t kDetectorPort = 44310;

}  // namespace

TEST(BroadcastMode, BroadcastsLeaveThroughTheAdapterOfTheLocalAddress) {
    if (!NetLab::Privileged()) GTEST_SKIP() << "needs root to create network namespaces";
    NetLab lab;
    const std::string& tag = lab.Tag();
    const std::string host = lab.Add("host");
    const std::string det = lab.Add("det");
    const std::string detectorLink = "vh" + tag;
    const bool made = !host.empty() && !det.empty() &&
                      NetLab::Ip("link add " + detectorLink + " netns " + host + " type veth peer name vd" + tag +
                                 " netns " + det) &&
                      NetLab::Ip("link add vx" + tag + " netns " + host + " type veth peer name vy" + tag + " netns " +
                                 host) &&
                      NetLab::Ip("-n " + host + " addr add 10.252.0.1/24 dev " + detectorLink) &&
                      NetLab::Ip("-n " + det + " addr add 10.252.0.2/24 dev vd" + tag) &&
                      NetLab::Ip("-n " + host + " addr add 10.253.0.1/24 dev vx" + tag) &&
                      NetLab::Ip("-n " + host + " link set " + detectorLink + " up") &&
                      NetLab::Ip("-n " + det + " link set vd" + tag + " up") &&
                      NetLab::Ip("-n " + host + " link set vx" + tag + " up") &&
                      NetLab::Ip("-n " + host + " route add default via 10.253.0.254 dev vx" + tag + " onlink");
    if (!made) GTEST_SKIP() << "network namespaces unavailable (ip netns / veth refused)";

    // The detector listens on the wildcard address (broadcasts reach it) and
    // sends from its own address.
    std::unique_ptr<UdpPeer> detector = NetLab::RunIn(det, [] {
        return std::unique_ptr<UdpPeer>(new UdpPeer("0.0.0.0", kDetectorPort));
    });
    std::unique_ptr<UdpPeer> detectorSender = NetLab::RunIn(det, [] {
        return std::unique_ptr<UdpPeer>(new UdpPeer("10.252.0.2", 0));
    });

    LogDir log("broadcastadapter");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    auto inHost = [&](auto fn) { return NetLab::RunIn(host, fn); };
    const int32_t opened = inHost([&] {
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "10.252.0.1").Num(ATTR_LOCAL_PORT, kHostPort).Text(ATTR_REMOTE_IP, "255.255.255.255")
            .Num(ATTR_REMOTE_PORT, kDetectorPort).Text(ATTR_LOG_DIR, log.Path());
        return c->Open(a.List(), &sink);
    });
    ASSERT_EQ(opened, 0);

    // The host's broadcasts: a broadcast command and a request of broadcast
    // mode, both to the detector's adapter, from the local address.
    const Bytes payload = MakePayload(8, 1);
    EXPECT_EQ(inHost([&] { return c->BroadcastCmd(payload.data(), 8); }), 8);
    EXPECT_EQ(inHost([&] { return c->SendCmd(payload.data(), 8, false); }), 8);
    for (int i = 0; i < 2; ++i) {
        auto d = detector->Receive(3000);
        ASSERT_TRUE(d.has_value()) << "broadcast " << i << " did not reach the detector's adapter";
        EXPECT_EQ(d->fromIp, "10.252.0.1");
        EXPECT_EQ(d->fromPort, kHostPort);
        EXPECT_EQ(d->bytes.size(), 32u);
    }

    // A broadcast to the host arrives; its response is broadcast back the
    // same way.
    ASSERT_TRUE(detectorSender->SendTo("255.255.255.255", kHostPort, MakeRequest(1, 0, true, payload)));
    auto response = detector->Receive(3000);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->bytes.size(), 24u);
    EXPECT_EQ(response->bytes[4], fpd::wire::kTypeResponse);
    EXPECT_EQ(response->fromIp, "10.252.0.1");
    EXPECT_TRUE(WaitUntil([&] { return sink.CmdPackets() == 1; }, 3000));

    // The adapter removed and made again has a new index: the send through
    // the old one fails, the address is found again and the broadcast leaves
    // through the new adapter.
    const bool remade = NetLab::Ip("-n " + host + " link del " + detectorLink) &&
                        NetLab::Ip("link add " + detectorLink + " netns " + host + " type veth peer name vd" + tag +
                                   " netns " + det) &&
                        NetLab::Ip("-n " + host + " addr add 10.252.0.1/24 dev " + detectorLink) &&
                        NetLab::Ip("-n " + det + " addr add 10.252.0.2/24 dev vd" + tag) &&
                        NetLab::Ip("-n " + host + " link set " + detectorLink + " up") &&
                        NetLab::Ip("-n " + det + " link set vd" + tag + " up");
    ASSERT_TRUE(remade);
    EXPECT_EQ(inHost([&] { return c->BroadcastCmd(payload.data(), 8); }), 8);
    auto again = detector->Receive(3000);
    ASSERT_TRUE(again.has_value()) << "the broadcast did not reach the remade adapter";
    EXPECT_EQ(again->fromIp, "10.252.0.1");

    // Its index given to another adapter (Windows reuses indexes) as the
    // detector's adapter comes back under a new one: the send that would
    // succeed through the old index goes through the adapter that holds the
    // local address now.
    const unsigned oldIndex = inHost([&] { return ::if_nametoindex(detectorLink.c_str()); });
    ASSERT_NE(oldIndex, 0u);
    const bool reused =
        NetLab::Ip("-n " + host + " link del " + detectorLink) &&
        NetLab::Ip("-n " + host + " link add vq" + tag + " index " + std::to_string(oldIndex) +
                   " type veth peer name vr" + tag) &&
        NetLab::Ip("-n " + host + " addr add 10.254.0.1/24 dev vq" + tag) &&
        NetLab::Ip("-n " + host + " link set vq" + tag + " up") && NetLab::Ip("-n " + host + " link set vr" + tag + " up") &&
        NetLab::Ip("link add " + detectorLink + " netns " + host + " type veth peer name vd" + tag + " netns " + det) &&
        NetLab::Ip("-n " + host + " addr add 10.252.0.1/24 dev " + detectorLink) &&
        NetLab::Ip("-n " + det + " addr add 10.252.0.2/24 dev vd" + tag) &&
        NetLab::Ip("-n " + host + " link set " + detectorLink + " up") &&
        NetLab::Ip("-n " + det + " link set vd" + tag + " up");
    ASSERT_TRUE(reused);
    EXPECT_EQ(inHost([&] { return c->BroadcastCmd(payload.data(), 8); }), 8);
    auto moved = detector->Receive(3000);
    ASSERT_TRUE(moved.has_value()) << "the broadcast left through the adapter that took over the old index";
    EXPECT_EQ(moved->fromIp, "10.252.0.1");

    // With the detector's adapter down the broadcast cannot leave: it fails
    // and says so, rather than going out of the default route's adapter.
    ASSERT_TRUE(NetLab::Ip("-n " + host + " link set " + detectorLink + " down"));
    EXPECT_EQ(inHost([&] { return c->BroadcastCmd(payload.data(), 8); }), 0);
    c->Close();  // its release notice fails the same way
    const std::string text = log.Read(kHostPort);
    EXPECT_EQ(LogDir::Count(text, "[warn]"), 2u) << text;
    EXPECT_EQ(LogDir::Count(text, "UdpSendTo failed! DestIP = 255.255.255.255, DestPort = " +
                                      std::to_string(kDetectorPort)),
              2u)
        << text;
}
