// Framing of the image stream by ImageDispatch, driven directly: the test
// thread fills the ring as reception does (producer) and calls the dispatch body
// (consumer); no socket and no worker thread is involved.
#include "common/ImageHarness.h"
#include "common/hooks/CConnUdpTcpTestHook.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "common/hooks/CRecvBufferTestHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fpdtest::AppendTestUnit;
using fpdtest::ImageChannelHarness;
using fpdtest::ImageTestSink;

const std::wstring kGarbageLine = L"Format is invalid! Please check data format!";
const std::wstring kRejectLine = L"Format is invalid!";

std::wstring SkipLine(size_t bytes) { return kGarbageLine + L" (" + std::to_wstring(bytes) + L" bytes skipped)"; }

class ImageDispatchTest : public ::testing::Test {
protected:
    ImageChannelHarness h{fpdtest::LoopbackAddress()};
    CImageChannel::ImageRing& Ring() { return CImageChannelTestHook::Ring(h.Channel()); }
    void Put(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(CRecvBufferTestHook::Receive(Ring(), bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    void Put(const std::string& text) { Put(std::vector<uint8_t>(text.begin(), text.end())); }
    void Dispatch() { CImageChannelTestHook::Dispatch(h.Channel()); }
};

TEST_F(ImageDispatchTest, LeadingGarbageIsSkippedAsOneRunWithOneLine) {
    std::vector<uint8_t> stream = {'x', 'I', 'R', 'S', 'I', 'R', 0x00};  // partial markers included
    AppendTestUnit(stream, 1, 200);
    Put(stream);
    Dispatch();
    EXPECT_EQ(h.CountLinesStarting(kGarbageLine), 1u);
    EXPECT_EQ(h.CountLines(SkipLine(7)), 1u);
    ASSERT_EQ(h.Sink().PacketCount(), 1u);
    EXPECT_EQ(h.Sink().Packets()[0].seq, 1u);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_TRUE(h.Sink().SawNullSender());
    EXPECT_EQ(Ring().Available(), 0u);
}

TEST_F(ImageDispatchTest, MarkerSplitOverChunksIsFoundOnItsFifthByte) {
    std::vector<uint8_t> unit;
    AppendTestUnit(unit, 7, 100);
    Put(std::vector<uint8_t>(unit.begin(), unit.begin() + 2));
    Dispatch();
    Put(std::vector<uint8_t>(unit.begin() + 2, unit.begin() + 4));
    Dispatch();  // exactly 4 bytes: nothing is examined
    EXPECT_EQ(h.Sink().CheckCalls(), 0u);
    EXPECT_EQ(Ring().Available(), 4u);
    Put(std::vector<uint8_t>(unit.begin() + 4, unit.begin() + 5));
    Dispatch();  // the fifth byte: the sink sees one byte behind the marker
    ASSERT_EQ(h.Sink().CheckCalls(), 1u);
    EXPECT_EQ(h.Sink().CheckLengths()[0], 1);
    EXPECT_EQ(h.Sink().PacketCount(), 0u);
    Put(std::vector<uint8_t>(unit.begin() + 5, unit.end()));
    Dispatch();
    ASSERT_EQ(h.Sink().PacketCount(), 1u);
    EXPECT_EQ(h.Sink().Packets()[0].seq, 7u);
    EXPECT_EQ(h.CountLines(kGarbageLine), 0u);
}

TEST_F(ImageDispatchTest, IncompleteUnitWaitsWithNothingConsumed) {
    std::vector<uint8_t> unit;
    AppendTestUnit(unit, 3, 5000);
    Put(std::vector<uint8_t>(unit.begin(), unit.end() - 10));
    Dispatch();
    Dispatch();
    EXPECT_EQ(h.Sink().PacketCount(), 0u);
    EXPECT_EQ(Ring().Available(), unit.size() - 10);
    EXPECT_EQ(Ring().ReadIndex(), 0u);  // marker included
    Put(std::vector<uint8_t>(unit.end() - 10, unit.end()));
    Dispatch();
    ASSERT_EQ(h.Sink().PacketCount(), 1u);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_EQ(Ring().Available(), 0u);
}

TEST_F(ImageDispatchTest, TwoUnitsInOneChunkAreBothDeliveredInOneCall) {
    std::vector<uint8_t> stream;
    AppendTestUnit(stream, 10, 300);
    AppendTestUnit(stream, 11, 64);
    AppendTestUnit(stream, 12, 16);  // the smallest packet, and a partial tail after it
    stream.insert(stream.end(), {'I', 'R', 'S', 'P', 0x01});
    Put(stream);
    Dispatch();
    ASSERT_EQ(h.Sink().PacketCount(), 3u);
    const auto packets = h.Sink().Packets();
    EXPECT_EQ(packets[0].seq, 10u);
    EXPECT_EQ(packets[1].seq, 11u);
    EXPECT_EQ(packets[2].seq, 12u);
    EXPECT_EQ(h.Sink().OrderErrors(), 0u);
    EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
    EXPECT_EQ(Ring().Available(), 5u);  // the waiting partial unit
}

// A long run of garbage, crossing the ring's end, arriving in two parts of
// which the first ends with the beginning of the next marker: one search per
// readable part, one line for the whole run, and the unit behind it is found.
TEST(ImageDispatchRun, GarbageRunAcrossTheRingsEndAndTwoArrivalsGetsOneLine) {
    const std::vector<std::string> tails = {"I", "IR", "IRS"};
    for (const std::string& tail : tails) {
        SCOPED_TRACE(tail);
        ImageChannelHarness h{fpdtest::LoopbackAddress()};
        CImageChannel::ImageRing& ring = CImageChannelTestHook::Ring(h.Channel());
        CRecvBufferTestHook::ResetAt(ring, ring.Capacity() - 1000, 0);
        // Dense with the marker's letters, yet without a whole marker.
        std::vector<uint8_t> garbage(100000);
        uint32_t seed = 7;
        const char letters[] = "IRSPx";
        for (auto& b : garbage) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(letters[(seed >> 16) % 5]);
        }
        for (size_t i = 0; i + 4 <= garbage.size(); ++i) {
            if (std::memcmp(&garbage[i], "IRSP", 4) == 0) garbage[i + 3] = 'x';
        }
        garbage.insert(garbage.end(), tail.begin(), tail.end());
        ASSERT_TRUE(CRecvBufferTestHook::Receive(ring, garbage.data(), static_cast<uint32_t>(garbage.size())));
        CImageChannelTestHook::Dispatch(h.Channel());
        EXPECT_EQ(h.CountLinesStarting(kGarbageLine), 0u);  // the run goes on
        EXPECT_EQ(ring.Available(), tail.size());  // kept: it may begin a marker
        EXPECT_EQ(h.Sink().CheckCalls(), 0u);

        std::vector<uint8_t> unit;
        AppendTestUnit(unit, 9, 500);
        ASSERT_TRUE(CRecvBufferTestHook::Receive(ring, unit.data() + tail.size(),
                                                 static_cast<uint32_t>(unit.size() - tail.size())));
        CImageChannelTestHook::Dispatch(h.Channel());
        ASSERT_EQ(h.Sink().PacketCount(), 1u);
        EXPECT_EQ(h.Sink().Packets()[0].seq, 9u);
        EXPECT_EQ(h.Sink().ChecksumErrors(), 0u);
        EXPECT_EQ(h.CountLinesStarting(kGarbageLine), 1u);
        EXPECT_EQ(h.CountLines(SkipLine(garbage.size() - tail.size())), 1u);
        EXPECT_EQ(ring.Available(), 0u);
    }
}

// A run still open when the ring is reset (a new connection) is written then.
TEST_F(ImageDispatchTest, AnOpenRunIsWrittenWhenTheRingIsReset) {
    Put(std::string(50, 'x'));
    Dispatch();
    EXPECT_EQ(h.CountLinesStarting(kGarbageLine), 0u);
    CImageChannelTestHook::RingResetPending(h.Channel()) = true;
    Dispatch();
    EXPECT_EQ(h.CountLines(SkipLine(50)), 1u);
    EXPECT_EQ(Ring().Available(), 0u);
}

TEST_F(ImageDispatchTest, RejectedMarkerSkipsOneByteAndIsLoggedAtMostEvery20Ms) {
    h.Sink().SetCheckHook([](const unsigned char* d, int32_t n, bool* c, int32_t* l) {
        if (n >= 2 && d[0] == 0xAD && d[1] == 0xDE) return false;  // type 0xDEAD is rejected
        return ImageTestSink::ParseTestPacket(d, n, c, l);
    });
    std::vector<uint8_t> stream;
    AppendTestUnit(stream, 1, 16, 0xDEAD);
    AppendTestUnit(stream, 2, 16, 0xDEAD);
    AppendTestUnit(stream, 3, 16, 0xDEAD);
    AppendTestUnit(stream, 4, 16);
    fpd::platform::SleepMs(25);  // past any line of an earlier test in this process
    Put(stream);
    Dispatch();
    // Each rejection skips the 'I' only; the rest of the unit is garbage.
    EXPECT_EQ(h.Sink().CheckCalls(), 4u);
    EXPECT_EQ(h.CountLines(kRejectLine), 1u);
    EXPECT_EQ(h.CountLinesStarting(kGarbageLine), 3u);
    EXPECT_EQ(h.CountLines(SkipLine(19)), 3u);
    ASSERT_EQ(h.Sink().PacketCount(), 1u);
    EXPECT_EQ(h.Sink().Packets()[0].seq, 4u);

    fpd::platform::SleepMs(25);
    std::vector<uint8_t> more;
    AppendTestUnit(more, 5, 16, 0xDEAD);
    Put(more);
    Dispatch();
    EXPECT_EQ(h.CountLines(kRejectLine), 2u);  // a later rejection is logged again
}

TEST_F(ImageDispatchTest, UnitAcrossTheRingsEndIsDeliveredInPlace) {
    const uint32_t capacity = Ring().Capacity();
    CRecvBufferTestHook::ResetAt(Ring(), capacity - 100, 0);
    std::vector<uint8_t> stream;
    AppendTestUnit(stream, 42, 3000);
    Put(stream);
    ASSERT_EQ(Ring().WriteIndex(), 2904u);
    Dispatch();
    ASSERT_EQ(h.Sink().PacketCount(), 1u);
    const auto d = h.Sink().Packets()[0];
    EXPECT_EQ(d.seq, 42u);
    EXPECT_TRUE(d.checksumOk);  // read contiguously through the mirror
    EXPECT_EQ(d.where, Ring().Data() + capacity - 96);
    EXPECT_EQ(Ring().Available(), 0u);
    EXPECT_EQ(Ring().ReadIndex(), 2904u);
}

// Answers that can never lead to a delivery, or would lead to a wrong one,
// are rejected: the dispatch returns, the bytes are skipped, and the next
// good unit is delivered.
TEST_F(ImageDispatchTest, ImpossibleSinkAnswersAreRejected) {
    struct Case {
        const char* what;
        int32_t length;       // -1: the shown length plus one
        bool completed;
        uint32_t padding;     // garbage behind the odd marker
        const wchar_t* line;  // expected log line prefix
    } cases[] = {
        {"complete, length 0", 0, true, 0, L"CheckPacketFormat reported packetLength=0"},
        {"complete, negative length", -5, true, 0, L"CheckPacketFormat reported packetLength=-5"},
        {"complete, longer than shown", -1, true, 0, L"CheckPacketFormat reported packetLength="},
        {"incomplete with a full slot shown", 0, false, 33000, L"Format is invalid!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageChannelHarness local{fpdtest::LoopbackAddress()};
        local.Sink().SetCheckHook([&](const unsigned char* d, int32_t n, bool* done, int32_t* l) {
            if (n >= 2 && d[0] == 0xD0 && d[1] == 0xBA) {  // type 0xBAD0
                *done = c.completed;
                *l = c.length == -1 ? n + 1 : c.length;
                return true;
            }
            return ImageTestSink::ParseTestPacket(d, n, done, l);
        });
        std::vector<uint8_t> stream;
        AppendTestUnit(stream, 1, 16, 0xBAD0);
        stream.insert(stream.end(), c.padding, 0x55);
        AppendTestUnit(stream, 2, 100);
        ASSERT_TRUE(CRecvBufferTestHook::Receive(CImageChannelTestHook::Ring(local.Channel()), stream.data(),
                                                 static_cast<uint32_t>(stream.size())));
        fpd::platform::SleepMs(25);
        // Debug lines only where the expected line is one.
        local.Logger()->SetPriority(c.line[0] == L'F' ? 0 : 1);
        CImageChannelTestHook::Dispatch(local.Channel());
        ASSERT_EQ(local.Sink().PacketCount(), 1u);
        EXPECT_EQ(local.Sink().Packets()[0].seq, 2u);
        EXPECT_EQ(CImageChannelTestHook::Ring(local.Channel()).Available(), 0u);
        EXPECT_GE(local.CountLinesStarting(c.line), 1u);
        for (int32_t shown : local.Sink().CheckLengths()) {
            EXPECT_LE(shown, static_cast<int32_t>(CImageChannel::ImageRing::kSlotSize) - 4);
        }
    }
}

TEST_F(ImageDispatchTest, PacketsStartingWithAB67AreTraced) {
    std::vector<uint8_t> stream;
    AppendTestUnit(stream, 1, 100, 0xAB67);
    AppendTestUnit(stream, 2, 100, 0x67AB);  // the other byte order is not traced
    AppendTestUnit(stream, 3, 16, 0xAB67);
    Put(stream);
    Dispatch();
    ASSERT_EQ(h.Sink().PacketCount(), 3u);
    std::vector<std::wstring> traces;
    for (const auto& line : h.Lines()) {
        if (line.second.compare(0, 6, L"fpdt>:") == 0) {
            EXPECT_EQ(line.first, LogLevel::Debug);
            traces.push_back(line.second);
        }
    }
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].size(), 6u + 26u * 3u);  // at most 26 bytes
    EXPECT_EQ(traces[0].compare(0, 18, L"fpdt>:67 AB 00 00 "), 0);
    EXPECT_EQ(traces[1].size(), 6u + 16u * 3u);  // a shorter packet shows what it has
}

TEST_F(ImageDispatchTest, WithoutSinkNothingIsTakenButAPendingResetIsDone) {
    std::vector<uint8_t> stream;
    AppendTestUnit(stream, 1, 100);
    Put(stream);
    h.SetSink(nullptr);
    Dispatch();
    EXPECT_EQ(Ring().Available(), stream.size());
    CImageChannelTestHook::RingResetPending(h.Channel()) = true;
    Dispatch();
    EXPECT_FALSE(CImageChannelTestHook::RingResetPending(h.Channel()).load());
    EXPECT_EQ(Ring().Available(), 0u);
    EXPECT_EQ(Ring().WriteIndex(), 0u);
    EXPECT_EQ(h.Sink().CheckCalls(), 0u);
}

// Close and DestroyFpdConnectionObj with a full ring return within their
// own waits, as long as each single sink call returns; no sink call follows.
// Before a bounded dispatch they took the whole ring's sink calls: the sinks
// here stop being slow after kUnstickMs, so that such a run still ends.
TEST(ImageDispatchClose, CloseAndDestroyAreBoundedWhateverTheRingHolds) {
    constexpr uint32_t kUnstickMs = 4000;
    constexpr long kBoundMs = 1500;  // their waits (about 200 ms) with slack for a loaded machine
    enum class Fill { SlowUnits, BoostSleepingUnits, MarkersValidButIncomplete };
    struct Case {
        const char* what;
        Fill fill;
        bool destroy;
    } cases[] = {
        {"2 ms per unit, Close", Fill::SlowUnits, false},
        {"2 ms per unit, Destroy", Fill::SlowUnits, true},
        // The sink's Boost sleep is an interruption point: the stop must
        // not depend on the interruption reaching the job's loop.
        {"2 ms per unit in a Boost sleep, Close", Fill::BoostSleepingUnits, false},
        {"valid, incomplete at every marker, Close", Fill::MarkersValidButIncomplete, false},
        {"valid, incomplete at every marker, Destroy", Fill::MarkersValidButIncomplete, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageChannelHarness h{fpdtest::LoopbackAddress(), "127.0.0.1", fpdtest::ImageHost::Connection};
        CConnUdpTcp& conn = h.Conn();
        CImageChannel::ImageRing& ring = CImageChannelTestHook::Ring(CConnUdpTcpTestHook::Image(conn));
        const uint32_t capacity = ring.Capacity();
        std::vector<uint8_t> fill;
        if (c.fill != Fill::MarkersValidButIncomplete) {
            fill = fpdtest::MakeTestStream(0, capacity / 4100, 4096);  // ~12,000 units
        } else {
            fill.resize(capacity);
            for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>("IRSP"[i % 4]);
        }
        ASSERT_TRUE(CRecvBufferTestHook::Receive(ring, fill.data(), static_cast<uint32_t>(fill.size())));
        fill.clear();

        std::atomic<bool> slow{true};
        std::atomic<uint64_t> calls{0};
        const auto start = std::chrono::steady_clock::now();
        auto unstick = [&] {
            if (slow && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kUnstickMs)) {
                slow = false;
                conn.Logger()->SetPriority(1);
            }
        };
        if (c.fill != Fill::MarkersValidButIncomplete) {
            conn.Logger()->SetPriority(1);
            const bool boostSleep = c.fill == Fill::BoostSleepingUnits;
            h.Sink().SetPacketHook([&, boostSleep](const unsigned char*, int32_t) {
                ++calls;
                unstick();
                if (!slow) return;
                if (boostSleep) {
                    boost::this_thread::sleep_for(boost::chrono::milliseconds(2));
                } else {
                    fpd::platform::SleepMs(2);
                }
            });
        } else {
            conn.Logger()->SetPriority(0);  // every debug line written
            h.Sink().SetCheckHook([&](const unsigned char*, int32_t, bool* completed, int32_t*) {
                ++calls;
                unstick();
                *completed = false;
                return true;
            });
        }
        h.Start();
        ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return calls.load() > 5; }, 5000));
        const uint64_t running = calls.load();
        fpd::platform::SleepMs(50);
        ASSERT_GT(calls.load(), running);  // while running, the sink is called within the wait used below

        const auto t0 = std::chrono::steady_clock::now();
        if (c.destroy) {
            DestroyFpdConnectionObj(h.Detach());
        } else {
            conn.Close();
        }
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_LT(ms, kBoundMs);
        const uint64_t atReturn = calls.load();
        fpd::platform::SleepMs(50);
        EXPECT_EQ(calls.load(), atReturn);  // no sink call after the return
    }
}

}  // namespace
