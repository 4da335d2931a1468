// End-to-end image throughput on loopback: a sender streams IRSP units of
// 8 KiB and of 32 KiB packets into a connection object whose sink verifies
// a checksum per packet; in the same run the same sender streams into a raw
// TCP receiver that only recv()s. Goal: the library at >= 0.8x the raw rate.
//
// A second figure: the library while a caller thread loops SendImageSyncMsg
// towards the detector, which never reads (every send then waits out its
// 100 ms for room), beside the library without that caller, paired runs.
// Goal: reception unaffected (>= 0.8x), and no long gap between deliveries.
#include "ImageBench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace fpdbench;

constexpr uint64_t kBytesPerRun = 1ull << 30;  // 1 GiB
constexpr int kRuns = 7;

constexpr uint64_t kBytesPerSendingRun = 256ull << 20;  // 256 MiB
constexpr int kSendingRuns = 5;

double MBps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0.0; }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Verifies like BenchSink and records the longest pause between two
// deliveries (dispatch thread only).
class GapSink : public BenchSink {
public:
    GapSink() : BenchSink(true) {}
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void* sender) override {
        BenchSink::OnPacketReceived(data, packetLength, sender);
        const Clock::time_point now = Clock::now();
        if (m_started) {
            const double gap = std::chrono::duration<double>(now - m_last).count();
            if (gap > m_maxGap.load(std::memory_order_relaxed)) m_maxGap.store(gap, std::memory_order_relaxed);
        }
        m_started = true;
        m_last = now;
    }
    double MaxGapSeconds() const { return m_maxGap.load(std::memory_order_relaxed); }

private:
    bool m_started = false;
    Clock::time_point m_last;
    std::atomic<double> m_maxGap{0.0};
};

// Seconds for the library to deliver `bytes` to its sink; with
// `sendingCaller` a caller thread loops SendImageSyncMsg meanwhile.
double LibraryRun(const std::vector<unsigned char>& stream, uint64_t bytes, uint64_t* bad,
                  bool sendingCaller = false, double* maxGap = nullptr, uint64_t* sends = nullptr) {
    Sender sender("127.0.2.250");
    GapSink sink;
    LibraryReceiver receiver("127.0.2.250", &sink);
    if (!receiver.Connect()) {
        std::fprintf(stderr, "library connect failed\n");
        std::exit(1);
    }
    sender.Accept();
    std::atomic<bool> stopSending{false};
    std::atomic<uint64_t> sendCalls{0};
    std::thread caller;
    if (sendingCaller) {
        caller = std::thread([&] {
            const std::vector<unsigned char> msg(64 * 1024, 0x5A);
            while (!stopSending.load()) {
                receiver.Channel().SendImageSyncMsg(msg.data(), static_cast<int32_t>(msg.size()));
                sendCalls.fetch_add(1);
            }
        });
        // Until the host's send buffer and the peer's receive buffer are
        // full, a send returns at once; from then on each waits 100 ms.
        WaitUntil([&] { return sendCalls.load() > 0; }, 10.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const uint64_t total = bytes - bytes % (stream.size());
    const Clock::time_point t0 = Clock::now();
    std::thread feed([&] { sender.Stream(stream, total); });
    const bool done = WaitUntil([&] { return sink.Bytes() >= total; }, 120.0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    feed.join();
    stopSending = true;
    if (caller.joinable()) caller.join();
    *bad += sink.Bad();
    if (maxGap != nullptr) *maxGap = sink.MaxGapSeconds();
    if (sends != nullptr) *sends = sendCalls.load();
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
            const double lib = MBps(total, LibraryRun(stream, kBytesPerRun, &bad));
            rawRates.push_back(raw);
            libRates.push_back(lib);
            ratios.push_back(raw > 0 ? lib / raw : 0.0);
        }
        std::printf("%2u KiB packets: library %8.1f MB/s   raw recv %8.1f MB/s   ratio %.2f (goal >= 0.80)%s\n",
                    packet / 1024, Median(libRates), Median(rawRates), Median(ratios),
                    bad ? "   CHECKSUM ERRORS" : "");
    }

    {
        const uint32_t packet = 32768u;
        const std::vector<unsigned char> stream = MakeStream(packet, 8u << 20);
        const uint64_t total = kBytesPerSendingRun - kBytesPerSendingRun % stream.size();
        std::vector<double> plainRates, sendingRates, ratios, plainGaps, sendingGaps;
        uint64_t bad = 0, sends = 0;
        for (int r = 0; r < kSendingRuns; ++r) {
            double plainGap = 0, sendingGap = 0;
            uint64_t n = 0;
            const double plain = MBps(total, LibraryRun(stream, total, &bad, false, &plainGap));
            const double sending = MBps(total, LibraryRun(stream, total, &bad, true, &sendingGap, &n));
            plainRates.push_back(plain);
            sendingRates.push_back(sending);
            ratios.push_back(plain > 0 ? sending / plain : 0.0);
            plainGaps.push_back(plainGap * 1000.0);
            sendingGaps.push_back(sendingGap * 1000.0);
            sends += n;
        }
        std::printf("with a caller looping SendImageSyncMsg (peer not reading), %d paired runs of %.0f MiB, "
                    "32 KiB packets:\n",
                    kSendingRuns, kBytesPerSendingRun / 1048576.0);
        std::printf("  library while sending %8.1f MB/s (longest gap %.1f ms)   library alone %8.1f MB/s "
                    "(longest gap %.1f ms)   ratio %.2f (goal >= 0.80)   %llu sends%s\n",
                    Median(sendingRates), Median(sendingGaps), Median(plainRates), Median(plainGaps),
                    Median(ratios), static_cast<unsigned long long>(sends), bad ? "   CHECKSUM ERRORS" : "");
    }
    return 0;
}
