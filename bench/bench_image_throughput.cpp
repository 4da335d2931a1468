// End-to-end image throughput on loopback: a sender streams IRSP units of
// 8 KiB and of 32 KiB packets into a connection object whose sink verifies
// a checksum per packet; in the same run the same sender streams into a raw
// TCP receiver that only recv()s. Goal: the library at >= 0.8x the raw rate.
#include "ImageBench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace fpdbench;

constexpr uint64_t kBytesPerRun = 2ull << 30;  // 2 GiB
constexpr int kRuns = 5;

double MBps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0.0; }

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
    std::printf("image throughput, loopback, %d runs of %.0f MiB each, best run shown\n", kRuns,
                kBytesPerRun / 1048576.0);
    for (uint32_t packet : {8192u, 32768u}) {
        // Sizes as the sink sees them: the packet, behind a 4-byte marker.
        const std::vector<unsigned char> stream = MakeStream(packet, 8u << 20);
        const uint64_t total = kBytesPerRun - kBytesPerRun % stream.size();
        double bestLib = 1e9, bestRaw = 1e9;
        uint64_t bad = 0;
        for (int r = 0; r < kRuns; ++r) {  // interleaved, so drift hits both alike
            bestRaw = std::min(bestRaw, RawRun(stream));
            bestLib = std::min(bestLib, LibraryRun(stream, &bad));
        }
        const double lib = MBps(total, bestLib);
        const double raw = MBps(total, bestRaw);
        std::printf("%2u KiB packets: library %8.1f MB/s   raw recv %8.1f MB/s   ratio %.2f (goal >= 0.80)%s\n",
                    packet / 1024, lib, raw, raw > 0 ? lib / raw : 0.0,
                    bad ? "   CHECKSUM ERRORS" : "");
    }
    return 0;
}
