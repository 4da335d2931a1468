#include "common/ImagePeer.h"

#include <boost/asio/ip/address_v4.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>

namespace fpdtest {

namespace {

using Clock = std::chrono::steady_clock;

// Low byte first, whatever the byte order of the machine: 0x1234 is stored as 34 12.
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool WouldBlock(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// Sends all bytes on a non-blocking socket, polling until the deadline.
bool SendAll(boost::asio::ip::tcp::socket& s, const uint8_t* p, size_t n, Clock::time_point deadline,
             const std::atomic<bool>* stop) {
    while (n > 0) {
        // Looked at before each write, so StopStream waits for little more than one write and one
        // pause.
        if (stop != nullptr && stop->load()) return false;
        boost::system::error_code ec;
        const size_t sent = s.write_some(boost::asio::buffer(p, n), ec);
        if (ec && !WouldBlock(ec)) return false;
        p += sent;
        n -= sent;
        // Only a write that moved nothing consults the clock; a transfer that keeps progressing is
        // not cut off at the deadline.
        if (n > 0 && sent == 0) {
            if (Clock::now() > deadline) return false;
            Pause();
        }
    }
    return true;
}

}  // namespace

uint32_t TestChecksum(const uint8_t* data, size_t n) {
    // The multiplication is meant to wrap modulo 2^32; with n = 0 this start value is returned
    // unchanged.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

std::vector<uint8_t> MakeTestPacket(uint32_t seq, uint32_t totalLength, uint16_t type) {
    // The minimum is the 12-byte header plus the 4-byte checksum; at 16 the payload loop below
    // runs zero times.
    if (totalLength < kTestPacketMin) totalLength = kTestPacketMin;
    std::vector<uint8_t> p(totalLength);
    PutU16(&p[0], type);
    PutU16(&p[2], 0);
    PutU32(&p[4], totalLength);
    PutU32(&p[8], seq);
    for (uint32_t i = kTestPacketHeader; i < totalLength - 4; ++i) {
        // Depends on sequence and position, so neighbouring packets differ: for seq 2 the byte at
        // offset 12 is 62 + 84 = 146.
        p[i] = static_cast<uint8_t>(seq * 31u + i * 7u);
    }
    // Must come last, since it covers every byte before it, the length and sequence fields
    // included.
    PutU32(&p[totalLength - 4], TestChecksum(p.data(), totalLength - 4));
    return p;
}

void AppendTestUnit(std::vector<uint8_t>& out, uint32_t seq, uint32_t totalLength, uint16_t type) {
    // The marker stays outside the packet: neither the length field nor the checksum counts it.
    out.insert(out.end(), fpd::wire::kImageMarker, fpd::wire::kImageMarker + fpd::wire::kImageMarkerSize);
    const std::vector<uint8_t> p = MakeTestPacket(seq, totalLength, type);
    out.insert(out.end(), p.begin(), p.end());
}

std::vector<uint8_t> MakeTestStream(uint32_t firstSeq, uint32_t count, uint32_t totalLength) {
    std::vector<uint8_t> out;
    // One packet plus its 4-byte marker per unit: 3 packets of 100 bytes reserve 312 bytes.
    out.reserve(static_cast<size_t>(count) * (totalLength + 4));
    for (uint32_t i = 0; i < count; ++i) AppendTestUnit(out, firstSeq + i, totalLength);
    return out;
}

ImagePeer::ImagePeer(const std::string& ip, uint16_t port) : m_acceptor(m_io) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(ip, ec);
    if (ec) return;
    m_endpoint = boost::asio::ip::tcp::endpoint(address, port);
    Listen();
}

bool ImagePeer::Listen() {
    if (m_endpoint.port() == 0) return false;
    boost::system::error_code ec;
    if (m_acceptor.is_open()) return true;
    m_acceptor.open(m_endpoint.protocol(), ec);
    if (ec) return false;
    m_acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    m_acceptor.bind(m_endpoint, ec);
    if (!ec) m_acceptor.listen(16, ec);
    if (!ec) m_acceptor.non_blocking(true, ec);
    if (ec) m_acceptor.close(ec);
    return m_acceptor.is_open();
}

ImagePeer::~ImagePeer() {
    // Joined before the socket goes away, because the thread writes through a raw pointer to it.
    StopStream();
    boost::system::error_code ec;
    if (m_conn) m_conn->close(ec);
    m_acceptor.close(ec);
}

bool ImagePeer::Accept(uint32_t timeoutMs) {
    StopStream();
    if (!m_acceptor.is_open()) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(m_io);
    for (;;) {
        boost::system::error_code ec;
        m_acceptor.accept(*socket, ec);
        if (!ec) break;
        if (!WouldBlock(ec) || Clock::now() > deadline) return false;
        Pause();
    }
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    // The old connection is dropped only now, so an Accept that times out leaves it in place,
    // though its stream has been stopped.
    if (m_conn) m_conn->close(ec);
    m_conn = std::move(socket);
    return true;
}

bool ImagePeer::Send(const void* data, size_t n, uint32_t timeoutMs) {
    if (!Connected()) return false;
    return SendAll(*m_conn, static_cast<const uint8_t*>(data), n,
                   Clock::now() + std::chrono::milliseconds(timeoutMs), nullptr);
}

size_t ImagePeer::SendUntilStalled(const void* data, size_t n, uint32_t stallMs) {
    if (!Connected()) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    Clock::time_point lastProgress = Clock::now();
    while (done < n) {
        boost::system::error_code ec;
        const size_t sent = m_conn->write_some(boost::asio::buffer(p + done, n - done), ec);
        if (ec && !WouldBlock(ec)) break;
        done += sent;
        if (sent != 0) {
            lastProgress = Clock::now();
        } else {
            if (Clock::now() - lastProgress > std::chrono::milliseconds(stallMs)) break;
            Pause();
        }
    }
    return done;
}

size_t ImagePeer::UnacknowledgedBytes() const {
    if (!Connected()) return 0;
    int queued = 0;
    if (::ioctl(m_conn->native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
}

void ImagePeer::StartStream(std::vector<uint8_t> bytes, uint32_t timeoutMs) {
    StopStream();
    // StopStream has just raised this flag; left raised, the new thread would quit before its
    // first write.
    m_stopStream = false;
    // Cleared before the connection check, so WaitStream returns false when there was nothing to
    // send on.
    m_streamOk = false;
    if (!Connected()) return;
    boost::asio::ip::tcp::socket* conn = m_conn.get();
    m_streamThread = std::thread([this, conn, timeoutMs, data = std::move(bytes)] {
        m_streamOk = SendAll(*conn, data.data(), data.size(),
                             Clock::now() + std::chrono::milliseconds(timeoutMs), &m_stopStream);
    });
}

bool ImagePeer::WaitStream() {
    if (m_streamThread.joinable()) m_streamThread.join();
    return m_streamOk.load();
}

void ImagePeer::StopStream() {
    m_stopStream = true;
    if (m_streamThread.joinable()) m_streamThread.join();
}

std::vector<uint8_t> ImagePeer::Receive(size_t n, uint32_t timeoutMs) {
    std::vector<uint8_t> out;
    if (!Connected()) return out;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buf(65536);
    while (out.size() < n) {
        boost::system::error_code ec;
        // Never asks for more than is still missing, so bytes beyond n stay in the socket for the
        // next call.
        const size_t want = std::min(buf.size(), n - out.size());
        const size_t got = m_conn->read_some(boost::asio::buffer(buf.data(), want), ec);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
        if (ec && !WouldBlock(ec)) break;
        if (got == 0) {
            if (Clock::now() > deadline) break;
            Pause();
        }
    }
    return out;
}

bool ImagePeer::WaitHostClosed(uint32_t timeoutMs) {
    if (!m_conn) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buf[4096];
    for (;;) {
        boost::system::error_code ec;
        const size_t got = m_conn->read_some(boost::asio::buffer(buf), ec);
        // A reset counts as closed just like an orderly end of stream; data still arriving before
        // it is read and discarded.
        if (ec == boost::asio::error::eof || (ec && !WouldBlock(ec))) return true;
        if (got == 0) {
            if (Clock::now() > deadline) return false;
            Pause();
        }
    }
}

void ImagePeer::CloseConnection() {
    StopStream();
    if (!m_conn) return;
    boost::system::error_code ec;
    m_conn->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    m_conn->close(ec);
    // Without a socket object, Connected() is false and later sends and receives return at once.
    m_conn.reset();
}

void ImagePeer::ResetConnection() {
    StopStream();
    if (!m_conn) return;
    boost::system::error_code ec;
    m_conn->set_option(boost::asio::socket_base::linger(true, 0), ec);  // close sends RST
    m_conn->close(ec);
    m_conn.reset();
}

void ImagePeer::StopListening() {
    boost::system::error_code ec;
    m_acceptor.close(ec);
}

}  // namespace fpdtest
