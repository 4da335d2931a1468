// CPU used by the library's image threads (image I/O thread and image
// dispatch job) while a sender streams a steady 500 MB/s of 32 KiB units on
// loopback, beside the CPU of a raw TCP receiver that only recv()s the same
// paced stream, measured in the same run. The sink only parses headers, so
// the figure is the library's own work.
//
// CPU of the receiving side = process CPU - the sender thread's own CPU
// (the main thread only sleeps meanwhile).
//
// With a sink that reads every byte once, CPU per GB: the library at log
// priority 0 (the default) beside priority 4 (goal <= 1.05), beside a raw
// receiver doing the same work (goal <= 1.1), and beside the "ring pair"
// (goal <= 1.0): one thread recv()s into a ring as large as the library's,
// another consumes it in place, parked only while it is empty; what the
// library's design can reach. Last, the library and the pair with their
// rings on huge pages (MADV_HUGEPAGE), for what that would change.
#include "CpuTime.h"
#include "ImageBench.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace fpdbench;

constexpr double kRate = 500e6;     // bytes per second
constexpr double kSeconds = 3.0;

struct Load {
    double cores;   // receiving side's CPU seconds per wall second
    double mbps;    // rate actually delivered
};

template <class Receive, class Received>
Load Measure(Sender& sender, const std::vector<unsigned char>& stream, Receive&& start, Received&& received) {
    const uint64_t unit = 32768 + 4;
    const uint64_t total = static_cast<uint64_t>(kRate * kSeconds) / unit * unit;  // whole units only
    start(total);
    double senderCpu = 0.0;
    const double cpu0 = fpdbench::ProcessCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::thread feed([&] {
        const double c0 = fpdbench::ThreadCpuSeconds();
        sender.Stream(stream, total, kRate);
        senderCpu = fpdbench::ThreadCpuSeconds() - c0;
    });
    feed.join();
    WaitUntil([&] { return received() >= total; }, 30.0);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = fpdbench::ProcessCpuSeconds() - cpu0 - senderCpu;
    return Load{cpu / wall, received() / wall / 1e6};
}

}  // namespace

int main() {
    const std::vector<unsigned char> stream = MakeStream(32768, 8u << 20);
    // touch: the sink reads every byte once (and the raw receiver the same
    // bytes of its reads); otherwise the sink only parses headers.
    auto raw = [&](bool touch, const char* ip) {
        Sender sender(ip);
        RawReceiver receiver(ip, touch);
        sender.Accept();
        return Measure(sender, stream, [&](uint64_t total) { receiver.Start(total); },
                       [&] { return receiver.Bytes(); });
    };
    bool intact = true;
    auto library = [&](bool touch, const char* ip, int priority, bool hugePages, bool* huge) {
        Sender sender(ip);
        BenchSink sink(touch);
        LibraryReceiver receiver(ip, &sink, priority, hugePages);
        if (huge != nullptr) *huge = receiver.HugePages();
        if (!receiver.Connect()) {
            std::fprintf(stderr, "library connect failed\n");
            std::exit(1);
        }
        sender.Accept();
        const Load load = Measure(sender, stream, [](uint64_t) {}, [&] { return sink.Bytes(); });
        intact = intact && sink.Bad() == 0;
        return load;
    };
    auto ringPair = [&](const char* ip, bool hugePages, bool* huge) {
        Sender sender(ip);
        RingPairReceiver receiver(ip, hugePages);
        *huge = receiver.HugePages();
        sender.Accept();
        return Measure(sender, stream, [&](uint64_t total) { receiver.Start(total); },
                       [&] { return receiver.Bytes(); });
    };
    auto perGb = [](const Load& l) { return l.mbps > 0 ? l.cores / (l.mbps / 1e3) : 0.0; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    const Load rawHeaders = raw(false, "127.0.2.247");
    const Load libHeaders = library(false, "127.0.2.248", 1, false, nullptr);
    const Load rawTouch = raw(true, "127.0.2.245");
    const Load lib4 = library(true, "127.0.2.246", 4, false, nullptr);
    const Load lib0 = library(true, "127.0.2.244", 0, false, nullptr);
    bool pairHuge = false, libHuge = false;
    const Load pair = ringPair("127.0.2.243", false, &pairHuge);
    const Load libHugeLoad = library(true, "127.0.2.242", 0, true, &libHuge);
    const Load pairHugeLoad = ringPair("127.0.2.241", true, &pairHuge);

    std::printf("image receive CPU at a steady %.0f MB/s of 32 KiB units, %.0f s each:\n", kRate / 1e6, kSeconds);
    std::printf("library threads %.3f cores (%.0f MB/s delivered)   raw recv baseline %.3f cores (%.0f MB/s)   ratio %.2f\n",
                libHeaders.cores, libHeaders.mbps, rawHeaders.cores, rawHeaders.mbps,
                ratio(libHeaders.cores, rawHeaders.cores));
    // CPU seconds per GB delivered, each byte read once by the sink.
    const double p0 = perGb(lib0), p4 = perGb(lib4), r = perGb(rawTouch), rp = perGb(pair);
    std::printf("sink reading each byte once: library %.3f CPU s per GB (%.0f MB/s)   raw recv with the same work "
                "%.3f CPU s per GB (%.0f MB/s)   ratio %.2f (goal <= 1.1): %s%s\n",
                p0, lib0.mbps, r, rawTouch.mbps, ratio(p0, r), ratio(p0, r) <= 1.1 ? "met" : "NOT met",
                intact ? "" : "  (CHECKSUM ERRORS)");
    std::printf("log priority 0 vs 4: %.3f vs %.3f CPU s per GB, ratio %.2f (goal <= 1.05): %s\n", p0, p4,
                ratio(p0, p4), ratio(p0, p4) <= 1.05 ? "met" : "NOT met");
    std::printf("against the ring pair (47 MiB ring, recv thread + in-place consumer): library %.3f, pair %.3f CPU s "
                "per GB, ratio %.2f (goal <= 1.0): %s; the pair against the raw receiver %.2f\n",
                p0, rp, ratio(p0, rp), ratio(p0, rp) <= 1.0 ? "met" : "NOT met", ratio(rp, r));
    std::printf("rings on huge pages (MADV_HUGEPAGE%s): library %.3f CPU s per GB (%.2f of its figure without), "
                "pair %.3f (%.2f of its figure without); library vs pair %.2f\n",
                libHuge && pairHuge ? "" : ", REFUSED", perGb(libHugeLoad), ratio(perGb(libHugeLoad), p0),
                perGb(pairHugeLoad), ratio(perGb(pairHugeLoad), rp), ratio(perGb(libHugeLoad), perGb(pairHugeLoad)));
    return 0;
}
