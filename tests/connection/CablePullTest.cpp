// A real cable pull, as root: host and detector in two network namespaces
// joined by a veth pair. Setting the detector's end down drops the host's
// carrier; the connection breaks on the link probe and heals with the link.
#include "ConnectionFixture.h"

#include "DetectorSimulator.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

using namespace fpdtest;

namespace {

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two namespaces of this test's own, removed again by the destructor.
class VethPair {
public:
    VethPair() : m_tag(std::to_string(::getpid() % 100000)) {
        m_host = "fpdh" + m_tag;
        m_det = "fpdd" + m_tag;
        m_ok = Sh("ip netns add " + m_host) == 0 && Sh("ip netns add " + m_det) == 0 &&
               Sh("ip link add vh" + m_tag + " netns " + m_host + " type veth peer name vd" + m_tag + " netns " + m_det) == 0 &&
               Sh("ip -n " + m_host + " addr add 10.251.0.1/24 dev vh" + m_tag) == 0 &&
               Sh("ip -n " + m_det + " addr add 10.251.0.2/24 dev vd" + m_tag) == 0 &&
               Sh("ip -n " + m_host + " link set lo up") == 0 && Sh("ip -n " + m_det + " link set lo up") == 0 &&
               Sh("ip -n " + m_host + " link set vh" + m_tag + " up") == 0 &&
               Sh("ip -n " + m_det + " link set vd" + m_tag + " up") == 0;
    }
    ~VethPair() {
        Sh("ip netns del " + m_host);
        Sh("ip netns del " + m_det);
    }
    bool Ok() const { return m_ok; }
    bool SetDetectorLink(bool up) {
        return Sh("ip -n " + m_det + " link set vd" + m_tag + (up ? " up" : " down")) == 0;
    }
    // Runs fn on a new thread inside the namespace; threads it creates stay there.
    template <class F>
    auto RunIn(bool host, F fn) -> decltype(fn()) {
        const std::string path = "/var/run/netns/" + (host ? m_host : m_det);
        return std::async(std::launch::async, [path, fn]() {
                   const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                   if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
                   ::close(fd);
                   return fn();
               }).get();
    }

private:
    std::string m_tag, m_host, m_det;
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
