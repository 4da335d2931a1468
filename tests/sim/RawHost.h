// A host made of raw sockets, to test the simulator without the library:
// a command socket on (ip, port) and a heartbeat socket on (ip, port + 1),
// with receives bounded in time.
#ifndef FPDTEST_SIM_RAWHOST_H
#define FPDTEST_SIM_RAWHOST_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "DemoSink.h"
#include "DetectorSimulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fpdtest {

struct Datagram {
    std::vector<uint8_t> bytes;
    std::string fromIp;
    uint16_t fromPort = 0;
};

class RawHost {
public:
    RawHost(const std::string& ip, uint16_t port)
        : m_cmd(m_io), m_hb(m_io) {
        const auto addr = boost::asio::ip::make_address(ip);
        m_cmd.open(boost::asio::ip::udp::v4());
        m_cmd.bind({addr, port});
        m_hb.open(boost::asio::ip::udp::v4());
        m_hb.bind({addr, static_cast<uint16_t>(port + 1)});
    }

    void SendCmd(const std::vector<uint8_t>& bytes, const std::string& ip, uint16_t port) {
        m_cmd.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address(ip), port});
    }
    void SendHb(const std::vector<uint8_t>& bytes, const std::string& ip, uint16_t port) {
        m_hb.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address(ip), port});
    }
    // One datagram within timeoutMs, or false.
    bool ReceiveCmd(Datagram* d, uint32_t timeoutMs) { return Receive(m_cmd, d, timeoutMs); }
    bool ReceiveHb(Datagram* d, uint32_t timeoutMs) { return Receive(m_hb, d, timeoutMs); }
    // Drops whatever is queued on the command socket.
    void DrainCmd() {
        Datagram d;
        while (Receive(m_cmd, &d, 0)) {}
    }

private:
    bool Receive(boost::asio::ip::udp::socket& s, Datagram* d, uint32_t timeoutMs) {
        std::vector<uint8_t> buf(65536);
        boost::asio::ip::udp::endpoint from;
        bool got = false;
        size_t n = 0;
        s.async_receive_from(boost::asio::buffer(buf), from, [&](const boost::system::error_code& ec, size_t len) {
            if (!ec) {
                got = true;
                n = len;
            }
        });
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(timeoutMs));
        if (!m_io.stopped()) {
            s.cancel();
            m_io.restart();
            m_io.run();  // lets the cancelled receive finish
        }
        if (!got) return false;
        buf.resize(n);
        d->bytes = std::move(buf);
        d->fromIp = from.address().to_string();
        d->fromPort = from.port();
        return true;
    }

    boost::asio::io_context m_io;
    boost::asio::ip::udp::socket m_cmd;
    boost::asio::ip::udp::socket m_hb;
};

// Reads from a TCP socket until `want` bytes, end of stream or timeoutMs.
// Returns the error that ended it (eof, reset...), or success / timed_out.
inline boost::system::error_code ReadFor(boost::asio::ip::tcp::socket& s, boost::asio::io_context& io,
                                         std::vector<uint8_t>* out, size_t want, uint32_t timeoutMs) {
    boost::system::error_code result = boost::asio::error::timed_out;
    std::vector<uint8_t> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool done = false;
    std::function<void()> arm;
    arm = [&] {
        s.async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                if (ec != boost::asio::error::operation_aborted) result = ec;
                done = true;
                return;
            }
            out->insert(out->end(), buf.begin(), buf.begin() + n);
            if (out->size() >= want) {
                result = {};
                done = true;
                return;
            }
            arm();
        });
    };
    arm();
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    if (!done) {
        s.cancel();
        io.restart();
        io.run();
    }
    return result;
}

// Starts a simulator; a failure names the socket and the reason.
inline ::testing::AssertionResult Started(fpd::sim::CDetectorSimulator& sim) {
    std::string error;
    if (sim.Start(&error)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the simulator did not start: " << error;
}

// Feeds an image stream to a sink the way the library's image dispatch does:
// find the marker, ask CheckPacketFormat, deliver complete packets in place,
// skip one byte on false, stop at an incomplete packet. Returns the bytes used.
inline size_t FeedStream(fpd::sim::CDemoSink& sink, const std::vector<uint8_t>& s) {
    size_t pos = 0;
    while (s.size() - pos > 4) {
        if (std::memcmp(&s[pos], "IRSP", 4) != 0) { ++pos; continue; }
        bool complete = false;
        int32_t len = 0;
        if (!sink.CheckPacketFormat(&s[pos + 4], static_cast<int32_t>(s.size() - pos - 4), &complete, &len)) {
            ++pos;
            continue;
        }
        if (!complete) break;
        sink.OnPacketReceived(&s[pos + 4], len, nullptr);
        pos += 4 + static_cast<size_t>(len);
    }
    return pos;
}

}  // namespace fpdtest

#endif
