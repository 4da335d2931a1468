// Shared pieces of the image benchmarks: a detector-side sender that
// listens on the image port and streams IRSP units, the library's image
// channel as receiver (set up as Open sets it up), and a raw TCP receiver
// that only recv()s, as the baseline.
#ifndef FPDBENCH_IMAGEBENCH_H
#define FPDBENCH_IMAGEBENCH_H

#include "common/hooks/CImageChannelTestHook.h"
#include "image/ImageChannel.h"
#include "support/IoThread.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fpdbench {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

inline uint32_t LoadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Checksum of a packet: the sum of its 64-bit words (the tail of fewer
// than 8 bytes added byte-wise). Cheap enough not to hide the transport.
inline uint64_t WordSum(const unsigned char* p, size_t n) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum += w;
    }
    for (; i < n; ++i) sum += p[i];
    return sum;
}

// Packet: u32 length at 0, payload, u64 checksum over bytes 0..len-9 at the end.
inline std::vector<unsigned char> MakeStream(uint32_t packetLength, size_t approxBytes) {
    std::vector<unsigned char> out;
    const size_t unit = packetLength + 4u;
    const size_t units = approxBytes / unit + 1;
    out.reserve(units * unit);
    uint32_t seed = 12345;
    for (size_t u = 0; u < units; ++u) {
        const size_t at = out.size();
        out.insert(out.end(), {'I', 'R', 'S', 'P'});
        out.resize(at + unit);
        unsigned char* p = out.data() + at + 4;
        for (uint32_t i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(packetLength >> (8 * i));
        for (uint32_t i = 4; i < packetLength - 8; ++i) {
            seed = seed * 1103515245u + 12345u;
            p[i] = static_cast<unsigned char>(seed >> 16);
        }
        const uint64_t sum = WordSum(p, packetLength - 8);
        std::memcpy(p + packetLength - 8, &sum, 8);
    }
    return out;
}

class BenchSink : public IFpdConnectionSink {
public:
    explicit BenchSink(bool verify) : m_verify(verify) {}
    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) override {
        if (length < 4) {
            *completed = false;
            return true;
        }
        const uint32_t total = LoadU32(data);
        if (total < 16 || total > 32892) return false;
        *packetLength = static_cast<int32_t>(total);
        *completed = static_cast<uint32_t>(length) >= total;
        return true;
    }
    void OnPacketReceived(const unsigned char* data, int32_t packetLength, const void*) override {
        if (m_verify) {
            uint64_t stored;
            std::memcpy(&stored, data + packetLength - 8, 8);
            if (WordSum(data, static_cast<size_t>(packetLength) - 8) != stored) m_bad.fetch_add(1);
        }
        m_bytes.fetch_add(static_cast<uint64_t>(packetLength) + 4, std::memory_order_relaxed);
    }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t, int32_t) override {}

    uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    uint64_t Bad() const { return m_bad.load(); }
    void ResetCounts() {
        m_bytes = 0;
        m_bad = 0;
    }

private:
    bool m_verify;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_bad{0};
};

// The detector's side: listens on ip:27999 and streams a prepared buffer.
class Sender {
public:
    explicit Sender(const std::string& ip) : m_acceptor(m_io) {
        const tcp::endpoint ep(boost::asio::ip::make_address_v4(ip), 27999);
        m_acceptor.open(ep.protocol());
        m_acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        m_acceptor.bind(ep);
        m_acceptor.listen();
    }
    void Accept() {
        m_conn = std::make_unique<tcp::socket>(m_io);
        m_acceptor.accept(*m_conn);
    }
    // Streams `total` bytes cycling through `data`; with rate > 0 (bytes
    // per second) it paces itself. Returns false on a send error.
    bool Stream(const std::vector<unsigned char>& data, uint64_t total, double rate = 0.0) {
        uint64_t sent = 0;
        size_t pos = 0;
        const Clock::time_point t0 = Clock::now();
        boost::system::error_code ec;
        while (sent < total) {
            size_t n = std::min<uint64_t>(data.size() - pos, total - sent);
            if (rate > 0) {
                const double due = rate * std::chrono::duration<double>(Clock::now() - t0).count();
                if (static_cast<double>(sent) >= due) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                n = std::min<size_t>(n, 256 * 1024);
            }
            boost::asio::write(*m_conn, boost::asio::buffer(data.data() + pos, n), ec);
            if (ec) return false;
            sent += n;
            pos = (pos + n) % data.size();
        }
        return true;
    }
    void Close() {
        boost::system::error_code ec;
        if (m_conn) m_conn->close(ec);
    }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::unique_ptr<tcp::socket> m_conn;
};

// The library's image channel, built alone and started as Open starts it.
// Asks for huge pages on the whole pages of [p, p + n), before they are
// first touched; false where that is refused or not offered.
inline bool AdviseHugePages(const void* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t page = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    return end > start && ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) == 0;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

// Numbers the library receivers' log files.
inline int NextLogNumber() {
    static std::atomic<int> count{0};
    return ++count;
}

class LibraryReceiver {
public:
    // priority: the log priority of the channel's log; hugePages: the ring
    // asks for huge pages before its first use.
    LibraryReceiver(const std::string& detectorIp, IFpdConnectionSink* sink, int priority = 1, bool hugePages = false)
        : m_channel(new CImageChannel), m_sink(sink) {
        std::strncpy(m_localIp, "127.0.0.1", 15);
        std::strncpy(m_remoteIp, detectorIp.c_str(), 15);
        if (hugePages) {
            m_hugePages = AdviseHugePages(CImageChannelTestHook::Ring(*m_channel).Data(),
                                          static_cast<size_t>(CImageChannel::ImageRing::kCapacity) +
                                              CImageChannel::ImageRing::kSlotSize);
        }
        const std::string log = std::string("/tmp/fpd_bench_image_") + std::to_string(NextLogNumber()) + ".log";
        std::remove(log.c_str());
        m_log.CreateLogger(fpd::platform::AnsiToWide(log.c_str()));
        m_log.Logger()->SetPriority(priority);
        CImageChannel::Wiring wiring;
        wiring.log = &m_log;
        wiring.localIp = m_localIp;
        wiring.remoteIp = m_remoteIp;
        wiring.remoteTcpPort = &m_remoteTcpPort;
        wiring.closing = &m_closing;
        wiring.sink = &m_sink;
        wiring.noteException = [this](const wchar_t* what) { fpd::NoteException(m_log.Logger(), what); };
        m_channel->Wire(std::move(wiring));
        m_channel->Start();
    }
    bool Connect() { return m_channel->TcpConnect(m_localIp); }
    CImageChannel& Channel() { return *m_channel; }
    bool HugePages() const { return m_hugePages; }
    ~LibraryReceiver() {
        m_closing = true;
        m_channel->EndConnectWait();
        m_channel->Stop();
    }

private:
    CLogAble m_log;
    char m_localIp[16] = {};
    char m_remoteIp[16] = {};
    int32_t m_remoteTcpPort = fpd::wire::kImagePort;
    std::atomic<bool> m_closing{false};
    std::unique_ptr<CImageChannel> m_channel;
    IFpdConnectionSink* m_sink;
    bool m_hugePages = false;
};

// The baseline: a plain TCP client that recv()s into a 32 KiB buffer and
// counts; with touch, it also sums every byte it read, as a sink that reads
// each byte once (BenchSink with verify) does.
class RawReceiver {
public:
    explicit RawReceiver(const std::string& detectorIp, bool touch = false) : m_touch(touch), m_socket(m_io) {
        m_socket.open(tcp::v4());
        m_socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        m_socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4(detectorIp), 27999));
    }
    // Receives until `total` bytes arrived (or the stream ends).
    void Start(uint64_t total) {
        m_thread = std::thread([this, total] {
            std::vector<unsigned char> buf(32896);
            boost::system::error_code ec;
            uint64_t got = 0;
            while (got < total) {
                const size_t n = m_socket.read_some(boost::asio::buffer(buf), ec);
                if (ec) break;
                if (m_touch) m_sum += WordSum(buf.data(), n);
                got += n;
                m_bytes.store(got, std::memory_order_relaxed);
            }
        });
    }
    uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    ~RawReceiver() {
        Join();
        boost::system::error_code ec;
        m_socket.close(ec);
    }

    uint64_t Sum() const { return m_sum; }

private:
    bool m_touch;
    uint64_t m_sum = 0;
    boost::asio::io_context m_io;
    tcp::socket m_socket;
    std::thread m_thread;
    std::atomic<uint64_t> m_bytes{0};
};

// What the library's design can reach: one thread recv()s into a ring as
// large as the library's image ring, another sums every byte in place (the
// touching sink's work) and parks, on a condition variable (a futex), only
// when the ring is empty; the receiving thread wakes it only when it parked.
class RingPairReceiver {
public:
    static constexpr size_t kRingBytes = static_cast<size_t>(CImageChannel::ImageRing::kCapacity);

    RingPairReceiver(const std::string& detectorIp, bool hugePages = false)
        : m_ring(static_cast<unsigned char*>(std::calloc(1, kRingBytes))), m_socket(m_io) {
        if (hugePages) m_hugePages = AdviseHugePages(m_ring, kRingBytes);
        m_socket.open(tcp::v4());
        m_socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        m_socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4(detectorIp), 27999));
    }
    void Start(uint64_t total) {
        m_receiver = std::thread([this, total] { Receive(total); });
        m_consumer = std::thread([this, total] { Consume(total); });
    }
    uint64_t Bytes() const { return m_consumed.load(std::memory_order_relaxed); }
    bool HugePages() const { return m_hugePages; }
    uint64_t Sum() const { return m_sum; }
    ~RingPairReceiver() {
        if (m_receiver.joinable()) m_receiver.join();
        m_stop = true;
        Wake();
        if (m_consumer.joinable()) m_consumer.join();
        boost::system::error_code ec;
        m_socket.close(ec);
        std::free(m_ring);
    }

private:
    void Wake() {
        if (m_parked.exchange(false)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cond.notify_one();
        }
    }
    void Receive(uint64_t total) {
        uint64_t written = 0;
        boost::system::error_code ec;
        while (written < total) {
            const uint64_t read = m_read.load(std::memory_order_acquire);
            const size_t at = static_cast<size_t>(written % kRingBytes);
            const size_t free = kRingBytes - static_cast<size_t>(written - read);
            const size_t room = std::min<size_t>({free, kRingBytes - at, size_t{1} << 20});
            if (room == 0) {
                std::this_thread::yield();
                continue;
            }
            const size_t n = m_socket.read_some(boost::asio::buffer(m_ring + at, room), ec);
            if (ec) break;
            written += n;
            m_written.store(written, std::memory_order_release);
            Wake();
        }
    }
    void Consume(uint64_t total) {
        uint64_t read = 0;
        while (read < total && !m_stop.load()) {
            const uint64_t written = m_written.load(std::memory_order_acquire);
            if (written == read) {
                // Mark parked, look once more, then sleep until woken.
                (void)m_parked.exchange(true);
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_written.load(std::memory_order_acquire) == read && !m_stop.load()) {
                    m_cond.wait_for(lock, std::chrono::milliseconds(100), [this] { return !m_parked.load(); });
                }
                m_parked = false;
                continue;
            }
            const size_t at = static_cast<size_t>(read % kRingBytes);
            const size_t n = std::min<size_t>(static_cast<size_t>(written - read), kRingBytes - at);
            m_sum += WordSum(m_ring + at, n);
            read += n;
            m_read.store(read, std::memory_order_release);
            m_consumed.store(read, std::memory_order_relaxed);
        }
    }

    unsigned char* m_ring;
    bool m_hugePages = false;
    boost::asio::io_context m_io;
    tcp::socket m_socket;
    std::thread m_receiver, m_consumer;
    std::atomic<uint64_t> m_written{0}, m_read{0}, m_consumed{0};
    std::atomic<bool> m_parked{false}, m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_sum = 0;  // consumer only
};

template <class F>
bool WaitUntil(F&& done, double timeoutSeconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(timeoutSeconds));
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace fpdbench

#endif
