// A stand-in for the detector's image port: a TCP listener on one test
// address, port 27999, that accepts the host's image connection and sends
// or receives bytes on it. Also the test packet format of the image stream.
//
// Every operation is bounded by a deadline; the peer's sockets are
// non-blocking and polled, so a stalled host never hangs a test.
#ifndef FPDTEST_COMMON_IMAGEPEER_H
#define FPDTEST_COMMON_IMAGEPEER_H

#include "common/Loopback.h"
#include "wire/Packets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fpdtest {

constexpr uint16_t kImagePort = fpd::wire::kImagePort;

// Test packet (the caller's protocol inside an "IRSP" unit):
//   0  u16 type (free; wire::kTracedPacketWord, 0xAB67, makes the library trace it)
//   2  u16 reserved
//   4  u32 total length of the packet, header and checksum included
//   8  u32 sequence number
//  12  payload
//  L-4 u32 checksum (FNV-1a over bytes 0 .. L-5)
constexpr uint32_t kTestPacketHeader = 12;
constexpr uint32_t kTestPacketMin = 16;
constexpr uint32_t kTestPacketMax = 32892;  // a unit fills one ring slot at most

uint32_t TestChecksum(const uint8_t* data, size_t n);
// The packet alone.
std::vector<uint8_t> MakeTestPacket(uint32_t seq, uint32_t totalLength, uint16_t type = 0x1234);
// Appends "IRSP" and the packet.
void AppendTestUnit(std::vector<uint8_t>& out, uint32_t seq, uint32_t totalLength, uint16_t type = 0x1234);
// A stream of count units of the given packet length, sequence from firstSeq.
std::vector<uint8_t> MakeTestStream(uint32_t firstSeq, uint32_t count, uint32_t totalLength);

class ImagePeer {
public:
    // Listens on ip:port at once; Listening() tells whether that worked.
    explicit ImagePeer(const std::string& ip, uint16_t port = kImagePort);
    ~ImagePeer();
    ImagePeer(const ImagePeer&) = delete;
    ImagePeer& operator=(const ImagePeer&) = delete;

    bool Listening() const { return m_acceptor.is_open(); }
    // The address it listens on.
    std::string Ip() const { return m_endpoint.address().to_string(); }
    // Accepts the next connection (dropping the current one).
    bool Accept(uint32_t timeoutMs = 2000);
    bool Connected() const { return m_conn && m_conn->is_open(); }

    // Sends all bytes; false on error or when the deadline passes.
    bool Send(const void* data, size_t n, uint32_t timeoutMs = 5000);
    // Sends until all bytes are accepted, an error, or no byte was accepted
    // for stallMs (the host's window is closed); returns how many were.
    size_t SendUntilStalled(const void* data, size_t n, uint32_t stallMs = 300);
    // Bytes the connection's send queue still holds (not yet acknowledged by
    // the host); 0 without a connection.
    size_t UnacknowledgedBytes() const;
    // Sends in the background (one stream at a time); WaitStream joins it.
    void StartStream(std::vector<uint8_t> bytes, uint32_t timeoutMs = 20000);
    bool WaitStream();

    // Reads until n bytes arrived, the peer closed, or the deadline passed;
    // returns what arrived.
    std::vector<uint8_t> Receive(size_t n, uint32_t timeoutMs = 2000);
    // True when the host closed its end (end of stream seen) within timeoutMs.
    bool WaitHostClosed(uint32_t timeoutMs = 2000);

    // Orderly close of the accepted connection (the host sees end of stream).
    void CloseConnection();
    // Ends the accepted connection with a reset (RST), as a detector that
    // restarts; what its send queue held is lost.
    void ResetConnection();
    // Stops listening (a connect is then refused).
    void StopListening();
    // Listens again after StopListening; false when that failed.
    bool Listen();

private:
    void StopStream();

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::endpoint m_endpoint;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_conn;
    std::thread m_streamThread;
    std::atomic<bool> m_stopStream{false};
    std::atomic<bool> m_streamOk{false};
};

}  // namespace fpdtest

#endif
