// Soak of the image channel across detector resets, run by hand (it moves
// about 20 GiB and takes a minute or more; inside a network namespace:
//   unshare -n sh -c 'ip link set lo up && build/release/bench/soak_image_resets [GiB]').
//
// A detector on 127.0.2.90 streams numbered units of random length. Every
// 2 GiB it first lets the host's ring and socket queue fill (the sink
// holds) until its own sends stall, then resets the connection (RST) the
// way a restarting detector does: every other time it stays down for
// 2.5 s, so that the host's reconnect attempts are refused while the old
// units wait in the ring; otherwise it is back at once and the sink is
// released only when the host has reconnected, so that the connect finds
// the old units still in the ring. The sink also stalls for part of every
// 512 MiB. A stand-in for supervision reconnects every 500 ms while the
// channel is down.
//
// Per reset it reports what the detector sent on the old connection and
// what it still held unacknowledged at the reset, what the library says it
// delivered of the old connection after the break and dropped, what the
// sink received of it, and the reconnect time. Goals: bytes lost at each
// reset <= the detector's unacknowledged queue + one unit, every loss
// accounted for by the library's figure, and the reconnect within 4130 ms.
#include "common/StreamUnits.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "image/ImageChannel.h"
#include "support/IoThread.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using fpdtest::AppendStreamUnit;
using fpdtest::StreamChecksum;

constexpr const char* kDetectorIp = "127.0.2.90";
constexpr uint64_t kSegmentBytes = uint64_t{2} << 30;   // a reset after each
constexpr uint64_t kBurstEveryBytes = uint64_t{512} << 20;
constexpr uint64_t kTailSegmentBytes = uint64_t{64} << 20;  // after the last reset
constexpr uint32_t kDownMs = 2500;
constexpr uint32_t kReconnectGoalMs = 4130;
constexpr uint32_t kUnitMax = 4 + 32892;
constexpr size_t kMaxConnections = 64;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// What one connection of the detector did, and what the host made of it.
struct Connection {
    std::atomic<uint32_t> firstSeq{UINT32_MAX};  // published before its first unit is sent
    uint64_t sent = 0;                            // bytes its sends accepted
    uint64_t unacked = 0;                         // still in its send queue at the reset
    bool down = false;                            // the detector stayed down after it
    Clock::time_point resetAt;
    std::atomic<double> reconnectMs{-1};
    std::atomic<uint64_t> delivered{0};           // bytes of its units the sink received
};

std::array<Connection, kMaxConnections> g_conns;
std::atomic<size_t> g_connCount{0};

class SoakSink : public IFpdConnectionSink {
public:
    explicit SoakSink(CImageChannel::ImageRing& ring) : m_ring(ring) {}

    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) override {
        if (length < 8) {
            *completed = false;
            return true;
        }
        const uint32_t total = fpd::wire::GetU32(data + 4);
        if (total < 16 || total > 32892) return false;
        *packetLength = static_cast<int32_t>(total);
        *completed = static_cast<uint32_t>(length) >= total;
        return true;
    }
    void OnPacketReceived(const unsigned char* data, int32_t length, const void*) override {
        const uint32_t n = static_cast<uint32_t>(length);
        if (fpd::wire::GetU32(data + 4) != n || fpd::wire::GetU32(data + n - 4) != StreamChecksum(data, n - 4)) ++m_checksumErrors;
        const uint32_t seq = fpd::wire::GetU32(data + 8);
        const size_t count = g_connCount.load(std::memory_order_acquire);
        bool nextConnection = false;
        while (m_conn + 1 < count && seq >= g_conns[m_conn + 1].firstSeq.load(std::memory_order_acquire)) {
            ++m_conn;
            nextConnection = true;
        }
        // Within a connection every unit follows the one before; a gap is
        // only allowed where a new connection begins.
        if (m_seen && seq != m_nextSeq && !(nextConnection && seq > m_nextSeq)) ++m_orderErrors;
        m_seen = true;
        m_nextSeq = seq + 1;
        g_conns[m_conn].delivered.fetch_add(4 + n, std::memory_order_relaxed);
        m_bytes += 4 + n;
        m_units.fetch_add(1, std::memory_order_release);
        const auto released = Clock::now() + std::chrono::seconds(30);  // bounded, whatever the detector does
        while (hold.load(std::memory_order_acquire) && Clock::now() < released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (m_bytes >= m_nextBurst) {
            m_nextBurst += kBurstEveryBytes;
            if (bursts.load()) {
                // Stalls until the reader cannot place a full read any more (bounded).
                const auto until = Clock::now() + std::chrono::seconds(10);
                while (m_ring.FreeSpace() >= CImageChannel::ImageRing::kSlotSize && Clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++m_stalls;
            }
        }
    }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t state, int32_t) override {
        if (state == Not_connect) hold = true;  // the old units stay in the ring
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> bursts{true};
    uint64_t Units() const { return m_units.load(std::memory_order_acquire); }
    uint32_t checksumErrors() const { return m_checksumErrors; }
    uint32_t orderErrors() const { return m_orderErrors; }
    uint32_t stalls() const { return m_stalls; }

private:
    CImageChannel::ImageRing& m_ring;
    size_t m_conn = 0;
    bool m_seen = false;
    uint32_t m_nextSeq = 0;
    uint64_t m_bytes = 0;
    uint64_t m_nextBurst = kBurstEveryBytes / 2;
    std::atomic<uint64_t> m_units{0};
    uint32_t m_checksumErrors = 0;
    uint32_t m_orderErrors = 0;
    uint32_t m_stalls = 0;
};

// Sends on a blocking-free loop; returns the bytes accepted, stopping
// early when nothing was accepted for stallMs (0: never) or on an error.
uint64_t SendSome(int fd, const uint8_t* p, size_t n, uint32_t stallMs, bool* error) {
    size_t done = 0;
    Clock::time_point last = Clock::now();
    while (done < n) {
        const ssize_t r = ::send(fd, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
            last = Clock::now();
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *error = true;
            break;
        }
        if (stallMs != 0 && MsSince(last) > stallMs) break;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 20);
    }
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    const double gib = argc > 1 ? std::atof(argv[1]) : 20.0;
    const size_t resets = std::min<size_t>(kMaxConnections - 1, static_cast<size_t>(gib * (1 << 30) / kSegmentBytes));
    if (resets == 0) {
        std::fprintf(stderr, "soak: at least 2 GiB\n");
        return 2;
    }

    // The host side: the image channel alone, started and connected as Open does.
    std::unique_ptr<CImageChannel> channel(new CImageChannel);
    CLogAble log;
    char localIp[16] = "127.0.0.1";
    char remoteIp[16] = {};
    std::strncpy(remoteIp, kDetectorIp, 15);
    int32_t remotePort = fpd::wire::kImagePort;
    std::atomic<bool> closing{false};
    SoakSink sink(CImageChannelTestHook::Ring(*channel));
    IFpdConnectionSink* sinkPtr = &sink;
    log.CreateLogger(L"/dev/null");
    log.Logger()->SetPriority(1);  // no debug lines
    std::mutex linesMutex;
    std::vector<std::wstring> reconnectLines, pastBoundLines;
    log.Logger()->SetLineHookForTest([&](LogLevel, const std::wstring& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (line.compare(0, 27, L"Image channel reconnected: ") == 0) reconnectLines.push_back(line);
        if (line.compare(0, 37, L"Image channel: the old connection's u") == 0) pastBoundLines.push_back(line);
    });
    CImageChannel::Wiring wiring;
    wiring.log = &log;
    wiring.localIp = localIp;
    wiring.remoteIp = remoteIp;
    wiring.remoteTcpPort = &remotePort;
    wiring.closing = &closing;
    wiring.sink = &sinkPtr;
    wiring.noteException = [&](const wchar_t* what) { fpd::NoteException(log.Logger(), what); };
    channel->Wire(std::move(wiring));
    CImageChannel& c = *channel;

    // The detector's listener.
    boost::asio::io_context io;
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4(kDetectorIp), 27999);
    auto listen = [&](tcp::acceptor& a) {
        boost::system::error_code ec;
        a.open(endpoint.protocol(), ec);
        a.set_option(boost::asio::socket_base::reuse_address(true), ec);
        a.bind(endpoint, ec);
        if (!ec) a.listen(4, ec);
        return !ec;
    };
    tcp::acceptor acceptor(io);
    if (!listen(acceptor)) {
        std::fprintf(stderr, "soak: cannot listen on %s:27999 (run it inside unshare -n)\n", kDetectorIp);
        return 2;
    }

    c.Start();
    g_conns[0].firstSeq = 0;
    g_connCount = 1;
    if (!c.TcpConnect(localIp) || !c.SetImageChannelOkIfConnected(L"Setup Tcp connection succeed!")) {
        std::fprintf(stderr, "soak: first connect failed\n");
        return 2;
    }

    // Supervision's stand-in: an acting pass every 500 ms reconnects a
    // channel that is down.
    std::atomic<bool> stopDriver{false};
    std::atomic<size_t> awaitingReconnect{SIZE_MAX};  // the connection whose reset waits for a reconnect
    std::thread driver([&] {
        while (!stopDriver.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (c.State() != Not_connect) continue;
            if (c.TcpReconnect() && c.SetImageChannelOkIfConnected(L"OnImageChannelstateChanged state = Ok 2")) {
                const size_t k = awaitingReconnect.exchange(SIZE_MAX);
                if (k != SIZE_MAX) g_conns[k].reconnectMs = MsSince(g_conns[k].resetAt);
                sink.hold = false;
            }
        }
    });

    const Clock::time_point started = Clock::now();
    uint64_t rng = 0x243F6A8885A308D3ull;
    uint32_t seq = 0;
    bool sendError = false;
    std::vector<uint8_t> chunk;
    uint64_t totalSent = 0;
    for (size_t k = 0; k <= resets && !sendError; ++k) {
        tcp::socket conn(io);
        boost::system::error_code ec;
        acceptor.accept(conn, ec);
        if (ec) {
            std::fprintf(stderr, "soak: accept failed: %s\n", ec.message().c_str());
            sendError = true;
            break;
        }
        const int fd = conn.native_handle();
        Connection& cn = g_conns[k];
        const bool last = k == resets;
        const uint64_t target = last ? kTailSegmentBytes : kSegmentBytes;
        sink.bursts = true;
        while (cn.sent < target && !sendError) {
            chunk.clear();
            while (chunk.size() < (size_t{1} << 20)) AppendStreamUnit(chunk, seq++, rng);
            cn.sent += SendSome(fd, chunk.data(), chunk.size(), 30000, &sendError);
        }
        if (last || sendError) {
            totalSent += cn.sent;
            // Every unit delivered before the connection ends (its end would be a break).
            for (int i = 0; i < 600 && cn.delivered.load() < cn.sent; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            break;
        }
        // Reset: the sink holds until the detector's sends stall, everything full.
        sink.bursts = false;
        sink.hold = true;
        for (;;) {
            chunk.clear();
            while (chunk.size() < (size_t{1} << 20)) AppendStreamUnit(chunk, seq++, rng);
            const uint64_t n = SendSome(fd, chunk.data(), chunk.size(), 300, &sendError);
            cn.sent += n;
            if (n < chunk.size() || sendError) break;
        }
        totalSent += cn.sent;
        int queued = 0;
        ::ioctl(fd, SIOCOUTQ, &queued);
        cn.unacked = static_cast<uint64_t>(queued);
        cn.down = k % 2 == 0;
        // The next connection's units start here.
        g_conns[k + 1].firstSeq.store(seq, std::memory_order_release);
        g_connCount.store(k + 2, std::memory_order_release);
        if (cn.down) acceptor.close(ec);
        awaitingReconnect = k;
        cn.resetAt = Clock::now();
        conn.set_option(boost::asio::socket_base::linger(true, 0), ec);
        conn.close(ec);  // RST
        sink.hold = false;  // the host reads to the reset; the break holds the sink again
        if (cn.down) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            sink.hold = false;  // the old units drain while the reconnects are refused
            std::this_thread::sleep_for(std::chrono::milliseconds(kDownMs - 1000));
            if (!listen(acceptor)) {
                std::fprintf(stderr, "soak: cannot listen again\n");
                sendError = true;
            }
        }
    }
    const uint64_t sentUnits = seq;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stopDriver = true;
    driver.join();
    closing = true;
    c.EndConnectWait();
    c.Stop();

    std::printf("soak: %.2f GiB sent in %.1f s (%.0f MiB/s), %llu units generated, %zu resets, %u sink stalls\n",
                static_cast<double>(totalSent) / (1 << 30), seconds, static_cast<double>(totalSent) / (1 << 20) / seconds,
                static_cast<unsigned long long>(sentUnits), resets, sink.stalls());
    std::printf("%5s %-7s %13s %11s %15s %11s %11s %12s  %s\n", "reset", "detect", "old sent", "unacked",
                "deliv.after brk", "dropped", "lost", "reconnect ms", "verdict");
    bool ok = !sendError && sink.checksumErrors() == 0 && sink.orderErrors() == 0;
    for (size_t k = 0; k < resets; ++k) {
        const Connection& cn = g_conns[k];
        unsigned long long deliveredAfter = 0;
        unsigned dropped = 0;
        bool parsed = false;
        {
            std::lock_guard<std::mutex> lock(linesMutex);
            if (k < reconnectLines.size()) {
                parsed = std::swscanf(reconnectLines[k].c_str(),
                                      L"Image channel reconnected: %llu bytes of the old connection delivered after "
                                      L"the break, %u bytes dropped",
                                      &deliveredAfter, &dropped) == 2;
            }
        }
        const uint64_t lost = cn.sent - cn.delivered.load();
        const double ms = cn.reconnectMs.load();
        const bool lossOk = lost <= cn.unacked + kUnitMax;
        const bool accounted = parsed && lost == cn.unacked + dropped;
        const bool timeOk = ms >= 0 && ms <= kReconnectGoalMs;
        ok = ok && lossOk && accounted && timeOk;
        std::printf("%5zu %-7s %13llu %11llu %15llu %11u %11llu %12.0f  %s%s%s\n", k + 1, cn.down ? "down" : "at once",
                    static_cast<unsigned long long>(cn.sent), static_cast<unsigned long long>(cn.unacked),
                    deliveredAfter, dropped, static_cast<unsigned long long>(lost), ms,
                    lossOk ? "loss<=unacked+unit" : "LOSS TOO HIGH", accounted ? ", accounted" : ", NOT ACCOUNTED",
                    timeOk ? "" : ", RECONNECT TOO SLOW");
    }
    std::printf("after the last reset: %llu of %llu bytes delivered\n",
                static_cast<unsigned long long>(g_conns[resets].delivered.load()),
                static_cast<unsigned long long>(g_conns[resets].sent));
    ok = ok && g_conns[resets].delivered.load() == g_conns[resets].sent;
    std::printf("checksum errors %u, order errors %u, drain past its bound %zu time(s)\n", sink.checksumErrors(),
                sink.orderErrors(), pastBoundLines.size());
    std::printf("goal (lost <= detector's unacknowledged queue + one unit, accounted, reconnect <= %u ms): %s\n",
                kReconnectGoalMs, ok ? "met" : "NOT met");
    log.Logger()->SetLineHookForTest(nullptr);
    return ok ? 0 : 1;
}
