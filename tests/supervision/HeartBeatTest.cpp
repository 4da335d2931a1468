// Heartbeat channel and the release notice.
#include "common/CmdFixture.h"
#include "common/hooks/CHeartBeatChannelTestHook.h"

#include "wire/Packets.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstring>

using namespace fpdtest;
namespace wire = fpd::wire;

namespace {

// The positive control of a "nothing happened" check on the heartbeat
// port: an empty datagram from the detector (stamped, nothing stored,
// nothing logged) sent after the others. The I/O thread handles one
// datagram to its end before the next, so once the empty one is stamped
// every datagram sent before it has been handled.
bool EarlierDatagramsHandled(CmdChannel& ch, UdpPeer& detector) {
    ch.heartBeat().SetLastRecvTick(0);
    if (!detector.SendTo("127.0.0.1", static_cast<uint16_t>(ch.slot().port + 1), Bytes{})) return false;
    return WaitUntil([&] { return ch.heartBeat().LastRecvTick() != 0; }, 2000);
}

}  // namespace

TEST(HeartBeat, HeartBeatAndReleaseNoticeOnTheWire) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detectorCmd(ch.slot().detectorIp, ch.slot().port);
    UdpPeer detectorHb(ch.slot().detectorIp, static_cast<uint16_t>(ch.slot().port + 1));

    unsigned char packet[100];
    std::memset(packet, 0x5A, sizeof packet);  // only the first 64 bytes leave
    wire::BuildHeartBeat(packet);
    EXPECT_EQ(ch.heartBeat().SendHeartBeat(ch.RemoteIp(), ch.RemoteHeartBeatPort(), packet), 64);
    auto hb = detectorHb.Receive(2000);
    ASSERT_TRUE(hb.has_value());
    Bytes expected(64, 0);
    expected[0] = 0x70;
    expected[1] = 0x5F;
    expected[2] = 0xAB;
    expected[3] = 0x8D;
    expected[4] = 0xFF;
    EXPECT_EQ(hb->bytes, expected);
    EXPECT_EQ(hb->fromPort, ch.slot().port + 1);  // from the heartbeat socket

    EXPECT_EQ(c->SendReleaseNotice(), 0);
    auto rel = detectorCmd.Receive(2000);
    ASSERT_TRUE(rel.has_value());
    Bytes notice(20, 0);
    notice[0] = 0x70;
    notice[1] = 0x5F;
    notice[2] = 0xAB;
    notice[3] = 0x6D;
    notice[4] = 0x01;
    EXPECT_EQ(rel->bytes, notice);
    EXPECT_EQ(rel->fromPort, ch.slot().port);  // from the command socket
    // Nothing left the heartbeat socket with the notice: the next heartbeat
    // is the first datagram there after the one before the notice.
    EXPECT_EQ(ch.heartBeat().SendHeartBeat(ch.RemoteIp(), ch.RemoteHeartBeatPort(), packet), 64);
    auto next = detectorHb.Receive(2000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->bytes, expected);
    EXPECT_FALSE(detectorHb.Receive(30).has_value());
}

TEST(HeartBeat, SendWithoutAnOpenSocketGivesZero) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    unsigned char packet[64];
    wire::BuildHeartBeat(packet);
    EXPECT_EQ(ch.heartBeat().SendHeartBeat(ch.RemoteIp(), ch.RemoteHeartBeatPort(), packet), 0);
    EXPECT_EQ(c->SendReleaseNotice(), 0);  // no command socket either: nothing sent, still 0
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    ch.Stop();
    // Closed but still held: the same.
    boost::asio::io_context io;
    CHeartBeatChannelTestHook::Socket(ch.heartBeat()) = boost::make_shared<CHeartBeatChannel::UdpSocket>(io);
    EXPECT_EQ(ch.heartBeat().SendHeartBeat(ch.RemoteIp(), ch.RemoteHeartBeatPort(), packet), 0);
    CHeartBeatChannelTestHook::Socket(ch.heartBeat()).reset();
}

TEST(HeartBeat, DetectorDatagramsAreStampedAndQueuedOthersIgnored) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    TestSink sink;
    ch.StartDispatch(&sink);
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    const uint16_t hbPort = static_cast<uint16_t>(ch.slot().port + 1);
    UdpPeer detector(ch.slot().detectorIp, 0);
    UdpPeer stranger(MakeCmdSlot().detectorIp, 0);

    // Any content from the detector's address: stamped, queued, delivered.
    ch.heartBeat().SetLastRecvTick(0);
    const Bytes beat = {0x70, 0x5F, 0xAB, 0x8D, 0xFF, 0, 0, 0};
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, beat));
    ASSERT_TRUE(sink.WaitForDeliveries(1, 2000));
    EXPECT_NE(ch.heartBeat().LastRecvTick(), 0u);
    auto d = sink.Deliveries();
    EXPECT_EQ(d[0].data, beat);
    EXPECT_EQ(d[0].senderIp, ch.slot().detectorIp);
    EXPECT_EQ(d[0].senderPort, detector.Port());

    // A command packet at the heartbeat port is not interpreted.
    const Bytes request = MakeRequest(5, 0, true, MakePayload(8, 1));
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, request));
    ASSERT_TRUE(sink.WaitForDeliveries(2, 2000));
    EXPECT_EQ(sink.Deliveries()[1].data, request);
    EXPECT_EQ(CCmdChannelTestHook::BuddySeqNo(*c).load(), 0u);

    // Another address: neither stamped nor queued; the receive goes on.
    ch.heartBeat().SetLastRecvTick(0);
    ASSERT_TRUE(stranger.SendTo("127.0.0.1", hbPort, beat));
    const Bytes after = MakePayload(6, 2);
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, after));
    ASSERT_TRUE(sink.WaitForDeliveries(3, 2000));
    EXPECT_EQ(sink.Deliveries()[2].data, after);
    EXPECT_EQ(sink.DeliveryCount(), 3u);

    // Empty: stamped, nothing stored, nothing logged.
    ch.heartBeat().SetLastRecvTick(0);
    ch.log().Clear();
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, Bytes{}));
    ASSERT_TRUE(WaitUntil([&] { return ch.heartBeat().LastRecvTick() != 0; }, 2000));
    ASSERT_TRUE(EarlierDatagramsHandled(ch, detector));  // the empty one handled to its end
    EXPECT_EQ(CCmdChannelTestHook::RecvQueue(*c).Pushed(), 3u);
    EXPECT_EQ(ch.log().Lines().size(), 0u);

    // A zero-key duplicate is refused by the queue: logged and traced.
    Bytes dup = MakePayload(16, 3);
    dup[0] = dup[1] = 0;
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, dup));
    ASSERT_TRUE(sink.WaitForDeliveries(4, 2000));
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, dup));
    ASSERT_TRUE(ch.log().WaitFor(L"Heartbeat push fail, 0/16", 2000));
    EXPECT_TRUE(WaitUntil([&] { return ch.log().Count(L"fpd>:", LogLevel::Warn) == 1; }, 2000));
}

TEST(HeartBeat, FullQueueDropsQuietlyAfterStamping) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    uint32_t i = 0;
    while (CCmdChannelTestHook::RecvQueue(*c).Count() < 500) {
        const Bytes p = MakePayload(8, static_cast<uint8_t>(i++));
        CCmdChannelTestHook::RecvQueue(*c).Push(p.data(), 8, "x", 1);
    }
    ch.log().Clear();
    ch.heartBeat().SetLastRecvTick(0);
    UdpPeer detector(ch.slot().detectorIp, 0);
    ASSERT_TRUE(detector.SendTo("127.0.0.1", static_cast<uint16_t>(ch.slot().port + 1), MakePayload(20, 1)));
    ASSERT_TRUE(WaitUntil([&] { return ch.heartBeat().LastRecvTick() != 0; }, 2000));
    ASSERT_TRUE(EarlierDatagramsHandled(ch, detector));  // the refused one handled to its end
    EXPECT_EQ(CCmdChannelTestHook::RecvQueue(*c).Pushed(), 500u);
    EXPECT_EQ(ch.log().Lines().size(), 0u);
}

TEST(HeartBeat, OversizeDatagramIsReportedAndReceptionGoesOn) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    const uint16_t hbPort = static_cast<uint16_t>(ch.slot().port + 1);
    UdpPeer detector(ch.slot().detectorIp, 0);
    const std::wstring tooLong =
        L"HeartBeat_recv_handler code:" +
        std::to_wstring(boost::asio::error::make_error_code(boost::asio::error::message_size).value());
    ch.heartBeat().SetLastRecvTick(0);
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, MakePayload(1473, 1)));
    ASSERT_TRUE(ch.log().WaitFor(tooLong, 2000));
    EXPECT_EQ(ch.heartBeat().LastRecvTick(), 0u);  // dropped before anything else
    const Bytes largest = MakePayload(1472, 2);
    ASSERT_TRUE(detector.SendTo("127.0.0.1", hbPort, largest));
    ASSERT_TRUE(WaitUntil([&] { return CCmdChannelTestHook::RecvQueue(*c).Count() == 1; }, 2000));
    EXPECT_EQ(CCmdChannelTestHook::RecvQueue(*c).Front().length, 1472);
    EXPECT_EQ(0, std::memcmp(CCmdChannelTestHook::RecvQueue(*c).Front().data, largest.data(), 1472));
    EXPECT_EQ(ch.log().Count(tooLong), 1u);
}

TEST(HeartBeat, PortInUseGives45) {
    const CmdSlot slot = MakeCmdSlot();
    RecordCapture records;
    UdpPeer occupant("127.0.0.1", static_cast<uint16_t>(slot.port + 1), true);  // would share
    CmdChannel ch(slot);
    EXPECT_EQ(ch.StartHeartBeat(), 45);
    EXPECT_FALSE(CHeartBeatChannelTestHook::Socket(ch.heartBeat()));
    const std::string record =
        "UDP port is in use, errcode = " +
        std::to_string(boost::asio::error::make_error_code(boost::asio::error::address_in_use).value());
    EXPECT_EQ(records.Count(record), 1u);
    EXPECT_EQ(ch.log().Count(L"Bind failed! Please check UDP port and IP address!", LogLevel::Warn), 1u);
    // Unparsable address: 32 and nothing logged.
    CmdChannel bad(MakeCmdSlot(), "127.0.0.x");
    EXPECT_EQ(bad.StartHeartBeat(), 32);
    EXPECT_EQ(records.Records().size(), 1u);
    EXPECT_EQ(bad.log().Lines().size(), 0u);
}

TEST(HeartBeat, ReceiveErrorsRearmOrEndReception) {
    namespace ae = boost::asio::error;
    struct Case {
        boost::system::error_code error;
        bool rearmed;
    } cases[] = {
        {ae::make_error_code(ae::connection_refused), true},
        {ae::make_error_code(ae::connection_reset), true},
        {ae::make_error_code(ae::message_size), true},
        {ae::make_error_code(ae::operation_aborted), false},
    };
    const CmdSlot slot = MakeCmdSlot();
    UdpPeer detector(slot.detectorIp, 0);
    for (const Case& k : cases) {
        CmdChannel ch(slot);
        ASSERT_EQ(ch.StartHeartBeat(false), 0);
        CCmdChannel* c = ch.cmd();
        CHeartBeatChannelTestHook::Socket(ch.heartBeat())->cancel();
        CHeartBeatChannelTestHook::CompleteReceive(ch.heartBeat(), k.error, 0);
        EXPECT_EQ(ch.log().Count(L"HeartBeat_recv_handler code:" + std::to_wstring(k.error.value()), LogLevel::Warn),
                  1u);
        ASSERT_TRUE(detector.SendTo("127.0.0.1", static_cast<uint16_t>(slot.port + 1), MakePayload(8, 1)));
        const bool handled = WaitUntil(
            [&] {
                CHeartBeatChannelTestHook::IoService(ch.heartBeat()).run_for(std::chrono::milliseconds(5));
                return CCmdChannelTestHook::RecvQueue(*c).Count() == 1;
            },
            k.rearmed ? 2000 : 200);
        EXPECT_EQ(handled, k.rearmed) << k.error.message();
        if (!k.rearmed) {
            // Positive control: the datagram waited at the socket, and the
            // same wait sees it handled (stamped) once a receive is armed.
            ch.heartBeat().SetLastRecvTick(0);
            CHeartBeatChannelTestHook::ArmReceive(ch.heartBeat());
            EXPECT_TRUE(WaitUntil(
                [&] {
                    CHeartBeatChannelTestHook::IoService(ch.heartBeat()).run_for(std::chrono::milliseconds(5));
                    return ch.heartBeat().LastRecvTick() != 0;
                },
                200))
                << k.error.message();
        }
    }
}

TEST(HeartBeat, BroadcastModeIgnoresEveryHeartBeat) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    ch.SetRemoteIp("255.255.255.255");
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    // No sender has the broadcast address: nothing is ever stamped or queued.
    UdpPeer detector(ch.slot().detectorIp, 0);
    ch.heartBeat().SetLastRecvTick(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(detector.SendTo("127.0.0.1", static_cast<uint16_t>(ch.slot().port + 1), MakePayload(8, 1)));
    }
    // An oversize datagram sent after them is reported before any sender is
    // looked at: once its line is there, the three have been handled.
    ASSERT_TRUE(detector.SendTo("127.0.0.1", static_cast<uint16_t>(ch.slot().port + 1), MakePayload(1473, 2)));
    ASSERT_TRUE(ch.log().WaitFor(L"HeartBeat_recv_handler code:", 2000));
    EXPECT_EQ(ch.heartBeat().LastRecvTick(), 0u);
    EXPECT_EQ(CCmdChannelTestHook::RecvQueue(*c).Pushed(), 0u);
}
