// A real cable pull, as root: host and detector in two network namespaces
// joined by a veth pair. Setting the detector's end down drops the host's
// carrier; the connection breaks on the link probe and heals with the link.
#include "ConnectionFixture.h"
#include "NetLab.h"

#include "DetectorSimulator.h"

using namespace fpdtest;

namespace {

// Host and detector namespaces joined by a veth pair.
class VethPair {
public:
    VethPair() {
        const std::string& tag = m_lab.Tag();
        m_host = m_lab.Add("host");
        m_det = m_lab.Add("det");
        m_detLink = "vd" + tag;
        m_ok = !m_host.empty() && !m_det.empty() &&
               NetLab::Ip("link add vh" + tag + " netns " + m_host + " type veth peer name " + m_detLink + " netns " +
                          m_det) &&
               NetLab::Ip("-n " + m_host + " addr add 10.251.0.1/24 dev vh" + tag) &&
               NetLab::Ip("-n " + m_det + " addr add 10.251.0.2/24 dev " + m_detLink) &&
               NetLab::Ip("-n " + m_host + " link set vh" + tag + " up") &&
               NetLab::Ip("-n " + m_det + " link set " + m_detLink + " up");
    }
    bool Ok() const { return m_ok; }
    bool SetDetectorLink(bool up) { return NetLab::Ip("-n " + m_det + " link set " + m_detLink + (up ? " up" : " down")); }
    // Runs fn on a new thread inside the namespace; threads it creates stay there.
    template <class F>
    auto RunIn(bool host, F fn) -> decltype(fn()) {
        return NetLab::RunIn(host ? m_host : m_det, fn);
    }

private:
    NetLab m_lab;
    std::string m_host, m_det, m_detLink;
    bool m_ok = false;
};

}  // namespace

TEST(CablePull, PhysicalBreakAndRepairAcrossNamespaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    VethPair net;
    if (!net.Ok()) GTEST_SKIP() << "network namespaces unavailable (ip netns / veth refused)";

    // The detector lives in its namespace: its sockets and threads are made there.
    std::unique_ptr<fpd::sim::CDetectorSimulator> sim = net.RunIn(false, [] {
        fpd::sim::SimConfig cfg;
        cfg.ip = "10.251.0.2";
        cfg.heartBeatIntervalMs = 100;
        std::unique_ptr<fpd::sim::CDetectorSimulator> s(new fpd::sim::CDetectorSimulator(cfg));
        std::string error;
        return s->Start(&error) ? std::move(s) : nullptr;
    });
    ASSERT_NE(sim, nullptr);

    LogDir log("cablepull");
    RecordingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    const int port = 44200;
    const int32_t rc = net.RunIn(true, [&] {
        Attrs a;
        a.Text(ATTR_LOCAL_IP, "10.251.0.1").Num(ATTR_LOCAL_PORT, port).Text(ATTR_REMOTE_IP, "10.251.0.2")
            .Text(ATTR_LOG_DIR, log.Path());
        return c->Open(a.List(), &sink);  // every thread of the connection starts in the host namespace
    });
    ASSERT_EQ(rc, 0);
    sink.Clear();

    ASSERT_TRUE(net.SetDetectorLink(false));
    ASSERT_TRUE(sink.WaitForEvent("udp:0", 1, 5000));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"img:2", "udp:0"}));
    ASSERT_TRUE(net.SetDetectorLink(true));
    ASSERT_TRUE(sink.WaitForEvent("img:4", 1, 8000));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"img:2", "udp:0", "udp:1", "img:4"}));
    c->Close();
    sim->Stop();
    EXPECT_NE(log.Read(port).find("Physical connection break!"), std::string::npos);
}
