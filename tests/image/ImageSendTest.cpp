// SendImageSyncMsg and its writability wait. Each test's detector has an
// address of its own (fpdtest::LoopbackAddress()), image port 27999.
#include "common/ImageHarness.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "platform/SocketWait.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using fpdtest::ImageChannelHarness;
using fpdtest::ImagePeer;
using Clock = std::chrono::steady_clock;

std::vector<unsigned char> Message(size_t n, unsigned char first) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(ImageSend, WithoutAnOpenSocketTheResultIsMinus4) {
    ImageChannelHarness h(fpdtest::LoopbackAddress());
    const auto msg = Message(10, 1);
    EXPECT_EQ(h.Channel().SendImageSyncMsg(msg.data(), 10), -4);
    EXPECT_EQ(h.CountLines(L"SendImageSyncMsg: nLen=10, nResult=-4"), 1u);

    // A closed socket still held is no open socket either.
    boost::asio::io_context io;
    {
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(h.Channel()));
        CImageChannelTestHook::StoreSocket(h.Channel(), boost::make_shared<CImageChannel::TcpSocket>(io));
    }
    EXPECT_EQ(h.Channel().SendImageSyncMsg(msg.data(), 10), -4);
    EXPECT_EQ(h.CountLines(L"SendImageSyncMsg: nLen=10, nResult=-4"), 2u);
    fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(h.Channel()));
    CImageChannelTestHook::StoreSocket(h.Channel(), nullptr);
}

TEST(ImageSend, ResultsOnAnOpenConnection) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    CImageChannel& c = h.Channel();
    const auto msg = Message(1000, 7);

    // Length 0: nothing sent, nothing logged.
    h.ClearLines();
    EXPECT_EQ(c.SendImageSyncMsg(msg.data(), 0), 0);
    EXPECT_EQ(c.SendImageSyncMsg(nullptr, 0), 0);
    EXPECT_TRUE(h.Lines().empty());

    // Refused arguments: a failure, never a send of a huge length.
    EXPECT_EQ(c.SendImageSyncMsg(msg.data(), -1), -1);
    EXPECT_EQ(c.SendImageSyncMsg(nullptr, 5), -1);
    EXPECT_EQ(h.CountLines(L"SendImageSyncMsg: nLen=-1, nResult=-1"), 1u);
    EXPECT_EQ(h.CountLines(L"SendImageSyncMsg: nLen=5, nResult=-1"), 1u);

    // A message goes out unchanged, and the peer gets exactly it.
    h.ClearLines();
    EXPECT_EQ(c.SendImageSyncMsg(msg.data(), 1000), 1000);
    EXPECT_EQ(peer.Receive(2000, 300), msg);
    EXPECT_TRUE(h.Lines().empty());
}

TEST(ImageSend, MessagesStartingWithAB67AreTracedWhateverTheResult) {
    ImageChannelHarness h(fpdtest::LoopbackAddress());  // no connection: every send gives -4
    CImageChannel& c = h.Channel();
    std::vector<unsigned char> traced = Message(40, 0);
    traced[0] = 0x67;
    traced[1] = 0xAB;
    std::vector<unsigned char> reversed = traced;
    reversed[0] = 0xAB;
    reversed[1] = 0x67;
    const unsigned char single[1] = {0x67};

    EXPECT_EQ(c.SendImageSyncMsg(traced.data(), 40), -4);
    EXPECT_EQ(c.SendImageSyncMsg(traced.data(), 3), -4);
    EXPECT_EQ(c.SendImageSyncMsg(reversed.data(), 40), -4);
    EXPECT_EQ(c.SendImageSyncMsg(single, 1), -4);
    std::vector<std::wstring> traces;
    for (const auto& line : h.Lines()) {
        if (line.second.compare(0, 6, L">fpdt:") == 0) {
            EXPECT_EQ(line.first, LogLevel::Debug);
            traces.push_back(line.second);
        }
    }
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].size(), 6u + 26u * 3u);  // at most 26 bytes
    EXPECT_EQ(traces[0].compare(0, 15, L">fpdt:67 AB 02 "), 0);
    EXPECT_EQ(traces[1], L">fpdt:67 AB 02 ");
}

// A peer that never reads, and messages larger than all the buffers between
// the two: a send is partial (named in an alarm line), and soon a send finds
// no room for 100 ms and returns 0 without a line.
TEST(ImageSend, FullSendBufferGivesPartialSendsThenZeroAfterTheWait) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    CImageChannel& c = h.Channel();
    const int32_t kLen = 32 << 20;
    const std::vector<unsigned char> msg(kLen, 0x5A);
    bool partial = false;
    bool zero = false;
    for (int i = 0; i < 20 && !zero; ++i) {
        const size_t linesBefore = h.Lines().size();
        const Clock::time_point t0 = Clock::now();
        const int32_t r = c.SendImageSyncMsg(msg.data(), kLen);
        ASSERT_GE(r, 0);
        if (r == 0) {
            zero = true;
            EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 90);
            EXPECT_EQ(h.Lines().size(), linesBefore);
        } else if (r < kLen) {
            partial = true;
            EXPECT_EQ(h.CountLines(L"Alarm: tcp send partially, sent bytes=" + std::to_wstring(r) + L"/" +
                                   std::to_wstring(kLen)),
                      1u);
        }
    }
    EXPECT_TRUE(zero);
    EXPECT_TRUE(partial);
}

// A caller looping on a connection whose detector does not read waits for
// room without m_tcpLock: neither Close nor the receive error path is held
// up. (Holding the lock through each wait, such a caller took it back at
// once after every wait, and the others could wait for minutes: the caller
// here gives up after kGiveUpMs so that such a run still ends.)
TEST(ImageSend, ACallerLoopingOnAStalledConnectionHoldsUpNoTakeDown) {
    constexpr long kGiveUpMs = 5000;
    constexpr long kBoundMs = 1500;
    for (const bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "Close" : "the detector drops the connection");
        ImagePeer peer(fpdtest::LoopbackAddress());
        ImageChannelHarness h(peer.Ip());
        h.Logger()->SetPriority(1);
        h.Start();
        ASSERT_TRUE(h.ConnectTo(peer));
        h.Channel().SetState(Ok);
        std::atomic<int> timedOut{0};
        std::atomic<int32_t> last{0};
        const Clock::time_point start = Clock::now();
        std::thread caller([&] {
            const std::vector<unsigned char> msg(64 * 1024, 0x5A);
            while (Clock::now() - start < std::chrono::milliseconds(kGiveUpMs)) {
                const int32_t r = h.Channel().SendImageSyncMsg(msg.data(), static_cast<int32_t>(msg.size()));
                last = r;
                if (r < 0) break;  // the connection is gone
                if (r == 0) ++timedOut;
            }
        });
        ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return timedOut.load() >= 2; }, 4000));
        const Clock::time_point t0 = Clock::now();
        if (byClose) {
            h.Stop();  // as Close stops the image channel
        } else {
            peer.CloseConnection();
            ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, static_cast<uint32_t>(kGiveUpMs + 2000));
        }
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        caller.join();
        EXPECT_LT(ms, kBoundMs);
        EXPECT_FALSE(h.HasSocket());
        // The caller learnt that the connection is gone: no socket, or (the
        // detector's close seen first) a failed send.
        if (byClose) {
            EXPECT_EQ(last.load(), -4);
        } else {
            EXPECT_LT(last.load(), 0);
        }
        EXPECT_EQ(h.Sink().ImageStates(), std::vector<int32_t>{byClose ? Closed : Not_connect});
    }
}

// The wait copes with descriptors past select's 1024 limit.
TEST(ImageSend, SocketNumbersAbove1024Work) {
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> filler;
    for (int i = 0; i < 1100; ++i) {
        auto s = std::make_unique<boost::asio::ip::udp::socket>(io);
        boost::system::error_code ec;
        s->open(boost::asio::ip::udp::v4(), ec);
        if (ec) GTEST_SKIP() << "cannot open enough descriptors: " << ec.message();
        filler.push_back(std::move(s));
    }
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    {
        fpd::platform::CsLock lock(CImageChannelTestHook::TcpLock(h.Channel()));
        ASSERT_GE(CImageChannelTestHook::Socket(h.Channel())->native_handle(), 1024);
    }
    const auto msg = Message(300, 3);
    EXPECT_EQ(h.Channel().SendImageSyncMsg(msg.data(), 300), 300);
    EXPECT_EQ(peer.Receive(300, 1000), msg);
}

TEST(ImageSend, WaitReportsAnInvalidDescriptorWithoutWritability) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
    const auto fd = static_cast<fpd::platform::NativeSocket>(s.native_handle());
    bool writable = true;
    EXPECT_EQ(fpd::platform::WaitWritable(fd, 100, &writable), 1);
    EXPECT_TRUE(writable);
    s.close();
    writable = true;
    EXPECT_EQ(fpd::platform::WaitWritable(fd, 100, &writable), 1);  // the closed number is reported ...
    EXPECT_FALSE(writable);                                           // ... but not as writable: -5
}

}  // namespace
