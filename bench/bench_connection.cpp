// The connection against the simulated detector on loopback:
//  1. Open, call to return, beside its floor (5 + 5 + 60 ms of fixed pauses
//     plus two round trips, the round trip measured as a raw UDP ping-pong);
//  2. CPU used by an idle open connection over 10 s, beside the simulator alone;
//  3. time from the detector's last heartbeat to OnUdpchannelstateChanged(false),
//     beside the configured time-out.
#include "Attrs.h"
#include "CpuTime.h"
#include "DetectorSimulator.h"
#include "fpdconn/FpdConnection.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

using fpdbench::Num;
using fpdbench::Text;

// Turns the connection's state callback into something main can wait on: m guards hasBroken and
// broke, and cv wakes the waiter. Packets are accepted and dropped, since only the loss of the
// command channel is timed here.
struct Sink : IFpdConnectionSink {
    bool CheckPacketFormat(const unsigned char*, int32_t n, bool* done, int32_t* len) override {
        *done = true;
        *len = n;
        return true;
    }
    void OnPacketReceived(const unsigned char*, int32_t, const void*) override {}
    void Unused3() override {}
    // The time is taken before the flag is set, both under m, so a waiter that sees hasBroken also
    // reads the broke that belongs to it. Reports with ok true change nothing, so a repair does
    // not clear the flag; main resets it before each round.
    void OnUdpchannelstateChanged(bool ok, int32_t) override {
        std::lock_guard<std::mutex> l(m);
        if (!ok) {
            broke = Clock::now();
            hasBroken = true;
            cv.notify_all();
        }
    }
    void OnImagechannelstateChanged(int32_t, int32_t) override {}
    std::mutex m;
    std::condition_variable cv;
    bool hasBroken = false;
    Clock::time_point broke;
};

// Takes a copy, so the caller's order survives the sort. An even count yields the upper middle
// value: ten samples give index 5, the sixth smallest. v must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One thread plays both ends: each datagram waits in the peer socket's buffer until the next call
// reads it, so no thread switch is in the figure. Port 0 lets the system choose free ports.
double RawUdpRoundTripMs(const char* a, const char* b) {
    using boost::asio::ip::udp;
    boost::asio::io_context io;
    udp::socket s1(io, udp::endpoint(boost::asio::ip::make_address(a), 0));
    udp::socket s2(io, udp::endpoint(boost::asio::ip::make_address(b), 0));
    char buf[64] = {0};
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        s1.send_to(boost::asio::buffer(buf, 20), s2.local_endpoint());
        udp::endpoint from;
        s2.receive_from(boost::asio::buffer(buf), from);
        s2.send_to(boost::asio::buffer(buf, 20), from);
        s1.receive_from(boost::asio::buffer(buf), from);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return Median(t);
}

}  // namespace

int main(int argc, char** argv) {
    // Length in seconds of each of the three CPU windows below. They must be equally long, because
    // the simulator-only figure is subtracted from the other two.
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    fpd::sim::SimConfig cfg;
    cfg.ip = "127.0.9.1";
    cfg.heartBeatIntervalMs = 500;
    fpd::sim::CDetectorSimulator sim(cfg);
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    std::vector<FpdAttr> attrs = {Text(ATTR_LOCAL_IP, "127.0.0.1"), Num(ATTR_LOCAL_PORT, 46000),
                                  Text(ATTR_REMOTE_IP, "127.0.9.1"), Num(ATTR_LOG_PRIORITY, 3),
                                  Text(ATTR_LOG_DIR, "/tmp"), Num(ATTR_HEARTBEAT_TIMEOUT, 1000)};
    // The list only points into attrs, so attrs must stay alive and unresized for as long as Open
    // is called with it.
    FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
    Sink sink;
    IFpdConnection* c = CreateFpdConnectionObj();

    // 1. Open.
    std::vector<double> opens;
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        if (c->Open(&list, &sink) != 0) {
            std::fprintf(stderr, "Open failed\n");
            return 1;
        }
        // Sampled before Close, so tearing down is not part of the figure.
        opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        c->Close();
    }
    const double rtt = RawUdpRoundTripMs("127.0.0.1", "127.0.9.1");
    // With a round trip of 0.05 ms the floor is 70.1 ms, and a median Open of 75.1 ms counts as 5
    // ms excess.
    const double floorMs = 70.0 + 2 * rtt;
    const double openMs = Median(opens);
    std::printf("Open median            : %7.2f ms   floor %6.2f ms (70 ms pauses + 2 x %.3f ms rtt), "
                "excess %.2f ms (goal <= 10 ms), ratio %.3f\n",
                openMs, floorMs, rtt, openMs - floorMs, openMs / floorMs);

    // 2. Idle CPU: the simulator alone, then with an open, idle connection.
    double cpu0 = fpdbench::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double simOnly = fpdbench::ProcessCpuSeconds() - cpu0;
    // Taken while the simulator already runs, so its existing threads are left out of the
    // difference.
    const std::vector<long> before = fpdbench::ThreadIds();
    if (c->Open(&list, &sink) != 0) return 1;
    // The threads Open started are the connection's own.
    const std::vector<long> own = fpdbench::NewThreadIds(before, fpdbench::ThreadIds());
    cpu0 = fpdbench::ProcessCpuSeconds();
    const double own0 = fpdbench::ThreadsCpuSeconds(own);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double withConn = fpdbench::ProcessCpuSeconds() - cpu0;
    // Must be read before Close: a thread that has ended adds nothing to the sum.
    const double ownSeconds = fpdbench::ThreadsCpuSeconds(own) - own0;
    const double connPct = 100.0 * (withConn - simOnly) / idleSeconds;
    c->Close();
    // The floor of the design: two bare threads that wake every 2 ms, as the
    // two dispatch jobs do while nothing arrives.
    std::atomic<bool> stop{false};
    cpu0 = fpdbench::ProcessCpuSeconds();
    std::thread p1([&] { while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    std::thread p2([&] { while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    stop = true;
    p1.join();
    p2.join();
    // The simulator is still running beside the pollers, so its share is taken off. Noise can push
    // the result to zero or below, hence the guard on the ratio.
    const double pollers = fpdbench::ProcessCpuSeconds() - cpu0 - simOnly;
    // For example, 0.02 s of CPU over 10 s is 0.2 %, just within the goal.
    const double ownPct = 100.0 * ownSeconds / idleSeconds;
    std::printf("idle CPU over %2d s     : %7.3f %% of one core for the connection's %zu threads (goal <= 0.2 %%): "
                "%s; two bare 2 ms pollers: %.3f %%, ratio %.2f\n",
                idleSeconds, ownPct, own.size(), ownPct <= 0.2 ? "met" : "NOT met", 100.0 * pollers / idleSeconds,
                pollers > 0 ? ownPct / (100.0 * pollers / idleSeconds) : 0.0);
    std::printf("                         process beside the simulator alone: %.3f %% (process %.3f s, "
                "simulator-only baseline %.3f s; includes the simulator's work for the connection)\n",
                connPct, withConn, simOnly);
    if (c->Open(&list, &sink) != 0) return 1;

    // 3. Heartbeat loss to the break report, three times.
    std::vector<double> lags;
    for (int round = 0; round < 3; ++round) {
        {
            // Cleared before the heartbeats stop; a flag left from the previous round would end
            // the wait at once with an old time.
            std::lock_guard<std::mutex> l(sink.m);
            sink.hasBroken = false;
        }
        sim.SetHeartBeatsEnabled(false);
        const auto stopped = Clock::now();  // the last heartbeat went out at most one interval before
        std::unique_lock<std::mutex> l(sink.m);
        // The predicate also covers a report that came before the wait began, as well as spurious
        // wake-ups.
        if (!sink.cv.wait_for(l, std::chrono::seconds(5), [&] { return sink.hasBroken; })) return 1;
        lags.push_back(std::chrono::duration<double, std::milli>(sink.broke - stopped).count());
        // Released before the long sleep, or a state callback in that time would block on m.
        l.unlock();
        sim.SetHeartBeatsEnabled(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // repaired meanwhile
    }
    const double lag = Median(lags);
    std::printf("heartbeat loss->break  : %7.1f ms   time-out 1000 ms (+ up to %u ms since the last beat), "
                "excess %.1f ms (goal <= 600 ms), ratio %.3f\n",
                lag, cfg.heartBeatIntervalMs, lag - 1000.0, lag / 1000.0);
    c->Close();
    DestroyFpdConnectionObj(c);
    sim.Stop();
    return 0;
}
