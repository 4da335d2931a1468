// The image channel's Ok notification, made after leaving m_tcpLock: a sink
// may wait there for a sending thread, and a loss meanwhile is notified after
// the Ok. Each test's detector has an address of its own, image port 27999.
#include "common/ImageHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using fpdtest::ImageChannelHarness;
using fpdtest::ImagePeer;
using fpdtest::kNotConnect;

const std::wstring kOkLine = L"Setup Tcp connection succeed! (test)";

TEST(ImageState, TheOkNotificationMayWaitForAThreadThatSends) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    std::atomic<int32_t> sent{-100};
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread sender;  // joined after the notification, which it might wait for
    bool sentInTime = false;
    h.Sink().SetStateHook([&](int32_t state) {
        if (state != Ok) return;
        sender = std::thread([&] {
            const unsigned char msg[3] = {1, 2, 3};
            sent = h.Channel().SendImageSyncMsg(msg, 3);
            done.set_value();
        });
        sentInTime = finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    });
    EXPECT_TRUE(h.Channel().SetImageChannelOkIfConnected(kOkLine));
    ASSERT_TRUE(sender.joinable());
    sender.join();
    EXPECT_TRUE(sentInTime);
    EXPECT_EQ(sent.load(), 3);
    EXPECT_EQ(peer.Receive(3, 2000), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(h.Sink().ImageStates(), std::vector<int32_t>{Ok});
    EXPECT_EQ(h.Channel().State(), Ok);
    EXPECT_EQ(h.CountLines(kOkLine), 1u);
}

// The detector drops the connection while the sink hears Ok: the receive
// path sets Not_connect at once (the lock is free), and the sink hears
// Not_connect after the Ok, never before it.
TEST(ImageState, ALossDuringTheOkNotificationIsNotifiedAfterIt) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    h.Start();
    ASSERT_TRUE(h.ConnectTo(peer));
    bool downDuringOk = false;
    h.Sink().SetStateHook([&](int32_t state) {
        if (state != Ok) return;
        peer.CloseConnection();
        downDuringOk = ImageChannelHarness::WaitFor(
            [&] { return h.Channel().State() == Not_connect; }, 3000);
    });
    EXPECT_TRUE(h.Channel().SetImageChannelOkIfConnected(kOkLine));
    EXPECT_TRUE(downDuringOk);
    EXPECT_EQ(h.Sink().ImageStates(), (std::vector<int32_t>{Ok, Not_connect}));
    EXPECT_EQ(h.CountLines(kNotConnect), 1u);
    EXPECT_TRUE(ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 2000));
    EXPECT_EQ(h.Channel().State(), Not_connect);
}

TEST(ImageState, NoOkWithoutAnOpenSocket) {
    ImageChannelHarness h(fpdtest::LoopbackAddress());
    EXPECT_FALSE(h.Channel().SetImageChannelOkIfConnected(kOkLine));
    EXPECT_TRUE(h.Sink().ImageStates().empty());
    EXPECT_EQ(h.CountLines(kOkLine), 0u);
}

}  // namespace
