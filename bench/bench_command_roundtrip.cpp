// Command round trip: SendCmd with a response against a peer that
// acknowledges at once, beside a raw UDP ping-pong of the same sizes between
// the same two addresses (host 127.0.0.1, detector 127.0.1.249).
//
// At log priority 0, the default (every trace line written). Goal: SendCmd's
// median at most the raw ping-pong's, its p99 at most 1.1 times the raw
// p99. Beside both, the same exchange with the answer taken by a receiver
// thread of its own, as SendCmd's is by the command I/O thread: the part of
// the gap to the raw ping-pong that the two threads cost. Then SendCmd at log priority 0 beside priority 4 (goal <= 1.1x), and
// the CPU a SendCmd towards a detector that never answers costs (goal <= 5
// ms).
#include "CmdBench.h"
#include "CpuTime.h"
#include "connection/ConnUdpTcp.h"
#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace bip = boost::asio::ip;
namespace wire = fpd::wire;
using Clock = std::chrono::steady_clock;

const char kHostIp[] = "127.0.0.1";
const char kDetectorIp[] = "127.0.1.249";
constexpr uint16_t kCmdPort = 41900;      // host and detector command ports
constexpr uint16_t kRawHostPort = 41902;  // raw ping-pong, host side
constexpr uint16_t kRawPeerPort = 41903;  // raw ping-pong, detector side
constexpr uint16_t kPairHostPort = 41908;  // thread pair, host side
constexpr uint16_t kPairPeerPort = 41909;  // thread pair, detector side

// The detector side of both measurements: answers every datagram with 24
// bytes at once. For a request that asks for it, the 24 bytes are the
// response acknowledging it; an empty datagram ends the peer.
class Responder {
public:
    explicit Responder(uint16_t port) : m_socket(m_io) {
        m_socket.open(bip::udp::v4());
        m_socket.bind(bip::udp::endpoint(bip::make_address(kDetectorIp), port));
        m_thread = std::thread([this] { Run(); });
    }
    ~Responder() {
        boost::asio::io_context io;
        bip::udp::socket s(io, bip::udp::v4());
        s.send_to(boost::asio::buffer(m_buf, 0), m_socket.local_endpoint());
        m_thread.join();
    }

private:
    void Run() {
        for (;;) {
            bip::udp::endpoint from;
            boost::system::error_code ec;
            const size_t n = m_socket.receive_from(boost::asio::buffer(m_buf, sizeof m_buf), from, 0, ec);
            if (ec || n == 0) return;
            uint8_t reply[wire::kCmdHeaderSize] = {0};
            wire::CmdHeader h;
            if (wire::ReadCmdHeader(m_buf, n, &h) && h.uMagic == wire::kCmdMagic && h.byNeedResp == 1) {
                wire::CmdHeader r;
                r.byPacketType = wire::kTypeResponse;
                r.uBuddySeqNo = h.uMySeqNo;
                wire::WriteCmdHeader(reply, r);
            }
            m_socket.send_to(boost::asio::buffer(reply, sizeof reply), from, 0, ec);
        }
    }

    boost::asio::io_context m_io;
    bip::udp::socket m_socket;
    uint8_t m_buf[2048];
    std::thread m_thread;
};

struct Stats {
    double median = 0;
    double p99 = 0;
};

// The shape of SendCmd without the library: the caller sends and spins
// (yielding) on a flag; a receiver thread of its own, in an io_context as
// the command I/O thread is, receives the answer and sets the flag. What a
// round trip costs with the answer taken on another thread.
class ThreadPair {
public:
    ThreadPair() : m_socket(m_io) {
        m_socket.open(bip::udp::v4());
        m_socket.bind(bip::udp::endpoint(bip::make_address(kHostIp), kPairHostPort));
        Arm();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~ThreadPair() {
        m_io.stop();
        m_thread.join();
    }
    double Once(const std::vector<uint8_t>& datagram, const bip::udp::endpoint& target) {
        const auto t0 = Clock::now();
        m_answered.store(false, std::memory_order_relaxed);
        m_socket.send_to(boost::asio::buffer(datagram), target);
        while (!m_answered.load(std::memory_order_acquire)) std::this_thread::yield();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    void Arm() {
        m_socket.async_receive_from(boost::asio::buffer(m_buf), m_from,
                                    [this](const boost::system::error_code& ec, size_t) {
                                        if (ec) return;
                                        m_answered.store(true, std::memory_order_release);
                                        Arm();
                                    });
    }

    boost::asio::io_context m_io;
    bip::udp::socket m_socket;
    bip::udp::endpoint m_from;
    uint8_t m_buf[2048];
    std::atomic<bool> m_answered{false};
    std::thread m_thread;
};

Stats Summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    Stats s;
    s.median = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return s;
}


}  // namespace

int main() {
    const size_t sizes[] = {16, 256, 1448};
    constexpr int kWarmUp = 300;
    constexpr int kBlocks = 10;
    constexpr int kPerBlock = 500;

    Responder cmdPeer(kCmdPort);
    Responder rawPeer(kRawPeerPort);
    Responder pairPeer(kPairPeerPort);
    ThreadPair pair;
    const bip::udp::endpoint pairTarget(bip::make_address(kDetectorIp), kPairPeerPort);
    BenchCommandChannel channel(kHostIp, kDetectorIp, kCmdPort, "bench_command_roundtrip.log");
    CCmdChannelTestHook::MySeqNo(channel.cmd()) = 1;  // numbered, as after a handshake
    channel.conn->Logger()->SetPriority(0);    // the default of ATTR_LOG_PRIORITY

    boost::asio::io_context io;
    bip::udp::socket raw(io);
    raw.open(bip::udp::v4());
    raw.bind(bip::udp::endpoint(bip::make_address(kHostIp), kRawHostPort));
    const bip::udp::endpoint rawTarget(bip::make_address(kDetectorIp), kRawPeerPort);

    std::printf("command round trip: SendCmd with response (log priority 0) vs raw UDP ping-pong, %s <-> %s\n",
                kHostIp, kDetectorIp);
    std::printf("%8s  %26s  %26s  %20s  %26s  %20s\n", "payload", "SendCmd median / p99 (us)",
                "raw median / p99 (us)", "ratio median / p99", "thread pair median / p99", "vs pair median / p99");
    bool goalMet = true;
    for (size_t payloadSize : sizes) {
        std::vector<uint8_t> payload(payloadSize);
        for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<uint8_t>(0x11 + i);
        std::vector<uint8_t> datagram(payloadSize + wire::kCmdHeaderSize, 0x22);
        uint8_t reply[64];

        auto cmdOnce = [&] {
            const auto t0 = Clock::now();
            const int32_t r = channel.conn->SendCmd(payload.data(), static_cast<int32_t>(payloadSize), true);
            const auto t1 = Clock::now();
            if (r != static_cast<int32_t>(payloadSize)) std::fprintf(stderr, "SendCmd returned %d\n", r);
            return std::chrono::duration<double, std::micro>(t1 - t0).count();
        };
        auto rawOnce = [&] {
            const auto t0 = Clock::now();
            raw.send_to(boost::asio::buffer(datagram), rawTarget);
            bip::udp::endpoint from;
            raw.receive_from(boost::asio::buffer(reply), from);
            const auto t1 = Clock::now();
            return std::chrono::duration<double, std::micro>(t1 - t0).count();
        };

        for (int i = 0; i < kWarmUp; ++i) {
            cmdOnce();
            rawOnce();
            pair.Once(datagram, pairTarget);
        }
        std::vector<double> cmdUs, rawUs, pairUs;
        for (int b = 0; b < kBlocks; ++b) {  // interleaved blocks: all see the same machine state
            for (int i = 0; i < kPerBlock; ++i) rawUs.push_back(rawOnce());
            for (int i = 0; i < kPerBlock; ++i) cmdUs.push_back(cmdOnce());
            for (int i = 0; i < kPerBlock; ++i) pairUs.push_back(pair.Once(datagram, pairTarget));
        }
        const Stats c = Summarise(cmdUs);
        const Stats r = Summarise(rawUs);
        const Stats tp = Summarise(pairUs);
        const double ratio = c.median / r.median, ratio99 = c.p99 / r.p99;
        goalMet = goalMet && ratio <= 1.0 && ratio99 <= 1.1;
        char cmdText[40], rawText[40], ratioText[40], pairText[40], pairRatioText[40];
        std::snprintf(cmdText, sizeof cmdText, "%.1f / %.1f", c.median, c.p99);
        std::snprintf(rawText, sizeof rawText, "%.1f / %.1f", r.median, r.p99);
        std::snprintf(ratioText, sizeof ratioText, "%.2fx / %.2fx", ratio, ratio99);
        std::snprintf(pairText, sizeof pairText, "%.1f / %.1f", tp.median, tp.p99);
        std::snprintf(pairRatioText, sizeof pairRatioText, "%.2fx / %.2fx", c.median / tp.median, c.p99 / tp.p99);
        std::printf("%8zu  %26s  %26s  %20s  %26s  %20s\n", payloadSize, cmdText, rawText, ratioText, pairText,
                    pairRatioText);
    }
    std::printf("goal: SendCmd median <= 1.0x raw median, p99 <= 1.1x raw p99: %s\n", goalMet ? "met" : "NOT met");

    // Log priority 0 (every trace line written) beside 4 (always-lines only),
    // 16-byte payload, interleaved blocks.
    {
        const uint8_t payload[16] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                     0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
        auto cmdOnce = [&] {
            const auto t0 = Clock::now();
            (void)channel.conn->SendCmd(payload, 16, true);
            return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        };
        std::vector<double> at0, at4;
        for (int b = 0; b < kBlocks; ++b) {
            channel.conn->Logger()->SetPriority(4);
            for (int i = 0; i < kPerBlock; ++i) at4.push_back(cmdOnce());
            channel.conn->Logger()->SetPriority(0);
            for (int i = 0; i < kPerBlock; ++i) at0.push_back(cmdOnce());
        }
        channel.conn->Logger()->SetPriority(0);
        const Stats p0 = Summarise(at0), p4 = Summarise(at4);
        const double ratio = p0.median / p4.median;
        std::printf("log priority 0 vs 4   : SendCmd median / p99 %.1f / %.1f us vs %.1f / %.1f us, ratio %.2fx "
                    "(goal <= 1.1x): %s\n",
                    p0.median, p0.p99, p4.median, p4.p99, ratio, ratio <= 1.1 ? "met" : "NOT met");
    }

    // The spin a round trip needs: with a spin far longer than any round
    // trip, the distribution of the acknowledgement's arrival (kAckSpin is
    // chosen to cover its p99).
    {
        const uint8_t payload[16] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                     0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
        CCmdChannelTestHook::AckSpin(channel.cmd()) = std::chrono::microseconds(2000);
        std::vector<double> us;
        for (int i = 0; i < kBlocks * kPerBlock; ++i) {
            const auto t0 = Clock::now();
            (void)channel.conn->SendCmd(payload, 16, true);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        CCmdChannelTestHook::AckSpin(channel.cmd()) = kAckSpin;
        const Stats s = Summarise(us);
        std::printf("spin needed           : SendCmd with a 2 ms spin: median / p99 %.1f / %.1f us; the spin is %lld us\n",
                    s.median, s.p99, static_cast<long long>(kAckSpin.count()));
    }

    // A detector that never answers: CPU of the process per SendCmd (five
    // transmissions, about 250 ms each), beside the same wall time asleep.
    {
        boost::asio::io_context silentIo;
        bip::udp::socket silent(silentIo);  // bound, never read
        silent.open(bip::udp::v4());
        silent.bind(bip::udp::endpoint(bip::make_address(kDetectorIp), 0));
        const int32_t savedPort = CConnUdpTcpTestHook::RemotePort(*channel.conn);
        CConnUdpTcpTestHook::RemotePort(*channel.conn) = silent.local_endpoint().port();
        const uint8_t payload[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA7, 11, 12};
        constexpr int kCalls = 8;
        const auto w0 = Clock::now();
        double cpu0 = fpdbench::ProcessCpuSeconds();
        for (int i = 0; i < kCalls; ++i) (void)channel.conn->SendCmd(payload, 12, true);
        const double cmdCpu = fpdbench::ProcessCpuSeconds() - cpu0;
        const auto wall = Clock::now() - w0;
        cpu0 = fpdbench::ProcessCpuSeconds();
        std::this_thread::sleep_for(wall);
        const double idleCpu = fpdbench::ProcessCpuSeconds() - cpu0;
        CConnUdpTcpTestHook::RemotePort(*channel.conn) = savedPort;
        const double perCallMs = 1000.0 * (cmdCpu - idleCpu) / kCalls;
        std::printf("silent detector       : %.3f ms CPU per SendCmd (%d calls, %.0f ms wall each; process %.4f s, "
                    "same time asleep %.4f s, ratio %.2f) (goal <= 5 ms): %s\n",
                    perCallMs, kCalls, std::chrono::duration<double, std::milli>(wall).count() / kCalls, cmdCpu,
                    idleCpu, idleCpu > 0 ? cmdCpu / idleCpu : 0.0, perCallMs <= 5.0 ? "met" : "NOT met");
    }
    return 0;
}
