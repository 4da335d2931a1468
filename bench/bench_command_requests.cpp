// Detector requests without a response, pushed through the command
// reception, the UDP receive queue and the command dispatch into a counting
// sink: the highest sustained rate at which nothing is lost. Beside it, the
// same paced sender against a plain UDP receiver with the same socket buffer
// (what one socket and one thread take in on this machine).
//
// Goal: at least 100,000 requests/s without a drop (the queue of 500 entries
// drained every 2 ms caps the design near 250,000/s).
#include "CmdBench.h"
#include "connection/ConnUdpTcp.h"
#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace bip = boost::asio::ip;
namespace wire = fpd::wire;
using Clock = std::chrono::steady_clock;

const char kHostIp[] = "127.0.0.1";
const char kDetectorIp[] = "127.0.1.248";
constexpr uint16_t kCmdPort = 41904;
constexpr uint16_t kRawPort = 41906;
constexpr size_t kPayload = 32;
constexpr double kSeconds = 0.4;

class CountingSink : public IFpdConnectionSink {
public:
    bool CheckPacketFormat(const unsigned char*, int32_t length, bool* completed, int32_t* packetLength) override {
        *completed = true;
        *packetLength = length;
        return true;
    }
    void OnPacketReceived(const unsigned char*, int32_t, const void*) override { m_count.fetch_add(1); }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t, int32_t) override {}
    uint64_t Count() const { return m_count.load(); }

private:
    std::atomic<uint64_t> m_count{0};
};


// A plain receiver: one socket with the command socket's buffer size and
// one thread counting datagrams.
struct RawReceiver {
    boost::asio::io_context io;
    bip::udp::socket socket{io};
    std::atomic<uint64_t> count{0};
    std::thread thread;

    RawReceiver() {
        socket.open(bip::udp::v4());
        socket.bind(bip::udp::endpoint(bip::make_address(kHostIp), kRawPort));
        socket.set_option(boost::asio::socket_base::receive_buffer_size(102400));
        thread = std::thread([this] {
            uint8_t buf[1500];
            for (;;) {
                bip::udp::endpoint from;
                boost::system::error_code ec;
                const size_t n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (ec || n == 0) return;
                count.fetch_add(1);
            }
        });
    }
    ~RawReceiver() {
        boost::asio::io_context other;
        bip::udp::socket s(other, bip::udp::v4());
        s.send_to(boost::asio::buffer(&count, 0), socket.local_endpoint());
        thread.join();
    }
};

struct Outcome {
    uint64_t sent = 0;
    uint64_t lost = 0;          // everything not counted at the end
    uint64_t queueDropped = 0;  // of which the queue refused (library only)
};

// Sends kSeconds worth of requests at the rate, evenly paced, and counts
// what arrived once the counter has settled.
Outcome Run(bip::udp::socket& sender, const bip::udp::endpoint& target, double rate, uint32_t& seq,
            const std::function<uint64_t()>& counter, const std::function<uint64_t()>& queueDrops) {
    Outcome out;
    out.sent = static_cast<uint64_t>(rate * kSeconds);
    const uint64_t before = counter();
    const uint64_t dropsBefore = queueDrops();
    std::vector<uint8_t> request(wire::kCmdHeaderSize + kPayload);
    for (size_t i = 0; i < kPayload; ++i) request[wire::kCmdHeaderSize + i] = static_cast<uint8_t>(0x5A + i);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < out.sent; ++i) {
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(i) / rate));
        while (Clock::now() < due) {
        }
        wire::WriteRequestHeader(request.data(), false, ++seq, 0);
        boost::system::error_code ec;
        sender.send_to(boost::asio::buffer(request), target, 0, ec);
    }
    // Settled: no change for 50 ms (bounded by two seconds).
    uint64_t last = counter();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = counter();
        if (now == last) break;
        last = now;
    }
    const uint64_t got = last - before;
    out.lost = got >= out.sent ? 0 : out.sent - got;
    out.queueDropped = queueDrops() - dropsBefore;
    return out;
}

struct Ladder {
    double noLoss = 0;         // highest rate at which nothing was lost
    double noQueueDrop = 0;    // highest rate at which the queue refused nothing
};

// Climbs the ladder of rates, each tried kTries times.
Ladder Climb(bip::udp::socket& sender, const bip::udp::endpoint& target, uint32_t& seq,
             const std::function<uint64_t()>& counter, const std::function<uint64_t()>& queueDrops,
             const char* name) {
    const double ladder[] = {25e3, 50e3, 100e3, 150e3, 200e3, 250e3, 300e3, 400e3};
    constexpr int kTries = 3;
    Ladder result;
    bool lossFree = true;
    for (double rate : ladder) {
        uint64_t lost = 0, dropped = 0, sent = 0;
        for (int t = 0; t < kTries; ++t) {
            const Outcome o = Run(sender, target, rate, seq, counter, queueDrops);
            lost += o.lost;
            dropped += o.queueDropped;
            sent += o.sent;
        }
        std::printf("  %-8s %7.0f/s: sent %7llu, lost %6llu, of which refused by the queue %6llu\n", name, rate,
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(dropped));
        lossFree = lossFree && lost == 0;
        if (lossFree) result.noLoss = rate;
        if (dropped != 0) break;
        result.noQueueDrop = rate;
        if (lost * 10 > sent) break;  // the socket no longer keeps up: higher rates tell nothing new
    }
    return result;
}

}  // namespace

int main() {
    boost::asio::io_context io;
    bip::udp::socket sender(io);
    sender.open(bip::udp::v4());
    sender.bind(bip::udp::endpoint(bip::make_address(kDetectorIp), 0));
    sender.set_option(boost::asio::socket_base::send_buffer_size(1 << 20));
    uint32_t seq = 0;

    std::printf("detector requests (%zu-byte payload, no response) into a counting sink, %s -> %s,\n"
                "%.1f s per try, 3 tries per rate\n",
                kPayload, kDetectorIp, kHostIp, kSeconds);
    Ladder library;
    {
        CountingSink sink;
        BenchCommandChannel channel(kHostIp, kDetectorIp, kCmdPort, "bench_command_requests.log", &sink);
        std::atomic<uint64_t> queueFull{0};
        channel.conn->Logger()->SetLineHookForTest([&](LogLevel, const std::wstring& line) {
            if (line.find(L"udp recv buff is full") != std::wstring::npos) queueFull.fetch_add(1);
        });
        library = Climb(sender, bip::udp::endpoint(bip::make_address(kHostIp), kCmdPort), seq,
                        [&] { return sink.Count(); }, [&] { return queueFull.load(); }, "library");
        channel.conn->Logger()->SetLineHookForTest(nullptr);
    }
    Ladder raw;
    {
        RawReceiver receiver;
        raw = Climb(sender, bip::udp::endpoint(bip::make_address(kHostIp), kRawPort), seq,
                    [&] { return receiver.count.load(); }, [] { return uint64_t{0}; }, "raw");
    }
    std::printf("highest rate with no queue drop: library %.0f requests/s\n", library.noQueueDrop);
    std::printf("highest rate with no loss at all: library %.0f/s, raw UDP receiver (same socket buffer) %.0f/s, "
                "ratio %.2f\n",
                library.noLoss, raw.noLoss, raw.noLoss > 0 ? library.noLoss / raw.noLoss : 0.0);
    std::printf("goal: >= 100000 requests/s without queue drops: %s\n", library.noQueueDrop >= 100e3 ? "met" : "NOT met");
    return 0;
}
