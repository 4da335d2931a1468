// Reception over TCP: the error path, back-pressure, closing during a stall
// and the ring reset of a new connection. Each test's detector has an address
// of its own (fpdtest::LoopbackAddress()), image port 27999.
#include "common/ImageHarness.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "wire/Packets.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using fpdtest::AppendTestUnit;
using fpdtest::ImageChannelHarness;
using fpdtest::ImagePeer;
using fpdtest::kNotConnect;
using fpdtest::ImageTestSink;
using fpdtest::MakeTestStream;

const std::wstring kTooSlow = L"Tcp dispatch is too slow. please check OnPacketReceived() !";

TEST(ImageReceive, PeerClosingGivesExactlyOneNotConnect) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    // Counts the receive error path's entries, each of which takes m_tcpLock.
    std::atomic<int> errorPaths{0};
    CImageChannelTestHook::SetOnReceiveError(h.Channel(), [&] { ++errorPaths; });
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    h.Channel().SetState(Ok);  // as Open sets it
    // A sink may send from inside the notification, which the handler makes
    // while it holds m_tcpLock: the lock is re-entrant, so this returns.
    std::atomic<int32_t> sendResult{-100};
    h.Sink().SetStateHook([&](int32_t) {
        const unsigned char msg[4] = {1, 2, 3, 4};
        sendResult = h.Channel().SendImageSyncMsg(msg, 4);
    });

    peer.CloseConnection();
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));
    // Nothing more follows: the socket is released, so no read is armed, and
    // a handler posted now runs after every completion already queued.
    std::atomic<bool> drained{false};
    boost::asio::post(CImageChannelTestHook::IoService(h.Channel()), [&] { drained = true; });
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return drained.load(); }, 2000));
    EXPECT_NE(sendResult.load(), -100);
    EXPECT_NE(sendResult.load(), -4);  // the socket is still held during the notification
    EXPECT_EQ(h.Sink().ImageStates(), std::vector<int32_t>{Not_connect});
    EXPECT_EQ(h.Channel().State(), Not_connect);
    EXPECT_EQ(h.CountLines(L"tcp_recv_handler code:" + std::to_wstring(boost::asio::error::eof)), 1u);
    EXPECT_EQ(errorPaths.load(), 1);  // the lock was taken once
    EXPECT_EQ(h.CountLines(kNotConnect), 1u);
}

TEST(ImageReceive, ErrorWhileNotConnectReleasesTheSocketWithoutNotifying) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    h.Channel().SetState(Not_connect);
    peer.CloseConnection();
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));
    EXPECT_TRUE(h.Sink().ImageStates().empty());
    EXPECT_EQ(h.CountLines(kNotConnect), 0u);
    EXPECT_EQ(h.Channel().State(), Not_connect);
}

// A sink far slower than the sender, over three ring-fulls: the receive
// handler stalls (with its warning) instead of dropping, and every packet
// arrives once, in order, with its checksum.
TEST(ImageReceive, SlowSinkOverSeveralRingFullsLosesAndReordersNothing) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Logger()->SetPriority(1);  // no per-packet debug lines
    std::atomic<uint32_t> delivered{0};
    h.Sink().SetPacketHook([&](const unsigned char*, int32_t) {
        if (++delivered % 8 == 0) fpd::platform::SleepMs(2);  // at most ~128 MB/s
    });
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));

    const uint32_t kPacket = 32768 - 4;  // 32 KiB units
    const uint32_t count = 3 * CImageChannel::ImageRing::kCapacity / (kPacket + 4) + 1;
    peer.StartStream(MakeTestStream(0, count, kPacket), 60000);
    ASSERT_TRUE(h.Sink().WaitForPackets(count, 60000));
    EXPECT_TRUE(peer.WaitStream());
    EXPECT_EQ(h.Sink().PacketCount(), count);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_EQ(h.Sink().OrderErrors(), 0u);
    EXPECT_EQ(h.Sink().Packets().back().seq, count - 1);
    EXPECT_GE(h.CountLines(kTooSlow), 1u);  // the ring did run full
    // The dispatch job frees a unit's bytes after the sink has returned.
    EXPECT_TRUE(ImageChannelHarness::WaitFor(
        [&] { return CImageChannelTestHook::Ring(h.Channel()).Available() == 0u; }, 5000));
}

// With a sink that never returns, the receive handler waits for ring space
// forever; the closing flag ends that wait so the I/O thread can be joined.
TEST(ImageReceive, ClosingEndsTheWaitForRingSpace) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Logger()->SetPriority(1);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    h.Sink().SetPacketHook([&](const unsigned char*, int32_t) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    });
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    const uint32_t count = 2 * CImageChannel::ImageRing::kCapacity / 32768;
    peer.StartStream(MakeTestStream(0, count, 32764), 30000);
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return h.CountLines(kTooSlow) > 0; }, 20000));

    CImageChannel& c = h.Channel();
    const auto t0 = std::chrono::steady_clock::now();
    h.SetClosing();
    CImageChannelTestHook::StopAndJoinIoThread(c);  // would hang without the closing flag
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 2000);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    h.Stop();  // the rest of the teardown; the peer's stream then fails
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
}

// Bytes a lost connection left in the ring are discarded by the next
// connect before any byte of the new connection lands behind them.
TEST(ImageReceive, NewConnectionStartsOnAnEmptyRing) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    std::vector<uint8_t> half;
    AppendTestUnit(half, 1, 4000);
    half.resize(2000);  // a unit cut off by the loss
    ASSERT_TRUE(peer.Send(half.data(), half.size()));
    ASSERT_TRUE(ImageChannelHarness::WaitFor(
        [&] { return CImageChannelTestHook::Ring(h.Channel()).Available() == 2000; }, 2000));
    peer.CloseConnection();
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));

    ASSERT_TRUE(h.Channel().TcpReconnect());
    ASSERT_TRUE(peer.Accept());
    std::vector<uint8_t> unit;
    AppendTestUnit(unit, 2, 4000);
    ASSERT_TRUE(peer.Send(unit.data(), unit.size()));
    ASSERT_TRUE(h.Sink().WaitForPackets(1, 3000));
    // No second unit can follow once every byte received has left the ring
    // (a unit is delivered before its bytes are released).
    ASSERT_TRUE(ImageChannelHarness::WaitFor(
        [&] { return CImageChannelTestHook::Ring(h.Channel()).Available() == 0; }, 2000));
    ASSERT_EQ(h.Sink().PacketCount(), 1u);
    EXPECT_EQ(h.Sink().Packets()[0].seq, 2u);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_EQ(h.CountLines(L"Format is invalid! Please check data format!"), 0u);
    EXPECT_EQ(CImageChannelTestHook::Ring(h.Channel()).Available(), 0u);
}

// A sink that throws loses the unit it threw on, not the dispatch job.
TEST(ImageReceive, ASinkThatThrowsLosesOnlyThatUnit) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    std::atomic<bool> checkThrown{false};
    h.Sink().SetCheckHook([&](const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) {
        if (length >= 12 && fpd::wire::GetU32(data + 8) == 2 && !checkThrown.exchange(true)) {
            throw std::runtime_error("check failed");
        }
        return ImageTestSink::ParseTestPacket(data, length, completed, packetLength);
    });
    h.Sink().SetPacketHook([](const unsigned char* data, int32_t) {
        if (fpd::wire::GetU32(data + 8) == 3) throw std::runtime_error("sink failed");
    });
    const std::vector<uint8_t> stream = MakeTestStream(1, 4, 3000);
    ASSERT_TRUE(peer.Send(stream.data(), stream.size()));
    ASSERT_TRUE(h.Sink().WaitForPackets(3, 3000));
    std::vector<uint8_t> later;
    AppendTestUnit(later, 5, 3000);
    ASSERT_TRUE(peer.Send(later.data(), later.size()));
    ASSERT_TRUE(h.Sink().WaitForPackets(4, 3000));
    std::vector<uint32_t> seqs;
    for (const auto& d : h.Sink().Packets()) seqs.push_back(d.seq);
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 3, 4, 5}));  // 2 skipped as rejected; 3 reached the sink
    EXPECT_EQ(h.CountLinesStarting(L"image dispatch: CheckPacketFormat ended by an exception (check failed)"), 1u);
    EXPECT_EQ(h.CountLinesStarting(L"image dispatch: a unit ended by an exception (sink failed)"), 1u);
}

// Reception takes m_tcpLock only on its error path: a thread that holds
// the lock (as a sender waiting for room does, up to 100 ms at a time) does
// not pause it, while the error path still waits for the lock.
TEST(ImageReceive, HoldingTheTcpLockDoesNotPauseReception) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Logger()->SetPriority(1);
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    h.Channel().SetState(Ok);
    const uint32_t count = 200;  // ~6.5 MB, more than one receive's worth many times over
    bool delivered = false;
    bool okWhileHeld = false;
    std::atomic<bool> errorPathReached{false};
    CImageChannelTestHook::SetOnReceiveError(h.Channel(), [&] { errorPathReached = true; });
    {
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(h.Channel()));
        peer.StartStream(MakeTestStream(0, count, 32764), 10000);
        delivered = h.Sink().WaitForPackets(count, 5000);
        peer.WaitStream();
        peer.CloseConnection();
        // The end of stream has reached the handler, whose error path now waits for the lock.
        EXPECT_TRUE(ImageChannelHarness::WaitFor([&] { return errorPathReached.load(); }, 5000));
        okWhileHeld = h.Channel().State() == Ok;
    }
    EXPECT_TRUE(delivered);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_EQ(h.Sink().OrderErrors(), 0u);
    EXPECT_TRUE(okWhileHeld);  // the take-down waited for the lock
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));
    EXPECT_EQ(h.Sink().ImageStates(), std::vector<int32_t>{Not_connect});
}

// The same with a real caller: it loops SendImageSyncMsg towards a detector
// that does not read, so each send waits out its 100 ms holding the lock.
TEST(ImageReceive, ACallerWaitingToSendDoesNotPauseReception) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Logger()->SetPriority(1);
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    std::atomic<bool> stop{false};
    std::atomic<int> timedOut{0};
    std::thread caller([&] {
        const std::vector<unsigned char> msg(64 * 1024, 0x5A);
        while (!stop) {
            if (h.Channel().SendImageSyncMsg(msg.data(), static_cast<int32_t>(msg.size())) == 0) ++timedOut;
        }
    });
    const bool stalled = ImageChannelHarness::WaitFor([&] { return timedOut.load() >= 1; }, 10000);
    const uint32_t count = 512;  // 16 MiB: 512 receives, each needed the lock before
    const auto t0 = std::chrono::steady_clock::now();
    peer.StartStream(MakeTestStream(0, count, 32764), 30000);
    const bool delivered = h.Sink().WaitForPackets(count, 30000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const int sendsMeanwhile = timedOut.load();
    stop = true;
    caller.join();
    EXPECT_TRUE(peer.WaitStream());
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(delivered);
    // Tens of ms unhindered (about 3 s under ThreadSanitizer on two busy
    // cores); about 8 s when each receive waits for the caller.
    EXPECT_LT(ms.count(), 5000);
    EXPECT_GE(sendsMeanwhile, 1);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
}

}  // namespace

// The dispatch job parks while the ring holds no complete unit. With its
// longest wait far beyond the bounds here, the connect's reset request and
// each burst of bytes must wake it: a reset requested while it is parked is
// performed, the bursts arrive whole and in order, a unit split over two
// bursts waits for its second half, and Stop ends the parked job at once.
TEST(ImageReceive, TheParkedDispatchJobWakesForTheResetAndForEachBurst) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    CImageChannelTestHook::DispatchJob(h.Channel()).SetMaxWaitMs(60000);
    h.Start();
    CWorkSignal& signal = CImageChannelTestHook::DispatchJob(h.Channel()).Signal();
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return signal.IsParked(); }, 5000));
    ASSERT_TRUE(h.ConnectTo(peer));  // waits up to 2 s for the reset
    uint32_t seq = 1;
    for (int burst = 1; burst <= 3; ++burst) {
        ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return signal.IsParked(); }, 5000));
        const std::vector<uint8_t> units = MakeTestStream(seq, 5, 300);
        seq += 5;
        ASSERT_TRUE(peer.Send(units.data(), units.size()));
        EXPECT_TRUE(h.Sink().WaitForPackets(5u * burst, 10000)) << "burst " << burst;
    }
    std::vector<uint8_t> unit;
    AppendTestUnit(unit, seq, 400);
    const uint32_t checks = h.Sink().CheckCalls();
    ASSERT_TRUE(peer.Send(unit.data(), 150));
    // The job has looked at the first half (and found it incomplete).
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return h.Sink().CheckCalls() > checks; }, 5000));
    EXPECT_EQ(h.Sink().PacketCount(), 15u);
    ASSERT_TRUE(peer.Send(unit.data() + 150, unit.size() - 150));
    EXPECT_TRUE(h.Sink().WaitForPackets(16, 10000));
    const auto packets = h.Sink().Packets();
    ASSERT_EQ(packets.size(), 16u);
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(packets[k].seq, k + 1);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);

    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return signal.IsParked(); }, 5000));
    const uint32_t t0 = fpd::platform::TickCount();
    h.Stop();
    EXPECT_LT(fpd::platform::TickCount() - t0, 10000u);
    EXPECT_FALSE(CImageChannelTestHook::DispatchJob(h.Channel()).IsRunning());
}
