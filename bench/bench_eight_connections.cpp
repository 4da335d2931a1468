// Eight connection objects in one process:
//  1. each image channel streams 256 MiB from its own detector-side sender
//     at once; the aggregate rate beside eight raw TCP receivers streaming
//     the same way in the same run (goal >= 0.8x);
//  2. eight connections opened against eight simulated detectors and left
//     idle for 10 s: CPU of the process beside the simulators alone
//     (goal <= 1 % of a core in total).
#include "Attrs.h"
#include "CpuTime.h"
#include "ImageBench.h"

#if defined(FPD_HAVE_SIM)
#include "DetectorSimulator.h"
#endif

#include "fpdconn/FpdConnection.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace fpdbench;

constexpr int kConnections = 8;
// A ceiling for each channel: main rounds it down to whole repetitions of the prepared stream, so
// the bytes sent can be slightly fewer than 268435456.
constexpr uint64_t kBytesEach = 256ull << 20;

// The bases 10, 20 and 30 in main give the raw run, the library run and the simulators separate
// addresses: with eight connections the last octets are 10 to 17, 20 to 27 and 30 to 37. base + i
// has to stay within 255.
std::string DetectorIp(int base, int i) { return "127.0.3." + std::to_string(base + i); }

// Seconds until every receiver has its total; start() begins receiving.
template <class Received>
double StreamAll(std::vector<std::unique_ptr<Sender>>& senders, const std::vector<unsigned char>& stream,
                 uint64_t total, Received&& received) {
    // The clock starts before the feeding threads exist, so starting them counts in both the raw
    // and the library time.
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> feeds;
    // Each thread gets its own copy of the sender pointer, while stream and total are captured by
    // reference; the joins below keep both alive long enough.
    for (auto& s : senders) feeds.emplace_back([&, sender = s.get()] { sender->Stream(stream, total); });
    // received() is a sum over all channels, so the slowest one decides the end. Up to 2^31 bytes
    // are expected, which needs the 64-bit type of total.
    WaitUntil([&] { return received() >= total * kConnections; }, 180.0);
    // Read before the joins, so that waiting for the sender threads to finish is not timed.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& f : feeds) f.join();
    return seconds;
}

// One stateless instance serves all eight connections, so their callbacks share nothing that would
// need a lock. Whatever bytes are offered count as one complete packet of that length.
struct IdleSink : IFpdConnectionSink {
    bool CheckPacketFormat(const unsigned char*, int32_t n, bool* done, int32_t* len) override {
        *done = true;
        *len = n;
        return true;
    }
    void OnPacketReceived(const unsigned char*, int32_t, const void*) override {}
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t, int32_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::vector<unsigned char> stream = MakeStream(32768, 8u << 20);
    const uint64_t total = kBytesEach - kBytesEach % stream.size();

    double rawSeconds = 0, libSeconds = 0;
    {
        // The enclosing block destroys the raw senders and receivers before the library run
        // begins, so the two loads never overlap.
        std::vector<std::unique_ptr<Sender>> senders;
        std::vector<std::unique_ptr<RawReceiver>> receivers;
        for (int i = 0; i < kConnections; ++i) {
            senders.emplace_back(new Sender(DetectorIp(10, i)));
            receivers.emplace_back(new RawReceiver(DetectorIp(10, i), true));  // the same sink work
            senders.back()->Accept();
            // Each receiver is started with its byte count before StreamAll starts the clock and
            // the senders.
            receivers.back()->Start(total);
        }
        rawSeconds = StreamAll(senders, stream, total, [&] {
            uint64_t sum = 0;
            for (auto& r : receivers) sum += r->Bytes();
            return sum;
        });
    }
    // Lives outside the block because the sinks holding the counts are gone by the time the result
    // is printed.
    uint64_t bad = 0;
    {
        std::vector<std::unique_ptr<Sender>> senders;
        // Declared before the receivers, which hold plain pointers to these sinks: destruction
        // runs in reverse, so each receiver goes before its sink.
        std::vector<std::unique_ptr<BenchSink>> sinks;
        std::vector<std::unique_ptr<LibraryReceiver>> receivers;
        for (int i = 0; i < kConnections; ++i) {
            senders.emplace_back(new Sender(DetectorIp(20, i)));
            sinks.emplace_back(new BenchSink(true));
            receivers.emplace_back(new LibraryReceiver(DetectorIp(20, i), sinks.back().get()));
            if (!receivers.back()->Connect()) {
                std::fprintf(stderr, "library connect %d failed\n", i);
                return 1;
            }
            senders.back()->Accept();
        }
        libSeconds = StreamAll(senders, stream, total, [&] {
            uint64_t sum = 0;
            for (auto& s : sinks) sum += s->Bytes();
            return sum;
        });
        for (auto& s : sinks) bad += s->Bad();
    }
    const double all = static_cast<double>(total) * kConnections / 1e6;
    const double rawRate = all / rawSeconds, libRate = all / libSeconds;
    // Both runs move the same bytes, so this equals rawSeconds / libSeconds: 1.0 s raw against
    // 1.25 s for the library gives 0.80.
    const double ratio = libRate / rawRate;
    std::printf("%d connections streaming %.0f MiB each, 32 KiB packets, sink reading each byte once:\n",
                kConnections, kBytesEach / 1048576.0);
    std::printf("  library aggregate %8.1f MB/s   %d raw recv %8.1f MB/s   ratio %.2f (goal >= 0.8): %s%s\n",
                libRate, kConnections, rawRate, ratio, ratio >= 0.8 ? "met" : "NOT met",
                bad ? "   CHECKSUM ERRORS" : "");

#if defined(FPD_HAVE_SIM)
    std::vector<std::unique_ptr<fpd::sim::CDetectorSimulator>> sims;
    for (int i = 0; i < kConnections; ++i) {
        fpd::sim::SimConfig cfg;
        cfg.ip = DetectorIp(30, i);
        cfg.heartBeatIntervalMs = 500;
        sims.emplace_back(new fpd::sim::CDetectorSimulator(cfg));
        std::string error;
        if (!sims.back()->Start(&error)) {
            std::fprintf(stderr, "simulator %d: %s\n", i, error.c_str());
            return 1;
        }
    }
    double cpu0 = fpdbench::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double simOnly = fpdbench::ProcessCpuSeconds() - cpu0;
    IdleSink sink;
    std::vector<IFpdConnection*> conns;
    // Taken after the simulators have started and before the first Open, so that threads already
    // running are left out of the connections' share.
    const std::vector<long> before = fpdbench::ThreadIds();
    for (int i = 0; i < kConnections; ++i) {
        const std::string ip = DetectorIp(30, i);
        std::vector<FpdAttr> attrs = {Text(ATTR_LOCAL_IP, "127.0.0.1"), Num(ATTR_LOCAL_PORT, 46100 + 2 * i),
                                      Text(ATTR_REMOTE_IP, ip.c_str()), Num(ATTR_LOG_PRIORITY, 3),
                                      Text(ATTR_LOG_DIR, "/tmp"), Num(ATTR_HEARTBEAT_TIMEOUT, 3000)};
        // The list only points into attrs, which must therefore outlive the Open call.
        FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
        IFpdConnection* c = CreateFpdConnectionObj();
        if (c->Open(&list, &sink) != 0) {
            std::fprintf(stderr, "Open %d failed\n", i);
            return 1;
        }
        conns.push_back(c);
    }
    // The threads the Opens started are the connections' own.
    const std::vector<long> own = fpdbench::NewThreadIds(before, fpdbench::ThreadIds());
    cpu0 = fpdbench::ProcessCpuSeconds();
    const double own0 = fpdbench::ThreadsCpuSeconds(own);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double withConns = fpdbench::ProcessCpuSeconds() - cpu0;
    // Read before the Close calls, while the threads looked up by id still run. For example, 0.05
    // CPU seconds over 10 s is 0.5 % of a core.
    const double ownPct = 100.0 * (fpdbench::ThreadsCpuSeconds(own) - own0) / idleSeconds;
    for (IFpdConnection* c : conns) {
        c->Close();
        DestroyFpdConnectionObj(c);
    }
    const double pct = 100.0 * (withConns - simOnly) / idleSeconds;
    std::printf("%d idle open connections over %d s: %.3f %% of one core in total for their %zu threads "
                "(goal <= 1 %%): %s; process beside the simulators alone %.3f %% (process %.3f s, simulators "
                "alone %.3f s, ratio %.2f; includes the simulators' work for the connections)\n",
                kConnections, idleSeconds, ownPct, own.size(), ownPct <= 1.0 ? "met" : "NOT met", pct, withConns,
                simOnly, simOnly > 0 ? withConns / simOnly : 0.0);
#endif
    // Missing a goal only changes the printed text; the exit code is 1 only when a connect, a
    // simulator start or an Open fails.
    return 0;
}
