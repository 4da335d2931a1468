// End-to-end image throughput on loopback: a sender streams IRSP units of
// 8 KiB and of 32 KiB packets into a connection object whose sink verifies
// a checksum per packet; in the same run the same sender streams into a raw
// TCP receiver that only recv()s. Goal: the library at >= 0.8x the raw rate.
#include "ImageBench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace fpdbench;

constexpr uint64_t kBytesPerRun = 1ull << 30;  // 1 GiB
constexpr int kRuns = 7;

double MBps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0.0; }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds for the library to deliver kBytesPerRun to its sink.
double LibraryRun(const std::vector<unsigned char>& stream, uint64_t* bad) {
    Sender sender("127.0.2.250");
    BenchSink sink(true);
    LibraryReceiver receiver("127.0.2.250", &sink);
    if (!receiver.Connect()) {
        std::fprintf(stderr, "library connect failed\n");
        std::exit(1);
    }
    sender.Accept();
    const uint64_t total = kBytesPerRun - kBytesPerRun % (stream.size());
    const Clock::time_point t0 = Clock::now();
    std::thread feed([&] { sender.Stream(stream, total); });
    const bool done = WaitUntil([&] { return sink.Bytes() >= total; }, 120.0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    feed.join();
    *bad += sink.Bad();
    if (!done) std::fprintf(stderr, "library run incomplete: %llu of %llu bytes\n",
                            static_cast<unsigned long long>(sink.Bytes()), static_cast<unsigned long long>(total));
    return s;
}

double RawRun(const std::vector<unsigned char>& stream) {
    Sender sender("127.0.2.249");
    RawReceiver receiver("127.0.2.249");
    sender.Accept();
    const uint64_t total = kBytesPerRun - kBytesPerRun % (stream.size());
    receiver.Start(total);
    const Clock::time_point t0 = Clock::now();
    std::thread feed([&] { sender.Stream(stream, total); });
    WaitUntil([&] { return receiver.Bytes() >= total; }, 120.0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    feed.join();
    receiver.Join();
    return s;
}

}  // namespace

int main() {
    // Each raw run is paired with the library run right after it, so that a
    // change of the machine's load hits both; the medians are shown.
    std::printf("image throughput, loopback, %d paired runs of %.0f MiB each, medians shown\n", kRuns,
                kBytesPerRun / 1048576.0);
    for (uint32_t packet : {8192u, 32768u}) {
        // Sizes as the sink sees them: the packet, behind a 4-byte marker.
        const std::vector<unsigned char> stream = MakeStream(packet, 8u << 20);
        const uint64_t total = kBytesPerRun - kBytesPerRun % stream.size();
        std::vector<double> libRates, rawRates, ratios;
        uint64_t bad = 0;
        for (int r = 0; r < kRuns; ++r) {
            const double raw = MBps(total, RawRun(stream));
            const double lib = MBps(total, LibraryRun(stream, &bad));
            rawRates.push_back(raw);
            libRates.push_back(lib);
            ratios.push_back(raw > 0 ? lib / raw : 0.0);
        }
        std::printf("%2u KiB packets: library %8.1f MB/s   raw recv %8.1f MB/s   ratio %.2f (goal >= 0.80)%s\n",
                    packet / 1024, Median(libRates), Median(rawRates), Median(ratios),
                    bad ? "   CHECKSUM ERRORS" : "");
    }
    return 0;
}
