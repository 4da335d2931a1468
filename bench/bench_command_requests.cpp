// Detector requests without a response, pushed through the command
// reception, the UDP receive queue and the command dispatch into a counting
// sink, at 25,000 to 200,000 requests/s, at log priority 0 (the default:
// every request traced twice) and 4. Beside it, the same paced sender
// against a plain UDP receiver with the same socket buffer (what one socket
// and one thread take in on this machine).
//
// Goals: at priority 0 the highest rate without loss at least the raw
// receiver's, and at 200,000/s at least 0.95 times what it delivers; the
// command I/O thread's CPU per request at priority 0 at most 1.2 times
// that at priority 4.
#include "CmdBench.h"
#include "CpuTime.h"
#include "connection/ConnUdpTcp.h"
#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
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
    uint64_t delivered = 0;
    uint64_t lost = 0;      // everything not counted at the end
    uint64_t overflow = 0;  // of which the socket's buffer dropped (the rest: the receive queue)
};

// The UDP receive-buffer drops of this network namespace so far
// (RcvbufErrors in /proc/net/snmp); 0 where it cannot be read.
uint64_t SocketBufferDrops() {
    std::FILE* f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) return 0;
    char names[1024], values[1024];
    uint64_t drops = 0;
    while (std::fgets(names, sizeof names, f) != nullptr && std::fgets(values, sizeof values, f) != nullptr) {
        if (std::strncmp(names, "Udp:", 4) != 0) continue;
        // Field i of the names line is field i of the values line.
        std::vector<std::string> n, v;
        for (char* t = std::strtok(names, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) n.push_back(t);
        for (char* t = std::strtok(values, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) v.push_back(t);
        for (size_t i = 0; i < n.size() && i < v.size(); ++i) {
            if (n[i] == "RcvbufErrors") drops = std::strtoull(v[i].c_str(), nullptr, 10);
        }
        break;
    }
    std::fclose(f);
    return drops;
}

// Sends kSeconds worth of requests at the rate, evenly paced, and counts
// what arrived once the counter has settled.
Outcome Run(bip::udp::socket& sender, const bip::udp::endpoint& target, double rate, uint32_t& seq,
            const std::function<uint64_t()>& counter) {
    Outcome out;
    out.sent = static_cast<uint64_t>(rate * kSeconds);
    const uint64_t before = counter();
    const uint64_t dropsBefore = SocketBufferDrops();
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
    out.delivered = last - before;
    out.lost = out.delivered >= out.sent ? 0 : out.sent - out.delivered;
    out.overflow = SocketBufferDrops() - dropsBefore;
    return out;
}

const double kRates[] = {25e3, 50e3, 100e3, 200e3};
constexpr int kRateCount = 4;
constexpr int kTries = 3;

struct Ladder {
    double noLoss = 0;  // highest rate below which nothing was lost
    Outcome at[kRateCount];
    double ioCpuSeconds = 0;  // the command I/O thread's, over the whole ladder
    uint64_t delivered = 0;
};

// Climbs the ladder of rates, each tried kTries times; ioCpu (when given)
// tells the command I/O thread's CPU seconds so far.
Ladder Climb(bip::udp::socket& sender, const bip::udp::endpoint& target, uint32_t& seq,
             const std::function<uint64_t()>& counter, const std::function<double()>& ioCpu, const char* name) {
    Ladder result;
    bool lossFree = true;
    for (int r = 0; r < kRateCount; ++r) {
        Outcome sum;
        const double cpu0 = ioCpu ? ioCpu() : 0.0;
        for (int t = 0; t < kTries; ++t) {
            const Outcome o = Run(sender, target, kRates[r], seq, counter);
            sum.sent += o.sent;
            sum.delivered += o.delivered;
            sum.lost += o.lost;
            sum.overflow += o.overflow;
        }
        const double cpu = ioCpu ? ioCpu() - cpu0 : 0.0;
        result.ioCpuSeconds += cpu;
        result.delivered += sum.delivered;
        result.at[r] = sum;
        char cpuText[48] = "";
        if (ioCpu && sum.delivered > 0) {
            std::snprintf(cpuText, sizeof cpuText, ", I/O thread %.2f us per request",
                          1e6 * cpu / static_cast<double>(sum.delivered));
        }
        std::printf("  %-11s %7.0f/s: sent %7llu, delivered %7llu, lost %6llu (socket buffer %llu)%s\n", name,
                    kRates[r], static_cast<unsigned long long>(sum.sent),
                    static_cast<unsigned long long>(sum.delivered), static_cast<unsigned long long>(sum.lost),
                    static_cast<unsigned long long>(sum.overflow), cpuText);
        lossFree = lossFree && sum.lost == 0;
        if (lossFree) result.noLoss = kRates[r];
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
                "%.1f s per try, %d tries per rate\n",
                kPayload, kDetectorIp, kHostIp, kSeconds, kTries);
    Ladder library[2];  // log priority 4, then 0
    const int priorities[2] = {4, 0};
    for (int i = 0; i < 2; ++i) {
        CountingSink sink;
        BenchCommandChannel channel(kHostIp, kDetectorIp, kCmdPort, "bench_command_requests.log", &sink);
        channel.conn->Logger()->SetPriority(priorities[i]);
        char name[32];
        std::snprintf(name, sizeof name, "priority %d", priorities[i]);
        library[i] = Climb(sender, bip::udp::endpoint(bip::make_address(kHostIp), kCmdPort), seq,
                           [&] { return sink.Count(); },
                           [&] { return fpdbench::ThreadsCpuSeconds(channel.ioThread); }, name);
    }
    Ladder raw;
    {
        RawReceiver receiver;
        raw = Climb(sender, bip::udp::endpoint(bip::make_address(kHostIp), kRawPort), seq,
                    [&] { return receiver.count.load(); }, nullptr, "raw");
    }
    const Ladder& p0 = library[1];
    const Ladder& p4 = library[0];
    const Outcome& top0 = p0.at[kRateCount - 1];
    const Outcome& topRaw = raw.at[kRateCount - 1];
    const double topRatio = topRaw.delivered > 0 ? static_cast<double>(top0.delivered) / topRaw.delivered : 0.0;
    std::printf("highest rate with no loss: priority 0 %.0f/s, priority 4 %.0f/s, raw UDP receiver (same socket "
                "buffer) %.0f/s; priority 0 vs raw %.2f (goal >= 1.0): %s\n",
                p0.noLoss, p4.noLoss, raw.noLoss, raw.noLoss > 0 ? p0.noLoss / raw.noLoss : 0.0,
                p0.noLoss >= raw.noLoss ? "met" : "NOT met");
    std::printf("at %.0f/s: priority 0 delivered %llu, raw %llu, ratio %.3f (goal >= 0.95): %s\n",
                kRates[kRateCount - 1], static_cast<unsigned long long>(top0.delivered),
                static_cast<unsigned long long>(topRaw.delivered), topRatio, topRatio >= 0.95 ? "met" : "NOT met");
    const double us0 = p0.delivered > 0 ? 1e6 * p0.ioCpuSeconds / static_cast<double>(p0.delivered) : 0.0;
    const double us4 = p4.delivered > 0 ? 1e6 * p4.ioCpuSeconds / static_cast<double>(p4.delivered) : 0.0;
    std::printf("command I/O thread CPU per request over the ladder: priority 0 %.2f us, priority 4 %.2f us, "
                "ratio %.2f (goal <= 1.2): %s\n",
                us0, us4, us4 > 0 ? us0 / us4 : 0.0, us4 > 0 && us0 / us4 <= 1.2 ? "met" : "NOT met");
    return 0;
}
