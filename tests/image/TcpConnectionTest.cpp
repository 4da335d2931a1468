// TcpConnect, tcp_connect_handler and TcpReconnect against a TCP peer on the
// test's own address (fpdtest::LoopbackAddress()), image port 27999.
#include "common/ImageHarness.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "common/hooks/CRecvBufferTestHook.h"
#include "platform/SocketTuning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using fpdtest::AppendTestUnit;
using fpdtest::ImageChannelHarness;
using fpdtest::ImagePeer;
using Clock = std::chrono::steady_clock;

uint32_t ElapsedMs(Clock::time_point since) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(TcpConnection, ConnectAppliesTheSettingsEmptiesTheRingAndReceives) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ASSERT_TRUE(peer.Listening());
    ImageChannelHarness h(peer.Ip());
    CImageChannel& c = h.Channel();
    // Bytes a previous connection left: a unit still waiting for its tail.
    std::vector<uint8_t> stale;
    AppendTestUnit(stale, 99, 1000);
    stale.resize(500);
    ASSERT_TRUE(CRecvBufferTestHook::Receive(CImageChannelTestHook::Ring(c), stale.data(), 500));
    h.Start();

    ASSERT_TRUE(h.ConnectTo(peer));
    EXPECT_TRUE(h.SocketOpen());
    EXPECT_EQ(c.State(), Closed);  // the caller sets it
    EXPECT_TRUE(h.Sink().ImageStates().empty());
    EXPECT_EQ(CImageChannelTestHook::Ring(c).Available(), 0u);

    {
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(c));
        CImageChannel::TcpSocket& s = *CImageChannelTestHook::Socket(c);
        boost::asio::socket_base::keep_alive keepAlive;
        s.get_option(keepAlive);
        EXPECT_TRUE(keepAlive.value());
        uint32_t idle = 0, interval = 0;
        int probes = 0;
        ASSERT_TRUE(fpd::platform::GetKeepAliveTiming(s.native_handle(), &idle, &interval, &probes));
        EXPECT_EQ(idle, 3000u);
        EXPECT_EQ(interval, 1000u);
        EXPECT_EQ(probes, 10);
        // The size in effect (the request, or the kernel's cap) is logged.
        const int rcv = fpd::platform::GetSocketBufferSize(s.native_handle(), true);
        const int snd = fpd::platform::GetSocketBufferSize(s.native_handle(), false);
        EXPECT_GT(rcv, 0);
        EXPECT_LE(rcv, 0x1800000);
        EXPECT_GT(snd, 0);
        EXPECT_LE(snd, 0x400000);
        EXPECT_EQ(h.CountLines(L"Image socket buffers: receive " + std::to_wstring(rcv) +
                               L" bytes (asked 25165824), send " + std::to_wstring(snd) +
                               L" bytes (asked 4194304)"),
                  1u);
        EXPECT_EQ(s.local_endpoint().address().to_string(), "127.0.0.1");
        EXPECT_EQ(s.remote_endpoint().port(), 27999);
    }

    // The receive chain runs: separate sends arrive one after the other.
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        std::vector<uint8_t> unit;
        AppendTestUnit(unit, seq, 20000);
        ASSERT_TRUE(peer.Send(unit.data(), unit.size()));
        ASSERT_TRUE(h.Sink().WaitForPackets(seq, 3000));
    }
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_EQ(h.Sink().OrderErrors(), 0u);
    EXPECT_NE(c.LastRecvTick(), 0u);
}

TEST(TcpConnection, RefusedConnectFailsAfterTheWaitAndLeavesNoSocket) {
    ImageChannelHarness h(fpdtest::LoopbackAddress());  // nothing listens there
    h.Start();
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(h.Connect());
    const uint32_t ms = ElapsedMs(t0);
    EXPECT_GE(ms, 550u);   // refused at once, but reported only after the wait
    EXPECT_LT(ms, 3000u);
    EXPECT_FALSE(h.HasSocket());
    ASSERT_TRUE(ImageChannelHarness::WaitFor(
        [&] { return h.CountLinesStarting(L"tcp_connect_handler code:") > 0; }, 1000));
    EXPECT_EQ(h.CountLines(L"tcp_connect_handler code:" +
                           std::to_wstring(boost::asio::error::connection_refused)),
              1u);
    EXPECT_EQ(h.Channel().State(), Closed);
}

TEST(TcpConnection, UnusableAddressesFailAtOnceWithoutALine) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    const std::string remote = peer.Ip();
    struct Case {
        const char* local;
        const char* remote;
    } cases[] = {
        {"192.0.2.1", remote.c_str()},   // an address of no adapter here: the bind fails
        {"not-an-ip", remote.c_str()},
        {"127.0.0.1", "999.1.1.1"},
        {"::1", remote.c_str()},          // the image channel is IPv4
    };
    ImageChannelHarness h(peer.Ip());
    h.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " -> " + c.remote);
        h.SetRemoteIp(c.remote);
        const Clock::time_point t0 = Clock::now();
        EXPECT_FALSE(h.Channel().TcpConnect(c.local));
        EXPECT_LT(ElapsedMs(t0), 300u);
        EXPECT_FALSE(h.HasSocket());
    }
    EXPECT_EQ(h.CountLinesStarting(L"tcp_connect_handler"), 0u);
}

TEST(TcpConnection, ReconnectWhileASocketIsHeldReturnsFalseSilently) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    h.ClearLines();
    EXPECT_FALSE(h.Channel().TcpReconnect());  // open socket held
    {
        // Held across the call, so the cancelled receive cannot release the
        // closed socket before TcpReconnect looks (the lock is re-entrant).
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(h.Channel()));
        boost::system::error_code ignored;
        CImageChannelTestHook::Socket(h.Channel())->close(ignored);
        EXPECT_FALSE(h.Channel().TcpReconnect());  // closed but still held
        EXPECT_TRUE(h.HasSocket());
    }
    // The closed socket's receive completes as cancelled and releases it; nothing from TcpReconnect.
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));
    EXPECT_EQ(h.CountLinesStarting(L"Start TcpReconnect"), 0u);
    EXPECT_EQ(h.CountLinesStarting(L"TcpReconnect"), 0u);
}

TEST(TcpConnection, ReconnectFromNoSocketLogsItsOutcome) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.Channel().TcpReconnect());
    ASSERT_TRUE(peer.Accept());
    int32_t handle;
    {
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(h.Channel()));
        handle = static_cast<int32_t>(CImageChannelTestHook::Socket(h.Channel())->native_handle());
    }
    EXPECT_EQ(h.CountLines(L"Start TcpReconnect"), 1u);
    EXPECT_EQ(h.CountLines(L"TcpReconnect successful! socket = " + std::to_wstring(handle)), 1u);

    peer.StopListening();
    peer.CloseConnection();
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));
    EXPECT_FALSE(h.Channel().TcpReconnect());
    EXPECT_EQ(h.CountLines(L"Start TcpReconnect"), 2u);
    EXPECT_EQ(h.CountLines(L"TcpReconnect failed!"), 1u);
    EXPECT_FALSE(h.HasSocket());
}

// A completion of a socket that is no longer the member's (replaced by a
// newer connect) must leave the current socket, its state and its data
// alone.
TEST(TcpConnection, CompletionsOfAnEarlierSocketLeaveTheCurrentOneAlone) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    CImageChannel& c = h.Channel();
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    boost::shared_ptr<CImageChannel::TcpSocket> first;
    {
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(c));
        first = CImageChannelTestHook::Socket(c);
    }
    ASSERT_TRUE(h.ConnectTo(peer));  // replaces (and ends) the first socket
    c.SetState(Ok);
    // The first socket's pending receive ends on the I/O thread: cancelled,
    // or as end of stream when the shutdown wakes it before the close.
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return h.CountLinesStarting(L"tcp_recv_handler code:") == 1; }, 5000));
    // Late completions of the first socket, as they could still arrive.
    CImageChannelTestHook::RecvHandler(c, boost::asio::error::connection_reset, 0, first);
    CImageChannelTestHook::ConnectHandler(c, boost::system::error_code(), first);
    EXPECT_FALSE(CImageChannelTestHook::ConnectEvent(c).Wait(0));  // no stale signal for a later connect
    EXPECT_TRUE(h.SocketOpen());
    EXPECT_EQ(c.State(), Ok);
    EXPECT_TRUE(h.Sink().ImageStates().empty());

    std::vector<uint8_t> unit;
    AppendTestUnit(unit, 5, 1000);
    ASSERT_TRUE(peer.Send(unit.data(), unit.size()));
    ASSERT_TRUE(h.Sink().WaitForPackets(1, 3000));
    EXPECT_EQ(h.Sink().Packets()[0].seq, 5u);
}


// A connect that waits for a pending read of the previous socket starts
// when that read completes, also when handling the completion throws (as a
// log call on the receive error path can).
TEST(TcpConnection, AConnectWaitingForAReadStartsAlthoughTheReadsCompletionThrows) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    CImageChannel& c = h.Channel();
    std::atomic<bool> throwNow{false};
    CImageChannelTestHook::SetOnReceiveError(c, [&] {
        if (throwNow.exchange(false)) throw std::runtime_error("injected");
    });
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    std::vector<uint8_t> unit;
    AppendTestUnit(unit, 1, 1000);
    ASSERT_TRUE(peer.Send(unit.data(), unit.size()));
    ASSERT_TRUE(h.Sink().WaitForPackets(1, 3000));  // a read into the ring is pending now
    throwNow = true;
    EXPECT_TRUE(h.ConnectTo(peer));  // replaces the socket: that read ends, and throws
    EXPECT_FALSE(throwNow.load());
    EXPECT_TRUE(h.SocketOpen());
}

// A read into the ring that fails to start leaves no read counted as
// pending: the next connect does not wait for it.
TEST(TcpConnection, AReadThatFailsToStartDoesNotHoldBackTheNextConnect) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    CImageChannel& c = h.Channel();
    std::atomic<bool> throwNow{false};
    CImageChannelTestHook::SetBeforeImageRead(c, [&] {
        if (throwNow.exchange(false)) throw std::bad_alloc();
    });
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    throwNow = true;
    std::vector<uint8_t> unit;
    AppendTestUnit(unit, 1, 1000);
    ASSERT_TRUE(peer.Send(unit.data(), unit.size()));
    // The failed start takes the connection down as a receive error does.
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 3000));
    EXPECT_FALSE(throwNow.load());
    EXPECT_EQ(CImageChannelTestHook::ReadsArmed(c), 0);
    EXPECT_TRUE(h.ConnectTo(peer));
    EXPECT_TRUE(h.SocketOpen());
}

}  // namespace
