// Command dispatch: from the receive queue to the sink.
#include "common/CmdFixture.h"
#include "common/hooks/CCmdChannelTestHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace fpdtest;
using CmdHook = CCmdChannelTestHook;

namespace {

// An entry as the reception pushes it: into the queue, then a wake-up of
// the dispatch job should it be parked.
void Push(CCmdChannel* c, const Bytes& p, const char* ip = "127.0.1.41", uint16_t port = 5000) {
    ASSERT_EQ(CmdHook::RecvQueue(*c).Push(p.data(), static_cast<uint32_t>(p.size()), ip, port), p.size());
    CmdHook::DispatchJob(*c).Notify();
}

// Number of bytes shown by the first trace line with the tag.
int TracedBytes(LogCapture& log, const std::wstring& tag) {
    for (const auto& l : log.Lines()) {
        if (l.second.compare(0, tag.size(), tag) == 0) return static_cast<int>((l.second.size() - tag.size()) / 3);
    }
    return -1;
}

}  // namespace

TEST(CommandDispatch, ValidEntriesReachTheSinkInOrderWithTheirSender) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    // The sink takes all but the last two bytes as the packet.
    TestSink sink([](const unsigned char*, int32_t length, bool* completed, int32_t* packetLength) {
        *completed = true;
        *packetLength = length - 2;
        return true;
    });
    ch.SetSink(&sink);
    Push(c, MakePayload(60, 1), "127.0.1.41", 5001);
    Push(c, MakePayload(8, 2), "127.0.1.42", 5002);
    Push(c, MakePayload(1448, 3), "255.255.255.255", 65535);
    CmdHook::CommandDispatch(*c);
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 0u);
    const auto d = sink.Deliveries();
    ASSERT_EQ(d.size(), 3u);
    const Bytes first = MakePayload(60, 1);
    EXPECT_EQ(d[0].data, Bytes(first.begin(), first.begin() + 58));
    EXPECT_EQ(d[0].senderIp, "127.0.1.41");
    EXPECT_EQ(d[0].senderPort, 5001);
    EXPECT_EQ(d[1].data.size(), 6u);
    EXPECT_EQ(d[1].senderIp, "127.0.1.42");
    EXPECT_EQ(d[1].senderPort, 5002);
    EXPECT_EQ(d[2].data.size(), 1446u);
    EXPECT_EQ(d[2].senderIp, "255.255.255.255");
    EXPECT_EQ(d[2].senderPort, 65535);
    EXPECT_EQ(ch.log().Count(L">R38V:", LogLevel::Info), 3u);
    EXPECT_EQ(TracedBytes(ch.log(), L">R38V:"), 50);  // at most 50 of the 58 bytes
    EXPECT_EQ(ch.log().Count(L"Cmd format is error!"), 0u);

    // Dispatching again with nothing queued calls nothing.
    CmdHook::CommandDispatch(*c);
    EXPECT_EQ(sink.CheckCount(), 3u);
}

TEST(CommandDispatch, FrequentPayloadIsDeliveredWithoutTrace) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    TestSink sink;
    ch.SetSink(&sink);
    struct Case {
        size_t length;
        uint8_t byte9;
        bool traced;
    } cases[] = {
        {22, 0x30, false},
        {22, 0x31, true},
        {10, 0x30, false},
        {9, 0x30, true},   // no byte 9: no match
        {5, 0x30, true},
    };
    for (const Case& k : cases) {
        ch.log().Clear();
        Bytes p = MakePayload(k.length, 4);
        p[2] = 0xA5;
        if (k.length > 9) p[9] = k.byte9;
        Push(c, p);
        CmdHook::CommandDispatch(*c);
        EXPECT_EQ(ch.log().Count(L">R38V:"), k.traced ? 1u : 0u) << k.length << " " << int(k.byte9);
        if (k.traced) {
            EXPECT_EQ(TracedBytes(ch.log(), L">R38V:"), static_cast<int>(k.length));
        }
    }
    EXPECT_EQ(sink.DeliveryCount(), 5u);
}

TEST(CommandDispatch, RejectedEntriesAreLoggedTracedAndDropped) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    struct Verdict {
        bool valid;
        bool completed;
        int32_t packetLength;  // relative to the entry's length L: L + delta
    };
    std::vector<Verdict> verdicts;
    size_t call = 0;
    TestSink sink([&](const unsigned char*, int32_t length, bool* completed, int32_t* packetLength) {
        const Verdict v = verdicts[call++];
        *completed = v.completed;
        *packetLength = length + v.packetLength;
        return v.valid;
    });
    ch.SetSink(&sink);
    struct Case {
        Verdict verdict;
        const wchar_t* line;  // null: delivered
    } cases[] = {
        {{false, false, 0}, L"Cmd format is error! FormatValid = 0, PacketCompleted = 0 BytesReceived = 12"},
        {{false, true, 0}, L"Cmd format is error! FormatValid = 0, PacketCompleted = 1 BytesReceived = 12"},
        {{true, false, 0}, L"Cmd format is error! FormatValid = 1, PacketCompleted = 0 BytesReceived = 12"},
        // A length beyond the entry, or below 0, would make the sink read outside it.
        {{true, true, 1}, L"Cmd format is error! FormatValid = 1, PacketCompleted = 1 BytesReceived = 12"},
        {{true, true, -13}, L"Cmd format is error! FormatValid = 1, PacketCompleted = 1 BytesReceived = 12"},
        {{true, true, 0}, nullptr},
        {{true, true, -12}, nullptr},  // an empty packet stays inside the entry
    };
    for (const Case& k : cases) {
        verdicts.push_back(k.verdict);
        Push(c, MakePayload(12, static_cast<uint8_t>(verdicts.size())));
    }
    CmdHook::CommandDispatch(*c);
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 0u);  // every entry consumed once
    EXPECT_EQ(call, std::size(cases));
    size_t rejected = 0;
    for (const Case& k : cases) {
        if (k.line == nullptr) continue;
        ++rejected;
        EXPECT_GE(ch.log().Count(k.line, LogLevel::Warn), 1u) << std::wstring(k.line);
    }
    EXPECT_EQ(ch.log().Count(L"Cmd format is error!", LogLevel::Warn), rejected);
    EXPECT_EQ(ch.log().Count(L">Lost:", LogLevel::Warn), rejected);
    EXPECT_EQ(TracedBytes(ch.log(), L">Lost:"), 12);  // the stored length
    const auto d = sink.Deliveries();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].data, MakePayload(12, 6));
    EXPECT_EQ(d[1].data.size(), 0u);
}

TEST(CommandDispatch, OutValuesAreSetOncePerCall) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    // The sink fills the out-values for the first entry only; the second is
    // then judged by what it left there.
    size_t call = 0;
    TestSink sink([&](const unsigned char*, int32_t, bool* completed, int32_t* packetLength) {
        if (call++ == 0) {
            *completed = true;
            *packetLength = 4;
        }
        return true;
    });
    ch.SetSink(&sink);
    Push(c, MakePayload(8, 1));
    Push(c, MakePayload(12, 2));
    CmdHook::CommandDispatch(*c);
    const auto d = sink.Deliveries();
    ASSERT_EQ(d.size(), 2u);
    const Bytes second = MakePayload(12, 2);
    EXPECT_EQ(d[1].data, Bytes(second.begin(), second.begin() + 4));

    // A new call starts from "not completed".
    Push(c, MakePayload(10, 3));
    CmdHook::CommandDispatch(*c);
    EXPECT_EQ(sink.DeliveryCount(), 2u);
    EXPECT_EQ(ch.log().Count(L"FormatValid = 1, PacketCompleted = 0 BytesReceived = 10"), 1u);
}

TEST(CommandDispatch, WithoutASinkEntriesStayQueued) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    Push(c, MakePayload(8, 1));
    CmdHook::CommandDispatch(*c);
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 1u);
    TestSink sink;
    ch.SetSink(&sink);
    CmdHook::CommandDispatch(*c);
    EXPECT_EQ(CmdHook::RecvQueue(*c).Count(), 0u);
    EXPECT_EQ(sink.DeliveryCount(), 1u);
}

TEST(CommandDispatch, DetectorRequestsReachTheSinkThroughTheJob) {
    CmdChannel ch(MakeCmdSlot());
    TestSink sink;
    ch.StartDispatch(&sink);
    ASSERT_EQ(ch.StartCmd(), 0);
    UdpPeer detector(ch.slot().detectorIp, 0);
    for (uint32_t s = 1; s <= 3; ++s) {
        ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port,
                                    MakeRequest(s, 0, false, MakePayload(10 + s, static_cast<uint8_t>(s)))));
    }
    ASSERT_TRUE(sink.WaitForDeliveries(3, 2000));
    const auto d = sink.Deliveries();
    for (uint32_t s = 1; s <= 3; ++s) {
        EXPECT_EQ(d[s - 1].data, MakePayload(10 + s, static_cast<uint8_t>(s)));
        EXPECT_EQ(d[s - 1].senderIp, ch.slot().detectorIp);
        EXPECT_EQ(d[s - 1].senderPort, detector.Port());
    }
    ch.Stop();  // the job stops after the command I/O thread
    EXPECT_FALSE(CmdHook::DispatchJob(*ch.cmd()).IsRunning());
}

// A sink that throws loses the entry it threw on, not the dispatch job:
// the entries behind it are still delivered, in order.
TEST(CommandDispatch, ASinkThatThrowsLosesOnlyThatEntry) {
    CmdChannel ch(MakeCmdSlot());
    CCmdChannel* c = ch.cmd();
    struct ThrowingSink : TestSink {
        using TestSink::TestSink;
        void OnPacketReceived(const unsigned char* data, int32_t length, const void* sender) override {
            if (data[0] == (0x80 | 2)) throw std::runtime_error("sink failed");
            TestSink::OnPacketReceived(data, length, sender);
        }
    } sink([](const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) {
        if (data[0] == (0x80 | 1)) throw std::logic_error("check failed");
        *completed = true;
        *packetLength = length;
        return true;
    });
    for (uint8_t tag = 1; tag <= 4; ++tag) Push(c, MakePayload(12, tag));
    ch.StartDispatch(&sink);
    ASSERT_TRUE(sink.WaitForDeliveries(2, 5000));
    Push(c, MakePayload(12, 5));  // the job is still there for later entries
    ASSERT_TRUE(sink.WaitForDeliveries(3, 5000));
    const auto d = sink.Deliveries();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].data, MakePayload(12, 3));
    EXPECT_EQ(d[1].data, MakePayload(12, 4));
    EXPECT_EQ(d[2].data, MakePayload(12, 5));
    EXPECT_EQ(ch.log().Count(L"command dispatch: an entry ended by an exception (check failed)", LogLevel::Warn), 1u);
    EXPECT_EQ(ch.log().Count(L"command dispatch: an entry ended by an exception (sink failed)", LogLevel::Warn), 1u);
}

// The job parks while the queue is empty and the reception wakes it: with
// its longest wait far beyond the bound, each burst still arrives, in order
// and each entry once; and Stop ends a parked job at once.
TEST(CommandDispatch, TheReceptionWakesTheParkedJobForEachBurst) {
    CmdChannel ch(MakeCmdSlot());
    TestSink sink;
    CmdHook::DispatchJob(*ch.cmd()).SetMaxWaitMs(60000);
    ch.StartDispatch(&sink);
    ASSERT_EQ(ch.StartCmd(), 0);
    UdpPeer detector(ch.slot().detectorIp, 0);
    uint32_t s = 0;
    for (size_t burst = 1; burst <= 3; ++burst) {
        ASSERT_TRUE(WaitUntil([&] { return CmdHook::DispatchJob(*ch.cmd()).Signal().IsParked(); }, 5000));
        for (int i = 0; i < 4; ++i) {
            ++s;
            ASSERT_TRUE(detector.SendTo("127.0.0.1", ch.slot().port,
                                        MakeRequest(s, 0, false, MakePayload(10 + s, static_cast<uint8_t>(s)))));
        }
        EXPECT_TRUE(sink.WaitForDeliveries(4 * burst, 10000)) << "burst " << burst;
    }
    const auto d = sink.Deliveries();
    ASSERT_EQ(d.size(), 12u);
    for (uint32_t k = 1; k <= 12; ++k) EXPECT_EQ(d[k - 1].data, MakePayload(10 + k, static_cast<uint8_t>(k)));
    ASSERT_TRUE(WaitUntil([&] { return CmdHook::DispatchJob(*ch.cmd()).Signal().IsParked(); }, 5000));
    const uint32_t t0 = fpd::platform::TickCount();
    ch.Stop();
    EXPECT_LT(fpd::platform::TickCount() - t0, 10000u);
    EXPECT_FALSE(CmdHook::DispatchJob(*ch.cmd()).IsRunning());
}
