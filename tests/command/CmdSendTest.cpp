// Command socket and sending: SendCmd, BroadcastCmd, SendHandshake and the
// socket set-up, against small plain-UDP peers on loopback.
#include "common/CmdFixture.h"
#include "common/hooks/CCmdChannelTestHook.h"
#include "common/hooks/CHeartBeatChannelTestHook.h"

#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace fpdtest;
using CmdHook = CCmdChannelTestHook;
namespace wire = fpd::wire;

namespace {

Bytes PayloadOf(const std::optional<Datagram>& d) {
    return Bytes(d->bytes.begin() + wire::kCmdHeaderSize, d->bytes.end());
}

}  // namespace

TEST(SendCmd, RefusalBoundsDatagramSizesAndNumbering) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);

    // Unnumbered host (S = 0): every request carries 0, S stays 0.
    struct Case {
        int32_t length;
        bool nullPayload;
        int32_t result;
    } cases[] = {
        {4, false, 0}, {5, false, 5}, {1448, false, 1448}, {1449, false, 0},
        {-1, false, 0}, {-2000, false, 0}, {20, true, 0}, {0, false, 0},
    };
    const Bytes big = MakePayload(1449, 1);
    for (const Case& k : cases) {
        EXPECT_EQ(c->SendCmd(k.nullPayload ? nullptr : big.data(), k.length, false), k.result) << k.length;
        if (k.result == 0) {
            // BroadcastCmd refuses the same arguments, before it opens the sender filter.
            EXPECT_EQ(c->BroadcastCmd(k.nullPayload ? nullptr : big.data(), k.length), 0) << k.length;
            EXPECT_FALSE(CmdHook::LastSendBroadcast(*c).load());
            continue;
        }
        auto d = detector.Receive(2000);
        ASSERT_TRUE(d.has_value()) << k.length;
        EXPECT_EQ(d->bytes.size(), static_cast<size_t>(k.length) + 24);
        EXPECT_EQ(PayloadOf(d), Bytes(big.begin(), big.begin() + k.length));
        EXPECT_EQ(wire::GetU32(d->bytes.data()), wire::kCmdMagic);
        EXPECT_EQ(d->bytes[4], 1);
        EXPECT_EQ(d->bytes[5], 0);
        EXPECT_EQ(wire::GetU32(d->bytes.data() + 16), 0u);
        EXPECT_EQ(wire::GetU32(d->bytes.data() + 20), 0u);
        EXPECT_EQ(d->fromIp, "127.0.0.1");
        EXPECT_EQ(d->fromPort, ch.slot().port);
    }
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 0u);
    EXPECT_EQ(ch.log().Count(L">fpd:", LogLevel::Info), 2u);

    // Numbered host: S advances per request; uBuddySeqNo is N - 1.
    CmdHook::MySeqNo(*c) = 3;
    CmdHook::BuddySeqNo(*c).SetAccepted(7);
    const Bytes p = MakePayload(10, 2);
    for (uint32_t expectS = 3; expectS < 6; ++expectS) {
        ASSERT_EQ(c->SendCmd(p.data(), 10, false), 10);
        auto d = detector.Receive(2000);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(wire::GetU32(d->bytes.data() + 16), expectS);
        EXPECT_EQ(wire::GetU32(d->bytes.data() + 20), 6u);
    }
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 6u);
    // Nothing else arrived: the refused lengths sent nothing (each datagram
    // above was the one expected next).
    EXPECT_FALSE(detector.Receive(50).has_value());
}

TEST(SendCmd, UnansweredRequestIsSentFiveTimesThenWarnsWithTheCommandCode) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);

    struct Case {
        size_t length;
        uint32_t sBefore, sAfter;
        const wchar_t* warning;
    } cases[] = {
        {12, 4, 5, L"Did not receive resp after resend, cmd=0xA7"},
        {9, 0, 0, L"Did not receive resp after resend, cmd=0x00"},  // no byte 9
    };
    for (const Case& k : cases) {
        ch.log().Clear();
        Bytes p = MakePayload(k.length, 3);
        if (k.length > 9) p[9] = 0xA7;
        CmdHook::MySeqNo(*c) = k.sBefore;
        // Received as they arrive, so that the gaps are those on the wire.
        std::vector<Datagram> got;
        std::thread silent([&] {
            while (auto d = detector.Receive(got.size() < 5 ? 1000 : 100)) got.push_back(*d);
        });
        const uint32_t t0 = fpd::platform::TickCount();
        EXPECT_EQ(c->SendCmd(p.data(), static_cast<int32_t>(k.length), true), static_cast<int32_t>(k.length));
        const uint32_t elapsed = fpd::platform::TickCount() - t0;
        silent.join();
        EXPECT_GE(elapsed, 200u);
        EXPECT_LT(elapsed, 3000u);
        EXPECT_EQ(CmdHook::MySeqNo(*c).load(), k.sAfter);
        EXPECT_TRUE(CmdHook::RespReceived(*c).IsSet());
        ASSERT_EQ(got.size(), 5u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, got[0].bytes) << "transmission " << i;
            if (i > 0) {
                EXPECT_GE(got[i].tick - got[i - 1].tick, 40u) << "gap before transmission " << i;
            }
        }
        EXPECT_EQ(got[0].bytes[5], 1);  // asks for a response
        EXPECT_EQ(wire::GetU32(got[0].bytes.data() + 16), k.sBefore);
        EXPECT_EQ(ch.log().Count(L">fpd:", LogLevel::Info), 1u);
        EXPECT_EQ(ch.log().Count(L">fpd:", LogLevel::Debug), 4u);
        EXPECT_EQ(ch.log().Count(k.warning, LogLevel::Warn), 1u);
    }
}

// A peer that answers each request with a response, optionally only from
// the nth transmission on, and with a chosen acknowledgement number. A
// datagram shorter than a request header is a marker: counted apart, never
// answered.
class AckingPeer {
public:
    AckingPeer(const CmdSlot& slot, int answerFrom, std::function<uint32_t(uint32_t)> ackFor)
        : m_peer(slot.detectorIp, slot.port), m_answerFrom(answerFrom), m_ackFor(std::move(ackFor)) {
        m_thread = std::thread([this, slot] {
            while (!m_stop.load()) {
                auto d = m_peer.Receive(20);
                if (!d) continue;
                if (d->bytes.size() < 24) {
                    ++m_markers;
                    continue;
                }
                const int n = ++m_received;
                const uint32_t s = wire::GetU32(d->bytes.data() + 16);
                if (n >= m_answerFrom) m_peer.SendTo("127.0.0.1", slot.port, MakeResponse(0, m_ackFor(s)));
                else m_peer.SendTo("127.0.0.1", slot.port, MakeResponse(0, s + 100));  // acknowledges nothing
            }
        });
    }
    ~AckingPeer() {
        m_stop = true;
        m_thread.join();
    }
    int Received() const { return m_received.load(); }
    int Markers() const { return m_markers.load(); }

private:
    UdpPeer m_peer;
    int m_answerFrom;
    std::function<uint32_t(uint32_t)> m_ackFor;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_received{0};
    std::atomic<int> m_markers{0};
    std::thread m_thread;
};

// Sends a marker through the channel's socket and waits until the peer has
// read it. Datagrams from one socket to one peer arrive in order on
// loopback, so everything the channel sent before (a resend included) has
// been counted by then.
bool EverythingSentHasArrived(CCmdChannel& c, const CmdSlot& slot, const AckingPeer& peer) {
    const int before = peer.Markers();
    const unsigned char marker[4] = {'e', 'n', 'd', '.'};
    if (CmdHook::UdpSendTo(c, slot.detectorIp.c_str(), slot.port, marker, sizeof marker) != 4) return false;
    return WaitUntil([&] { return peer.Markers() > before; }, 2000);
}

TEST(SendCmd, AcknowledgementBeforeTheFirstPollNumbersAnUnnumberedHost) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    CmdHook::Logger(*c)->SetPriority(1);  // the I/O thread writes nothing while the hook waits
    AckingPeer peer(ch.slot(), 1, [](uint32_t s) { return s; });
    // The first transmission's trace is written just before the first poll:
    // hold it there until the acknowledgement has been taken in.
    std::atomic<bool> ackSeenBeforePoll{false};
    ch.log().SetOnLine([&](LogLevel level, const std::wstring& line) {
        if (level == LogLevel::Info && line.find(L">fpd:") == 0) {
            ackSeenBeforePoll = WaitUntil([&] { return CmdHook::RespReceived(*c).IsSet(); }, 2000);
        }
    });
    const Bytes p = MakePayload(16, 4);
    ASSERT_EQ(CmdHook::MySeqNo(*c).load(), 0u);
    EXPECT_EQ(c->SendCmd(p.data(), 16, true), 16);
    EXPECT_TRUE(ackSeenBeforePoll.load());
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 1u);  // 0 becomes 1
    EXPECT_TRUE(CmdHook::RespReceived(*c).IsSet());
    ch.log().SetOnLine(nullptr);
    // SendCmd resends only before it returns: what it sent has arrived once
    // a marker sent after it has.
    ASSERT_TRUE(EverythingSentHasArrived(*c, ch.slot(), peer));
    EXPECT_EQ(peer.Received(), 1);
    EXPECT_EQ(ch.log().Count(L"Did not receive resp"), 0u);
}

// The host's number skips 0 after 0xFFFFFFFF, whether the request was
// acknowledged, sent without waiting or broadcast: it stays numbered.
TEST(SendCmd, TheHostNumberGoesFromTheLastOneTo1) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    AckingPeer peer(ch.slot(), 1, [](uint32_t s) { return s; });
    const Bytes p = MakePayload(16, 6);
    enum class How { Acknowledged, NoWait, Broadcast };
    for (How how : {How::Acknowledged, How::NoWait, How::Broadcast}) {
        CmdHook::MySeqNo(*c) = 0xFFFFFFFFu;
        const int32_t sent = how == How::Broadcast ? c->BroadcastCmd(p.data(), 16)
                                                   : c->SendCmd(p.data(), 16, how == How::Acknowledged);
        EXPECT_EQ(sent, 16) << static_cast<int>(how);
        EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 1u) << static_cast<int>(how);
    }
}

// The wait sleeps on an event: an acknowledgement that the I/O thread takes
// in after the request's last look, just before it sleeps, ends the sleep at
// once (a lost signal would hold it the rest of the 50 ms).
TEST(SendCmd, AnAcknowledgementJustBeforeTheSleepEndsTheWaitAtOnce) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    // The I/O thread holds each acknowledgement until the request is about
    // to sleep; the request holds its sleep until the flag is set.
    std::atomic<int> heldWaits{0};
    std::chrono::steady_clock::time_point acked;
    CmdHook::SetOnAcknowledge(*c, [&](uint32_t) { WaitUntil([&] { return heldWaits.load() > 0; }, 2000); });
    CmdHook::SetBeforeAckWait(*c, [&] {
        if (heldWaits.fetch_add(1) != 0) return;  // only the first sleep of a request
        WaitUntil([&] { return CmdHook::RespReceived(*c).IsSet(); }, 2000);
        acked = std::chrono::steady_clock::now();
    });
    ASSERT_EQ(ch.StartCmd(), 0);
    CmdHook::MySeqNo(*c) = 20;
    AckingPeer peer(ch.slot(), 1, [](uint32_t s) { return s; });
    const Bytes p = MakePayload(16, 4);
    long fastest = 1000000;
    for (int round = 0; round < 5; ++round) {
        heldWaits = 0;
        EXPECT_EQ(c->SendCmd(p.data(), 16, true), 16);
        const auto done = std::chrono::steady_clock::now();
        EXPECT_GE(heldWaits.load(), 1);
        fastest = std::min<long>(
            fastest, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(done - acked).count()));
    }
    CmdHook::SetBeforeAckWait(*c, nullptr);
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 25u);  // each acknowledged once
    EXPECT_LT(fastest, 25000) << "us from the acknowledgement to the return";
    ASSERT_TRUE(EverythingSentHasArrived(*c, ch.slot(), peer));
    EXPECT_EQ(peer.Received(), 5);  // no resend
    EXPECT_EQ(ch.log().Count(L"Did not receive resp"), 0u);
}

// The wait spins, then parks: an acknowledgement that comes during the spin
// ends it without a park; one that comes after the park ends the park at
// once, long before a resend. (One before the wait begins: above.) The
// spin is set long or short so that the acknowledgement surely falls where
// the case wants it.
TEST(SendCmd, TheWaitEndsOnAnAcknowledgementDuringTheSpinAndAfterThePark) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    struct Case {
        const char* name;
        std::chrono::microseconds spin;
        uint32_t ackDelayMs;  // the I/O thread holds the acknowledgement this long
        bool parks;
    };
    const Case cases[] = {
        {"during the spin", std::chrono::microseconds(2000000), 2, false},
        {"after the park", std::chrono::microseconds(0), 5, true},
    };
    std::atomic<uint32_t> delayMs{0};
    CmdHook::SetOnAcknowledge(*c, [&](uint32_t) { fpd::platform::SleepMs(delayMs.load()); });
    ASSERT_EQ(ch.StartCmd(), 0);
    CmdHook::MySeqNo(*c) = 40;
    AckingPeer peer(ch.slot(), 1, [](uint32_t s) { return s; });
    const Bytes p = MakePayload(16, 4);
    uint32_t s = 40;
    for (const Case& k : cases) {
        std::atomic<int> parks{0};
        CmdHook::SetBeforeAckWait(*c, [&] { ++parks; });
        CmdHook::AckSpin(*c) = k.spin;
        delayMs = k.ackDelayMs;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c->SendCmd(p.data(), 16, true), 16) << k.name;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(CmdHook::MySeqNo(*c).load(), ++s) << k.name;  // acknowledged, once
        EXPECT_EQ(parks.load() > 0, k.parks) << k.name;
        EXPECT_LT(took, std::chrono::milliseconds(45)) << k.name << ": no resend's wait";
    }
    CmdHook::SetBeforeAckWait(*c, nullptr);
    CmdHook::AckSpin(*c) = kAckSpin;
    ASSERT_TRUE(EverythingSentHasArrived(*c, ch.slot(), peer));
    EXPECT_EQ(peer.Received(), 2);  // no resend
    EXPECT_EQ(ch.log().Count(L"Did not receive resp"), 0u);
}

TEST(SendCmd, OnlyTheMatchingAcknowledgementEndsTheWait) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    CmdHook::MySeqNo(*c) = 9;
    // The first two transmissions get responses that acknowledge another
    // number; the third is acknowledged.
    AckingPeer peer(ch.slot(), 3, [](uint32_t s) { return s; });
    const Bytes p = MakePayload(30, 5);
    const uint32_t t0 = fpd::platform::TickCount();
    EXPECT_EQ(c->SendCmd(p.data(), 30, true), 30);
    const uint32_t elapsed = fpd::platform::TickCount() - t0;
    EXPECT_GE(elapsed, 90u);    // two silences of more than 50 ms
    EXPECT_LT(elapsed, 2000u);
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 10u);
    ASSERT_TRUE(EverythingSentHasArrived(*c, ch.slot(), peer));
    EXPECT_EQ(peer.Received(), 3);
    EXPECT_EQ(ch.log().Count(L"Did not receive resp"), 0u);

    // Waiting requests are serialised: two threads, each acknowledged, each
    // numbered once.
    std::thread other([&] { EXPECT_EQ(c->SendCmd(p.data(), 30, true), 30); });
    EXPECT_EQ(c->SendCmd(p.data(), 30, true), 30);
    other.join();
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 12u);
}

// An acknowledgement that the I/O thread takes in while its request gives up
// and the next request starts must not release that next request: the
// detector has not answered it, and released early it would never be sent
// again. The I/O thread is held inside the matching of the late answer (the
// test seam) until the next request has gone out.
TEST(SendCmd, ALateAcknowledgementNeverReleasesTheNextRequest) {
    std::atomic<bool> nextSent{false};
    std::atomic<int> heldAcks{0};
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    CmdHook::SetOnAcknowledge(*c, [&](uint32_t s) {
        if (s == 5 && heldAcks.fetch_add(1) == 0) WaitUntil([&] { return nextSent.load(); }, 5000);
    });
    ASSERT_EQ(ch.StartCmd(), 0);
    CmdHook::MySeqNo(*c) = 5;
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);

    // Answers the first transmission of request 5 (that answer is held), and
    // request 6 only from its second transmission on. Ends after a second of
    // silence once request 6 was seen.
    std::atomic<int> transmissionsOf6{0};
    std::thread peer([&] {
        bool answered5 = false;
        for (int i = 0; i < 100 && transmissionsOf6.load() < 2; ++i) {
            auto d = detector.Receive(1000);
            if (!d) {
                if (transmissionsOf6.load() > 0) break;
                continue;
            }
            if (d->bytes.size() < wire::kCmdHeaderSize) continue;
            const uint32_t s = wire::GetU32(d->bytes.data() + 16);
            if (s == 5 && !answered5) {
                answered5 = true;
                detector.SendTo("127.0.0.1", ch.slot().port, MakeResponse(0, 5));
            } else if (s == 6 && ++transmissionsOf6 == 1) {
                nextSent = true;
            } else if (s == 6) {
                detector.SendTo("127.0.0.1", ch.slot().port, MakeResponse(0, 6));
            }
        }
    });
    const Bytes p = MakePayload(10, 7);
    EXPECT_EQ(c->SendCmd(p.data(), 10, true), 10);  // its answer is held: gives up
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 6u);
    EXPECT_EQ(c->SendCmd(p.data(), 10, true), 10);  // released only by its own answer
    peer.join();
    EXPECT_GE(transmissionsOf6.load(), 2);
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 7u);
    EXPECT_EQ(ch.log().Count(L"Did not receive resp after resend"), 1u);  // request 5 only
    EXPECT_EQ(heldAcks.load(), 1);
    ch.Stop();
}

TEST(SendCmd, WithoutASocketNothingIsSent) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    const Bytes p = MakePayload(8, 6);
    CmdHook::MySeqNo(*c) = 2;
    EXPECT_EQ(CmdHook::UdpSendTo(*c, ch.slot().detectorIp.c_str(), ch.slot().port, p.data(), p.size()), 0);
    EXPECT_EQ(c->SendCmd(p.data(), 8, true), 0);
    EXPECT_TRUE(CmdHook::RespReceived(*c).IsSet());
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 3u);
    EXPECT_EQ(c->SendCmd(p.data(), 8, false), 0);
    EXPECT_EQ(c->BroadcastCmd(p.data(), 8), 0);
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 5u);
    EXPECT_EQ(ch.log().Count(L">fpd:"), 0u);
    CmdHook::MySeqNo(*c) = 0;
    EXPECT_EQ(c->SendCmd(p.data(), 8, true), 0);
    EXPECT_EQ(CmdHook::MySeqNo(*c).load(), 0u);  // an unnumbered host stays unnumbered
}

TEST(BroadcastCmd, GoesToTheBroadcastAddressAndOpensTheSenderFilter) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    // The detector's command port is the slot's heartbeat port here, so that
    // a socket bound to the broadcast address can listen on it.
    const uint16_t remotePort = static_cast<uint16_t>(ch.slot().port + 1);
    ch.SetRemotePort(remotePort);
    ASSERT_EQ(ch.StartCmd(), 0);
    UdpPeer detector(ch.slot().detectorIp, remotePort);   // unicast to the detector
    UdpPeer broadcast("255.255.255.255", remotePort);     // limited broadcast only
    UdpPeer stranger(MakeCmdSlot().detectorIp, 0);
    UdpPeer detectorSender(ch.slot().detectorIp, 0);
    const uint16_t host = ch.slot().port;

    auto strangerRequest = [&](uint32_t seq) {
        return stranger.SendTo("127.0.0.1", host, MakeRequest(seq, 0, true, MakePayload(8, 20)));
    };
    auto syncWithDetector = [&](uint32_t seq) {
        // A request from the detector itself, processed after what was sent before it.
        const uint32_t before = CmdHook::RecvQueue(*c).Count();
        detectorSender.SendTo("127.0.0.1", host, MakeRequest(seq, 0, false, MakePayload(8, 21)));
        return WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == before + 1; }, 2000);
    };

    // Before: the stranger is ignored, neither stamped nor traced nor queued.
    CmdHook::LastRecvTick(*c) = 0;
    ASSERT_TRUE(strangerRequest(100));
    ASSERT_TRUE(syncWithDetector(1));  // N = 2: the stranger's 100 was not taken
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 1u);
    EXPECT_EQ(ch.log().Count(L"fpd>:"), 1u);  // the detector's request only
    CmdHook::LastRecvTick(*c) = 0;

    const Bytes p = MakePayload(8, 22);
    EXPECT_EQ(c->BroadcastCmd(p.data(), 8), 8);
    EXPECT_TRUE(CmdHook::LastSendBroadcast(*c).load());
    auto b = broadcast.Receive(2000);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->bytes.size(), 32u);
    EXPECT_EQ(b->bytes[5], 0);  // never waits
    EXPECT_FALSE(detector.Receive(50).has_value());  // not sent to the detector's address (nor read below)

    // After the broadcast: the stranger is accepted, answered (at the
    // configured detector address) and queued.
    ASSERT_TRUE(strangerRequest(200));
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::RecvQueue(*c).Count() == 2; }, 2000));
    EXPECT_NE(CmdHook::LastRecvTick(*c).load(), 0u);
    auto r = detector.Receive(2000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bytes.size(), 24u);
    EXPECT_EQ(r->bytes[4], wire::kTypeResponse);
    EXPECT_EQ(wire::GetU32(r->bytes.data() + 20), 200u);

    // The next SendCmd closes the filter again.
    EXPECT_EQ(c->SendCmd(p.data(), 8, false), 8);
    EXPECT_FALSE(CmdHook::LastSendBroadcast(*c).load());
    ASSERT_TRUE(detector.Receive(2000).has_value());
    ASSERT_TRUE(strangerRequest(300));
    ASSERT_TRUE(syncWithDetector(400));  // accepted: N was 201
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 3u);
    EXPECT_FALSE(detector.Receive(50).has_value());  // no response to the stranger, handled before 400
}

TEST(Handshake, ReplyStatusesStaleReplyAndTimeout) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    ch.SetHeartBeatTimeoutMs(4500);
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    auto reply = [&](uint8_t op, uint8_t status) {
        wire::LinkPacket lp;
        lp.byOperation = op;
        lp.byStatus = status;
        Bytes b(20);
        wire::WriteLinkPacket(b.data(), lp);
        return detector.SendTo("127.0.0.1", ch.slot().port, b);
    };

    // The detector renumbers its requests after an accepted handshake: the
    // reply that accepts resets N, a refusal does not.
    struct Case {
        uint8_t status;
        int32_t result;
        uint32_t nAfter;
    } cases[] = {{0, 0, 0}, {1, 2, 9}, {3, 2, 9}};
    for (const Case& k : cases) {
        CmdHook::BuddySeqNo(*c).SetAccepted(9);
        std::thread answer([&] {
            auto d = detector.Receive(2000);
            if (d) {
                EXPECT_EQ(d->bytes.size(), 20u);
                EXPECT_EQ(wire::GetU32(d->bytes.data()), wire::kLinkMagic);
                EXPECT_EQ(d->bytes[4], 0);
                EXPECT_EQ(wire::GetU32(d->bytes.data() + 8), 4500u);
                reply(0, k.status);
            }
        });
        EXPECT_EQ(c->SendHandshake(), k.result) << "status " << int(k.status);
        answer.join();
        EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), k.nAfter) << "status " << int(k.status);
    }
    EXPECT_EQ(ch.log().Count(L"Send handshake cmd", LogLevel::Info), 3u);

    // A reply while no handshake is pending leaves the event set (and N as it
    // is); the next handshake resets it before it sends, so a silent detector
    // still gives 1.
    CmdHook::BuddySeqNo(*c).SetAccepted(9);
    CmdHook::LastRecvTick(*c) = 0;
    ASSERT_TRUE(reply(0, 0));
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::LastRecvTick(*c).load() != 0; }, 2000));
    const uint32_t t0 = fpd::platform::TickCount();
    EXPECT_EQ(c->SendHandshake(), 1);
    const uint32_t elapsed = fpd::platform::TickCount() - t0;
    EXPECT_GE(elapsed, 550u);
    EXPECT_LT(elapsed, 3000u);
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 9u);

    // A link-control packet with operation 1 only stamps the activity time.
    CmdHook::HandshakeResult(*c) = 7;
    CmdHook::LastRecvTick(*c) = 0;
    ASSERT_TRUE(reply(1, 0));
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::LastRecvTick(*c).load() != 0; }, 2000));
    EXPECT_EQ(CmdHook::HandshakeResult(*c).load(), 7);
    EXPECT_FALSE(CmdHook::HandshakeEvent(*c).Wait(0));
    EXPECT_EQ(ch.log().Count(L"fpd>:"), 0u);  // link-control packets are not traced
}

// A reply to an earlier attempt that comes as this attempt starts (after its
// event was reset, before it sends) ends this attempt as accepted: it resets
// N as well, as the attempt's own reply would.
TEST(Handshake, AnEarlierAttemptsReplyAsTheAttemptStartsResetsN) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    CCmdChannel* c = ch.cmd();
    UdpPeer detector(ch.slot().detectorIp, ch.slot().port);
    CmdHook::BuddySeqNo(*c).SetAccepted(9);
    CmdHook::SetBeforeHandshakeSend(*c, [&] {
        Bytes reply(wire::kLinkPacketSize);
        wire::WriteLinkPacket(reply.data(), wire::LinkPacket());  // operation 0, accepted
        ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port, reply));
        ASSERT_TRUE(WaitUntil([&] { return CmdHook::HandshakeResult(*c).load() == 0; }, 2000));
    });
    EXPECT_EQ(c->SendHandshake(), 0);
    CmdHook::SetBeforeHandshakeSend(*c, nullptr);
    EXPECT_EQ(CmdHook::BuddySeqNo(*c).load(), 0u);
    EXPECT_FALSE(CmdHook::BuddySeqNo(*c).Accepted());
    EXPECT_FALSE(CmdHook::BuddySeqResetAsked(*c).load());  // the ask ends with the wait
}

TEST(CmdSocket, BindFailures) {
    const CmdSlot slot = MakeCmdSlot();
    RecordCapture records;
    const boost::system::error_code inUse = boost::asio::error::make_error_code(boost::asio::error::address_in_use);
    const boost::system::error_code notAvailable =
        boost::system::errc::make_error_code(boost::system::errc::address_not_available);
    // In broadcast mode the port is taken at the wildcard address it binds.
    auto inUseRecord = [&](const char* at) {
        return "UDP port is in use, errcode = " + std::to_string(inUse.value()) + " (" + at + ":" +
               std::to_string(slot.port) + ": " + inUse.message() + ")";
    };
    const std::string notAvailableRecord = "IP address Not available, errcode = " + std::to_string(notAvailable.value()) +
                                           " (198.51.100.1:" + std::to_string(slot.port) + ": " +
                                           notAvailable.message() + ")";
    // Broadcast mode binds the wildcard address, and a local address that no
    // adapter holds fails the same way all the same.
    struct Case {
        const char* ip;
        bool occupy;
        int32_t result;
        std::string record;
        bool warned;
        bool broadcastMode;
        const char* boundAt;  // the address the failed bind named
    } cases[] = {
        // The given text, then the address, the port and the system's text.
        {"127.0.0.1", true, 45, inUseRecord("127.0.0.1"), true, false, "127.0.0.1"},
        {"198.51.100.1", false, 32, notAvailableRecord, true, false, "198.51.100.1"},
        {"not-an-address", false, 32, "", false, false, ""},
        {"", false, 32, "", false, false, ""},
        {"198.51.100.1", false, 32, notAvailableRecord, true, true, "198.51.100.1"},
        {"127.0.0.1", true, 45, inUseRecord("0.0.0.0"), true, true, "0.0.0.0"},
        {"not-an-address", false, 32, "", false, true, ""},
    };
    for (const Case& k : cases) {
        CmdChannel ch(slot, k.ip);
        if (k.broadcastMode) ch.SetRemoteIp("255.255.255.255");
        std::optional<UdpPeer> occupant;
        // The occupant allows sharing: only a socket that does not ask for
        // it (no SO_REUSEADDR) is refused the port.
        if (k.occupy) occupant.emplace("127.0.0.1", slot.port, true);
        const size_t recordsBefore = records.Records().size();
        EXPECT_EQ(ch.StartCmd(), k.result) << k.ip << (k.broadcastMode ? " (broadcast mode)" : "");
        EXPECT_FALSE(CmdHook::Socket(*ch.cmd())) << k.ip;
        const auto all = records.Records();
        if (k.record.empty()) {
            EXPECT_EQ(all.size(), recordsBefore) << k.ip;
        } else {
            ASSERT_EQ(all.size(), recordsBefore + 1) << k.ip;
            EXPECT_TRUE(all.back().size() >= k.record.size() &&
                        all.back().compare(all.back().size() - k.record.size(), std::string::npos, k.record) == 0)
                << all.back();
            EXPECT_NE(all.back().find("ConnUdpTcp"), std::string::npos) << all.back();
        }
        EXPECT_EQ(ch.log().Count(L"Bind failed! Please check UDP port and IP address! (" +
                                     fpd::platform::AnsiToWide(k.boundAt) + L":" + std::to_wstring(slot.port) + L": ",
                                 LogLevel::Warn),
                  k.warned ? 1u : 0u)
            << k.ip;
    }
}

TEST(CmdSocket, SocketsAreCloseOnExec) {
    CmdChannel ch(MakeCmdSlot());
    ASSERT_EQ(ch.StartCmd(), 0);
    ASSERT_EQ(ch.StartHeartBeat(), 0);
    for (auto* socket : {CmdHook::Socket(*ch.cmd()).get(), CHeartBeatChannelTestHook::Socket(ch.heartBeat()).get()}) {
        // The descriptor's flags as the system reports them (octal; 02000000 is close-on-exec).
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(socket->native_handle()));
        if (!info) GTEST_SKIP() << "no per-descriptor flags on this system";
        std::string key;
        std::string flags;
        while (info >> key) {
            if (key == "flags:") {
                info >> flags;
                break;
            }
        }
        ASSERT_FALSE(flags.empty());
        EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000ul, 0ul) << flags;
    }
}
