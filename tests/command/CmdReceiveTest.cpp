// Command reception and matching: the sequence rules over the socket, the
// responses, acknowledgements, malformed datagrams and receive errors.
#include "common/CmdFixture.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "common/hooks/CCmdChannelTestHook.h"
#include "common/hooks/CSupervisorTestHook.h"

#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

using namespace fpdtest;
using CmdHook = CCmdChannelTestHook;
namespace wire = fpd::wire;

namespace {

std::string MessageTooLongLine() {
    return "udp_recv_handler code:" +
           std::to_string(boost::asio::error::make_error_code(boost::asio::error::message_size).value());
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

TEST(CmdReceive, SequenceRulesResponsesAndQueue) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    RecordCapture records;
    // Requests come from another port of the detector's address; responses
    // go to the configured detector port all the same.
    UdpPeer detectorPort(ch.slot().detectorIp, ch.slot().port);
    UdpPeer sender(ch.slot().detectorIp, 0);
    CmdHook::BuddySeqNo(*c).SetAccepted(5);
    CmdHook::MySeqNo(*c) = 7;

    enum class Effect { Accepted, Repeat, Late, Dropped };
    struct Step {
        uint32_t s;
        bool needResp;
        uint32_t hostS;   // S while the request is handled
        Effect effect;
        uint32_t nAfter;
    } steps[] = {
        {5, true, 7, Effect::Accepted, 6},  {9, true, 7, Effect::Accepted, 10}, {9, true, 7, Effect::Repeat, 10},
        {7, true, 7, Effect::Late, 10},     {3, true, 7, Effect::Late, 10},     {9, false, 7, Effect::Dropped, 10},
        {0, true, 0, Effect::Accepted, 1},  {0, true, 0, Effect::Accepted, 1},  {1, false, 0, Effect::Accepted, 2},
    };
    uint32_t queued = 0;
    size_t lateRecords = 0;
    size_t responses = 0;
    const Bytes payload = MakePayload(12, 9);  // the same bytes every time
    for (const Step& st : steps) {
        CmdHook::MySeqNo(*c) = st.hostS;
        ASSERT_TRUE(sender.SendTo("127.0.0.1", ch.slot().port, MakeRequest(st.s, 0, st.needResp, payload)));
        switch (st.effect) {
            case Effect::Accepted:
                ++queued;
                ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == queued; }, 2000)) << st.s;
                break;
            case Effect::Late: {
                ++lateRecords;
                const std::string text = "This packet comes too late! Req.uMySeqNo=" + std::to_string(st.s) +
                                         ", BuddySeqNo=9";
                ASSERT_TRUE(records.WaitFor(text, 2000)) << st.s;
                break;
            }
            case Effect::Repeat:
            case Effect::Dropped:
                break;
        }
        if (st.needResp && st.effect != Effect::Late) {
            // The next datagram at the detector's port is this request's response.
            auto r = detectorPort.Receive(2000);
            ASSERT_TRUE(r.has_value()) << "s=" << st.s;
            ++responses;
            EXPECT_EQ(r->bytes.size(), 24u);
            EXPECT_EQ(wire::GetU32(r->bytes.data()), wire::kCmdMagic);
            EXPECT_EQ(r->bytes[4], wire::kTypeResponse);
            EXPECT_EQ(r->bytes[5], 0);
            for (int i = 6; i < 16; ++i) EXPECT_EQ(r->bytes[i], 0);
            EXPECT_EQ(wire::GetU32(r->bytes.data() + 16), st.hostS == 0 ? 0u : st.hostS - 1) << "s=" << st.s;
            EXPECT_EQ(wire::GetU32(r->bytes.data() + 20), st.s) << "s=" << st.s;
        }
        // Later requests are handled after this one; a repeat or a late one
        // must not have been queued meanwhile.
        EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), queued) << "s=" << st.s;
        EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), st.nAfter) << "s=" << st.s;
    }
    // Late and dropped requests are never answered: each was followed by an
    // answered request whose response came next, and the last step was queued,
    // which the host does after it answers.
    EXPECT_FALSE(detectorPort.Receive(50).has_value());
    EXPECT_EQ(records.Count("This packet comes too late!"), lateRecords);
    EXPECT_EQ(ch.log().Count(L">fpd:", LogLevel::Debug), responses);
    EXPECT_EQ(ch.log().Count(L"push fail"), 0u);

    // Queued entries: the payload without the header, with the sender.
    const auto& e = CmdHook::RecvQueue(*c).Front();
    EXPECT_EQ(e.length, 12);
    EXPECT_EQ(0, std::memcmp(e.data, payload.data(), 12));
    EXPECT_STREQ(e.senderAddress, ch.slot().detectorIp.c_str());
    EXPECT_EQ(e.senderPort, sender.Port());
}

TEST(CmdReceive, ShortOversizeAndForeignDatagrams) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    RecordCapture records;
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    const uint16_t host = ch.slot().port;
    auto send = [&](const Bytes& b) { return detector.SendTo("127.0.0.1", host, b); };
    auto expectResponseTo = [&](uint32_t s) {
        auto r = detector.Receive(2000);
        ASSERT_TRUE(r.has_value()) << "no response to " << s;
        EXPECT_EQ(wire::GetU32(r->bytes.data() + 20), s);
    };

    // A whole request first, so that the receive buffer holds a header.
    ASSERT_TRUE(send(MakeRequest(1, 0, true, MakePayload(40, 1))));
    expectResponseTo(1);
    // Pushed after the response.
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 1; }, 2000));

    // Shorter than the header with the command magic: the bytes behind its end
    // (left by the request before) would form request 2, asking for a response.
    const Bytes whole = MakeRequest(2, 0, true, MakePayload(40, 2));
    ASSERT_TRUE(send(Bytes(whole.begin(), whole.begin() + 23)));
    ASSERT_TRUE(send(Bytes(whole.begin(), whole.begin() + 20)));  // command magic, 20 bytes: not link control
    Bytes linkMagic24(24, 0);
    wire::PutU32(linkMagic24.data(), wire::kLinkMagic);
    ASSERT_TRUE(send(linkMagic24));
    ASSERT_TRUE(send(Bytes{0x70, 0x5F, 0xAB}));
    ASSERT_TRUE(send(Bytes{}));
    // Longer than the buffer: reported as too long, dropped.
    ASSERT_TRUE(send(MakeRequest(3, 0, true, MakePayload(1449, 3))));
    ASSERT_TRUE(send(MakeRequest(4, 0, true, MakePayload(4000, 4))));
    // Neither request nor response.
    Bytes type3 = MakeRequest(5, 0, true, MakePayload(8, 5));
    type3[4] = 3;
    ASSERT_TRUE(send(type3));

    // The largest datagram is whole: 1448 bytes queued.
    const Bytes largest = MakePayload(1448, 6);
    ASSERT_TRUE(send(MakeRequest(6, 0, true, largest)));
    expectResponseTo(6);
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 2; }, 2000));
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 7u);  // 2, 3, 4 and 5 left no trace in the sequence state

    // A header without payload asking for a response: answered, accepted,
    // nothing queued, nothing logged.
    ch.log().Clear();
    ASSERT_TRUE(send(MakeRequest(7, 0, true, Bytes{})));
    expectResponseTo(7);
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 8u);
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 2u);
    EXPECT_EQ(ch.log().Count(L"", LogLevel::Warn), 0u);

    EXPECT_FALSE(detector.Receive(50).has_value());  // nothing else was answered (7's came after 2..5)
    EXPECT_EQ(ch.log().Count(L"push fail"), 0u);
    EXPECT_EQ(ch.log().Count(L"packet size too big"), 0u);
    EXPECT_EQ(records.Count("Something is wrong! Neither Requst nor Response!"), 1u);

    // The two oversize datagrams were reported with the platform's number.
    ch.log().Clear();
    ASSERT_TRUE(send(MakeRequest(8, 0, false, MakePayload(1449, 7))));
    ASSERT_TRUE(ch.log().WaitFor(Wide(MessageTooLongLine()), 2000));
    EXPECT_EQ(ch.log().Count(Wide(MessageTooLongLine()), LogLevel::Warn), 1u);
    ASSERT_TRUE(send(MakeRequest(9, 0, true, MakePayload(8, 8))));
    expectResponseTo(9);  // reception goes on

    EXPECT_EQ(CmdHook::RecvQueue(*c).Front().length, 40);  // the first entry, not consumed
}

TEST(CmdReceive, BroadcastModeAcceptsAnySenderAndBroadcastsResponses) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    const uint16_t remotePort = static_cast<uint16_t>(ch.slot().port + 1);
    ch.SetRemoteIp("255.255.255.255");
    ch.SetRemotePort(remotePort);
    ASSERT_EQ(ch.StartCmd(), 0);
    UdpPeer broadcast("255.255.255.255", remotePort);
    UdpPeer anyone(MakeCmdSlot().detectorIp, 0);
    ASSERT_TRUE(anyone.SendTo("127.0.0.1", ch.slot().port, MakeRequest(4, 0, true, MakePayload(8, 1))));
    auto r = broadcast.Receive(2000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bytes.size(), 24u);
    EXPECT_EQ(wire::GetU32(r->bytes.data() + 20), 4u);
    EXPECT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 1; }, 2000));
}

TEST(CmdReceive, ResponsesAndRequestsAcknowledgeTheWaitingRequest) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);

    // A response for S while nothing waits changes nothing.
    CmdHook::MySeqNo(*c) = 3;
    ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port, MakeResponse(0, 3)));
    ASSERT_TRUE(WaitUntil([&] { return ch.log().Count(L"fpd>:") == 1; }, 2000));
    EXPECT_TRUE(CmdHook::RespReceived(*c).IsSet());
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 3u);

    // A request that carries the acknowledgement ends the wait and is delivered.
    std::thread answer([&] {
        auto d = detector.Receive(2000);
        if (!d) return;
        const uint32_t s = wire::GetU32(d->bytes.data() + 16);
        detector.SendTo("127.0.0.1", ch.slot().port, MakeRequest(40, s, false, MakePayload(10, 2)));
    });
    const Bytes p = MakePayload(10, 3);
    EXPECT_EQ(c->SendCmd(p.data(), 10, true), 10);
    answer.join();
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 4u);
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 41u);
    EXPECT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 1; }, 2000));
    // The acknowledgement ended the wait; on a busy machine a reply later
    // than 50 ms may legitimately have caused resends before it.
    EXPECT_EQ(ch.log().Count(L"Did not receive resp after resend"), 0u);
}

// Which receive errors re-arm the receive and which end reception. The test
// runs the command service itself: the socket's first receive is cancelled
// (its completion ends reception), the handler is given the error, and a
// request then shows whether a receive is still pending.
TEST(CmdReceive, ReceiveErrorsRearmOrEndReception) {
    namespace ae = boost::asio::error;
    struct Case {
        boost::system::error_code error;
        bool rearmed;
    } cases[] = {
        {ae::make_error_code(ae::message_size), true},
        {ae::make_error_code(ae::interrupted), true},
        {ae::make_error_code(ae::connection_reset), true},
        {ae::make_error_code(ae::connection_refused), true},
        {ae::make_error_code(ae::operation_aborted), false},
        {ae::make_error_code(ae::bad_descriptor), false},
        {ae::make_error_code(ae::network_down), false},
    };
    const CmdSlot slot = MakeCmdSlot();
    UdpPeer detector(slot.detectorIp, slot.port);
    for (const Case& k : cases) {
        CmdChannel ch(slot);
        ASSERT_EQ(ch.StartCmd(false), 0);
        CCmdChannel* c = ch.cmd();
        CmdHook::Socket(*c)->cancel();
        CmdHook::RecvHandler(*c, k.error, 0);
        const std::wstring line = L"udp_recv_handler code:" + std::to_wstring(k.error.value());
        EXPECT_EQ(ch.log().Count(line, LogLevel::Warn), 1u) << k.error.message();
        ASSERT_TRUE(detector.SendTo("127.0.0.1", slot.port, MakeRequest(0, 0, false, MakePayload(8, 1))));
        const bool handled = WaitUntil(
            [&] {
                CmdHook::IoService(*c)->run_for(std::chrono::milliseconds(5));
                return CmdHook::RecvQueue(*c).Count() == 1;
            },
            k.rearmed ? 2000 : 200);
        EXPECT_EQ(handled, k.rearmed) << k.error.message();
        // The cancelled first receive ended with the aborted error.
        const std::wstring aborted =
            L"udp_recv_handler code:" + std::to_wstring(ae::make_error_code(ae::operation_aborted).value());
        EXPECT_GE(ch.log().Count(aborted), 1u);
    }
}

TEST(CmdReceive, RefusedPayloadsAreLoggedAndTraced) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    auto sendAndWaitForLine = [&](const Bytes& req, const std::wstring& line) {
        EXPECT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port, req));
        return ch.log().WaitFor(line, 2000);
    };

    // A payload with a zero key equal to one queued before: a duplicate.
    Bytes dup = MakePayload(16, 1);
    dup[0] = dup[1] = 0;
    ASSERT_TRUE(sendAndWaitForLine(MakeRequest(1, 0, true, dup), L"fpd>:"));
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 1; }, 2000));
    ASSERT_TRUE(sendAndWaitForLine(MakeRequest(2, 0, true, dup), L"cmd push fail, 0/16"));
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 3u);  // still accepted
    EXPECT_TRUE(detector.Receive(2000).has_value());
    EXPECT_TRUE(detector.Receive(2000).has_value());  // and answered

    // A full queue.
    uint32_t i = 0;
    while (CmdHook::RecvQueue(*c).Count() < 500) {
        const Bytes p = MakePayload(8, static_cast<uint8_t>(i++));
        CmdHook::RecvQueue(*c).Push(p.data(), 8, "x", 1);
    }
    ASSERT_TRUE(sendAndWaitForLine(MakeRequest(3, 0, false, MakePayload(9, 2)),
                                   L"udp recv buff is full or packet size too big, 9"));
    const auto lines = ch.log().Lines();
    size_t warnTraces = 0;
    for (const auto& l : lines) warnTraces += l.first == LogLevel::Warn && l.second.find(L"fpd>:") == 0;
    EXPECT_EQ(warnTraces, 2u);  // one for the duplicate, one for the full queue

    // Too long for a slot (only reachable directly: the datagram limit is lower).
    std::vector<uint8_t> big(1473, 0x33);
    CmdChannel idle(MakeCmdSlot());
    CmdHook::PushCmdPayload(*idle.cmd(), big.data(), 1473, "127.0.1.27", 5);
    EXPECT_EQ(idle.log().Count(L"udp recv buff is full or packet size too big, 1473", LogLevel::Warn), 1u);
    // An empty payload stores nothing and logs nothing.
    idle.log().Clear();
    CmdHook::PushCmdPayload(*idle.cmd(), big.data(), 0, "127.0.1.27", 5);
    EXPECT_EQ(idle.log().Lines().size(), 0u);
    EXPECT_EQ(CmdHook::RecvQueue(*idle.cmd()).Count(), 0u);
}

// An exception while a datagram is handled (here from a log line, as a
// failed allocation while formatting one would raise) drops that datagram;
// the I/O thread and reception go on.
TEST(CmdReceive, AnExceptionWhileHandlingADatagramDropsOnlyThatDatagram) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    std::atomic<int> throwsLeft{1};
    ch.log().SetOnLine([&](LogLevel, const std::wstring& line) {
        if (line.compare(0, 5, L"fpd>:") == 0 && throwsLeft.fetch_sub(1) > 0) throw std::bad_alloc();
    });
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port, MakeRequest(1, 0, true, MakePayload(20, 1))));
    ASSERT_TRUE(ch.log().WaitFor(L"command reception: a datagram ended by an exception", 2000));
    EXPECT_FALSE(detector.Receive(100).has_value());  // dropped before it was answered
    ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port, MakeRequest(1, 0, true, MakePayload(20, 2))));
    auto r = detector.Receive(2000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(wire::GetU32(r->bytes.data() + 20), 1u);
    EXPECT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*ch.cmd()).Count() == 1; }, 2000));
}

// The detector renumbers its requests right after it accepts a handshake.
// The reset of N belongs between its last old request and its first new one,
// in the order the datagrams arrive, whenever the thread that asked for the
// handshake gets to run. Here a repair by the supervision job is held at its
// "Handshake succeed!" line until the command I/O thread has handled the
// detector's burst: old request 50, the accepting reply, new request 1.
TEST(CmdReceive, TheResetOfNAfterAHandshakeIsOrderedWithTheRequests) {
    RecordCapture records;
    TestSink sink;
    CmdChannel ch(MakeCmdSlot(), "127.0.0.1", CmdChannel::Owner::OfConnection);
    CConnUdpTcp* conn = ch.conn();
    CCmdChannel* c = ch.cmd();
    ASSERT_EQ(ch.StartCmd(), 0);
    ch.StartDispatch(&sink);
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    const uint16_t host = ch.slot().port;
    const Bytes oldPayload = MakePayload(12, 1);
    const Bytes newPayload = MakePayload(12, 2);
    std::thread burst([&] {
        auto d = detector.Receive(3000);
        if (!d || d->bytes.size() != wire::kLinkPacketSize) return;
        Bytes accepted(wire::kLinkPacketSize);
        wire::WriteLinkPacket(accepted.data(), wire::LinkPacket());
        detector.SendTo("127.0.0.1", host, MakeRequest(50, 0, false, oldPayload));
        detector.SendTo("127.0.0.1", host, accepted);
        detector.SendTo("127.0.0.1", host, MakeRequest(1, 0, false, newPayload));
    });
    // The hook runs under the log's lock: the other threads write no line
    // meanwhile (their traces are below this priority).
    CmdHook::Logger(*c)->SetPriority(2);
    ch.log().SetOnLine([&](LogLevel, const std::wstring& line) {
        if (line.find(L"Handshake succeed!") == std::wstring::npos) return;
        WaitUntil([&] { return sink.DeliveryCount() == 2 || records.Count("comes too late") > 0; }, 3000);
    });
    CmdHook::ChannelState(*c) = Not_connect;
    CSupervisorTestHook::SetRound(CConnUdpTcpTestHook::Supervisor(*conn), 4);  // the next pass acts: it repairs by handshake
    CSupervisorTestHook::Pass(CConnUdpTcpTestHook::Supervisor(*conn));
    burst.join();
    ch.log().SetOnLine(nullptr);

    EXPECT_EQ(CmdHook::ChannelState(*c).load(), Ok);
    EXPECT_EQ(records.Count("comes too late"), 0u);
    ASSERT_TRUE(sink.WaitForDeliveries(2, 2000));
    const auto d = sink.Deliveries();
    EXPECT_EQ(d[0].data, oldPayload);
    EXPECT_EQ(d[1].data, newPayload);
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 2u);
    ch.Stop();
}

// The detector's numbers across 2^32: its resends of request 0xFFFFFFFF are
// answered but delivered once, the number after it is accepted, and the
// host's requests acknowledge 0xFFFFFFFF meanwhile.
TEST(CmdReceive, RequestsAndResendsAcrossTheWrap) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    const Bytes payload = MakePayload(12, 5);
    struct Step {
        uint32_t s;
        uint32_t queuedAfter;
        uint32_t nAfter;
    } steps[] = {
        {0xFFFFFFFEu, 1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 2, 0}, {0xFFFFFFFFu, 2, 0}, {0xFFFFFFFFu, 2, 0}, {1, 3, 2},
    };
    for (const Step& st : steps) {
        ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port, MakeRequest(st.s, 0, true, payload)));
        auto r = detector.Receive(2000);  // answered, a repeat too
        ASSERT_TRUE(r.has_value()) << std::hex << st.s;
        EXPECT_EQ(wire::GetU32(r->bytes.data() + 20), st.s);
        // Queued just after the response has left; a repeat queues nothing.
        EXPECT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == st.queuedAfter; }, 2000))
            << std::hex << st.s;
        EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), st.nAfter) << std::hex << st.s;
        if (st.nAfter == 0) {
            // The host's request acknowledges the detector's last number.
            ASSERT_EQ(c->SendCmd(payload.data(), 12, false), 12);
            auto q = detector.Receive(2000);
            ASSERT_TRUE(q.has_value());
            EXPECT_EQ(wire::GetU32(q->bytes.data() + 20), 0xFFFFFFFFu);
        }
    }
    ch.Stop();
}
