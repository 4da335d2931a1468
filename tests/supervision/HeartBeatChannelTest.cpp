// The heartbeat channel built alone, without a connection: only its wiring.
#include "common/CmdFixture.h"
#include "common/hooks/CHeartBeatChannelTestHook.h"

#include "supervision/HeartBeatChannel.h"
#include "wire/Packets.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace fpdtest;

namespace {

// Runs a CHeartBeatChannel with nothing behind it but callbacks, and takes it over loopback
// through setup, filtered receive, send and stop. LoneHeartBeatChannel supplies the callbacks and
// records what they are given; the test reads the deliveries as a copy made under a mutex, because
// they are written while the channel's I/O runs. StartIo has to come before
// SetupHeartBeatConnection, and Stop before the recorders go away.
struct Delivered {
    Bytes bytes;
    std::string sender;
    uint16_t senderPort;
};

// A channel wired to plain recorders instead of a connection.
class LoneHeartBeatChannel : private IHeartBeatDelivery {
public:
    explicit LoneHeartBeatChannel(const CmdSlot& slot) : m_slot(slot) {
        CHeartBeatChannel::Wiring w;
        w.remoteIp = m_slot.detectorIp.c_str();
        w.closing = &m_closing;
        w.onIoThreadStart = [this] { ++m_threadStarts; };
        w.openBoundSocket = [](CHeartBeatChannel::io_context& io, const char* ip, uint16_t port,
                               boost::shared_ptr<CHeartBeatChannel::UdpSocket>* out) {
            auto socket = boost::make_shared<CHeartBeatChannel::UdpSocket>(io);
            boost::system::error_code ec;
            socket->open(boost::asio::ip::udp::v4(), ec);
            if (!ec) socket->bind({boost::asio::ip::make_address(ip), port}, ec);
            if (ec) return static_cast<int32_t>(FPD_ERR_GENERAL);
            *out = socket;
            return static_cast<int32_t>(FPD_OK);
        };
        w.deliver = this;
        m_channel.Wire(std::move(w));
    }
    ~LoneHeartBeatChannel() {
        m_channel.Stop();
    }
    CHeartBeatChannel& channel() { return m_channel; }
    std::vector<Delivered> delivered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }
    int threadStarts() const { return m_threadStarts.load(); }

private:
    void DeliverHeartBeat(const unsigned char* data, uint32_t length, const char* sender,
                          uint16_t senderPort) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delivered.push_back({Bytes(data, data + length), sender, senderPort});
    }
    CmdSlot m_slot;
    std::atomic<bool> m_closing{false};
    std::atomic<int> m_threadStarts{0};
    std::mutex m_mutex;
    std::vector<Delivered> m_delivered;
    CHeartBeatChannel m_channel;
};

}  // namespace

TEST(HeartBeatChannel, WorksAloneThroughItsWiring) {
    const CmdSlot slot = MakeCmdSlot();
    const uint16_t heartBeatPort = static_cast<uint16_t>(slot.port + 1);
    LoneHeartBeatChannel lone(slot);
    CHeartBeatChannel& hb = lone.channel();
    EXPECT_EQ(hb.SetupHeartBeatConnection("127.0.0.1", heartBeatPort), FPD_ERR_GENERAL);  // no I/O service yet
    hb.StartIo();
    ASSERT_EQ(hb.SetupHeartBeatConnection("127.0.0.1", heartBeatPort), FPD_OK);
    ASSERT_TRUE(WaitUntil([&] { return lone.threadStarts() == 1; }, 2000));

    // A datagram from another address is not handed on.
    UdpPeer stranger(LoopbackAddress(), heartBeatPort);
    ASSERT_TRUE(stranger.SendTo("127.0.0.1", heartBeatPort, Bytes{1, 2, 3}));
    // The detector's own datagram is stamped and handed on with its sender.
    UdpPeer detector(slot.detectorIp, heartBeatPort);
    const Bytes beat = {0x70, 0x5F, 0xAB, 0x8D, 0xFF, 0, 0, 0};
    ASSERT_TRUE(detector.SendTo("127.0.0.1", heartBeatPort, beat));
    ASSERT_TRUE(WaitUntil([&] { return !lone.delivered().empty(); }, 2000));
    EXPECT_NE(hb.LastRecvTick(), 0u);
    const std::vector<Delivered> d = lone.delivered();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].bytes, beat);
    EXPECT_EQ(d[0].sender, slot.detectorIp);
    EXPECT_EQ(d[0].senderPort, heartBeatPort);

    // The host's heartbeat leaves from the heartbeat socket.
    unsigned char packet[fpd::wire::kHeartBeatSize];
    fpd::wire::BuildHeartBeat(packet);
    EXPECT_EQ(hb.SendHeartBeat(slot.detectorIp.c_str(), heartBeatPort, packet), 64);
    const auto got = detector.Receive(2000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fromPort, heartBeatPort);
    EXPECT_EQ(got->bytes.size(), 64u);

    // Stop ends the thread and releases the socket; sending then gives 0.
    hb.Stop();
    EXPECT_FALSE(CHeartBeatChannelTestHook::HasIoThread(hb));
    EXPECT_FALSE(CHeartBeatChannelTestHook::Socket(hb));
    EXPECT_EQ(hb.SendHeartBeat(slot.detectorIp.c_str(), heartBeatPort, packet), 0);
}
