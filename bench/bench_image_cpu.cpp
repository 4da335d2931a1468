// CPU used by the library's image threads (image I/O thread and image
// dispatch job) while a sender streams a steady 500 MB/s of 32 KiB units on
// loopback, beside the CPU of a raw TCP receiver that only recv()s the same
// paced stream, measured in the same run. The sink only parses headers, so
// the figure is the library's own work.
//
// CPU of the receiving side = process CPU - the sender thread's own CPU
// (the main thread only sleeps meanwhile).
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
    auto pair = [&](bool touch, const char* rawIp, const char* libIp, Load* raw, Load* lib) {
        {
            Sender sender(rawIp);
            RawReceiver receiver(rawIp, touch);
            sender.Accept();
            *raw = Measure(sender, stream, [&](uint64_t total) { receiver.Start(total); },
                           [&] { return receiver.Bytes(); });
        }
        Sender sender(libIp);
        BenchSink sink(touch);
        LibraryReceiver receiver(libIp, &sink);
        if (!receiver.Connect()) {
            std::fprintf(stderr, "library connect failed\n");
            std::exit(1);
        }
        sender.Accept();
        *lib = Measure(sender, stream, [](uint64_t) {}, [&] { return sink.Bytes(); });
        return sink.Bad() == 0;
    };
    Load raw, lib, rawTouch, libTouch;
    pair(false, "127.0.2.247", "127.0.2.248", &raw, &lib);
    const bool intact = pair(true, "127.0.2.245", "127.0.2.246", &rawTouch, &libTouch);
    std::printf("image receive CPU at a steady %.0f MB/s of 32 KiB units, %.0f s each:\n", kRate / 1e6, kSeconds);
    std::printf("library threads %.3f cores (%.0f MB/s delivered)   raw recv baseline %.3f cores (%.0f MB/s)   ratio %.2f\n",
                lib.cores, lib.mbps, raw.cores, raw.mbps, raw.cores > 0 ? lib.cores / raw.cores : 0.0);
    // CPU seconds per GB delivered, each byte read once by the sink.
    const double libPerGb = libTouch.cores / (libTouch.mbps / 1e3);
    const double rawPerGb = rawTouch.cores / (rawTouch.mbps / 1e3);
    const double ratio = rawPerGb > 0 ? libPerGb / rawPerGb : 0.0;
    std::printf("sink reading each byte once: library %.3f CPU s per GB (%.0f MB/s)   raw recv with the same work "
                "%.3f CPU s per GB (%.0f MB/s)   ratio %.2f (goal <= 1.1): %s%s\n",
                libPerGb, libTouch.mbps, rawPerGb, rawTouch.mbps, ratio, ratio <= 1.1 ? "met" : "NOT met",
                intact ? "" : "  (CHECKSUM ERRORS)");
    return 0;
}
