// What becomes of the old connection's bytes when the detector resets the
// image connection and the host reconnects: the units that reached the host
// are delivered, in order and before the new connection's first unit; only
// the unit the reset cut off is dropped, or, past the drain's bound, what a
// stalled sink had not taken.
#include "common/ImageHarness.h"
#include "common/hooks/CImageChannelTestHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using fpdtest::ImageChannelHarness;
using fpdtest::ImagePeer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPacket = 32000;
constexpr uint32_t kUnit = kPacket + 4;  // with the marker
constexpr uint32_t kNewSeq = 100000;     // the new connection's units
constexpr uint32_t kNewUnits = 20;

uint32_t U32At(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void SetU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The old connection's units, numbered from 0: test packets with a zero
// payload and no checksum, cheap to make and to take by the hundred
// megabytes (only the new connection's units carry checksums).
std::vector<uint8_t> OldUnits(uint32_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count) * kUnit, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* u = out.data() + static_cast<size_t>(i) * kUnit;
        std::memcpy(u, "IRSP", 4);
        SetU32(u + 8, kPacket);
        SetU32(u + 12, i);
    }
    return out;
}

// The channel alone, Ok, with a sink that the test can hold: a held sink
// blocks in its current unit (bounded). A break (Not_connect) holds it at
// once, so that the old connection's units stay in the ring.
class ReconnectDrain {
public:
    explicit ReconnectDrain(const std::string& ip) : peer(ip), h(ip) {
        h.Logger()->SetPriority(1);  // no debug lines
        h.Sink().SetVerify(false);   // the hook checks what it records
        h.Sink().SetPacketHook([this](const unsigned char* data, int32_t length) {
            const uint32_t seq = U32At(data + 8);
            bool intact = U32At(data + 4) == static_cast<uint32_t>(length);
            if (seq >= kNewSeq) {
                intact = intact && U32At(data + length - 4) ==
                                       fpdtest::TestChecksum(data, static_cast<size_t>(length) - 4);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seqs.push_back(seq);
                m_broken += intact ? 0 : 1;
            }
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (hold.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (paced.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        h.Sink().SetStateHook([this](int32_t state) {
            if (state == Not_connect) hold = true;
        });
        h.Start();
    }

    bool Open() {
        if (!peer.Listening() || !h.ConnectTo(peer)) return false;
        h.Channel().SetState(Ok);  // as the owner does after a connect
        return true;
    }
    // The detector resets; returns once the host has read the last byte
    // that reached it and taken the socket down.
    bool ResetAndWaitForBreak(bool releaseUntilBreak) {
        peer.ResetConnection();
        // The socket's queue drains into the ring, the sink taking a unit a
        // millisecond: the ring still holds most of its units when the break
        // is noticed, however late the Not_connect call comes on a busy host.
        if (releaseUntilBreak) {
            paced = true;
            hold = false;
        }
        const bool broken = ImageChannelHarness::WaitFor([&] { return !h.HasSocket(); }, 20000);
        paced = false;
        return broken;
    }
    bool Reconnect() {
        if (!h.Channel().TcpReconnect() || !peer.Accept()) return false;
        h.Channel().SetState(Ok);
        const std::vector<uint8_t> fresh = fpdtest::MakeTestStream(kNewSeq, kNewUnits, kPacket);
        return peer.Send(fresh.data(), fresh.size());
    }
    std::vector<uint32_t> Seqs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seqs;
    }
    // The delivered sequence: oldUnits units from 0, then the new ones.
    void ExpectOldThenNew(size_t oldUnits) {
        const std::vector<uint32_t> seqs = Seqs();
        ASSERT_EQ(seqs.size(), oldUnits + kNewUnits);
        for (size_t i = 0; i < seqs.size(); ++i) {
            const uint32_t want = i < oldUnits ? static_cast<uint32_t>(i) : kNewSeq + static_cast<uint32_t>(i - oldUnits);
            ASSERT_EQ(seqs[i], want) << "unit " << i;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_broken, 0u);
    }
    // The reconnect's line: what it says was delivered after the break and dropped.
    bool ReconnectLine(unsigned long long* delivered, unsigned* dropped) {
        size_t found = 0;
        for (const auto& line : h.Lines()) {
            if (std::swscanf(line.second.c_str(),
                             L"Image channel reconnected: %llu bytes of the old connection delivered after the "
                             L"break, %u bytes dropped",
                             delivered, dropped) == 2) {
                ++found;
            }
        }
        return found == 1;
    }

    ImagePeer peer;
    ImageChannelHarness h;
    std::atomic<bool> hold{true};
    std::atomic<bool> paced{false};  // the sink takes one unit a millisecond

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_seqs;
    uint32_t m_broken = 0;
};

const std::wstring kPastBound = L"Image channel: the old connection's units were not delivered within 600 ms";

// The detector resets with units of its connection still in the host's
// ring, and the sink is held until after the reconnect has been tried: no
// failed attempt and no connect may throw a complete unit away.
TEST(ReconnectDrain, EveryUnitThatReachedTheHostIsDeliveredBeforeTheNewConnections) {
    struct Case {
        const char* what;
        bool fillUntilStalled;  // ring and socket queue full, the detector's send blocked
        int refusedAttempts;    // the detector stays down across them
        bool releaseAfterReconnect;
    } cases[] = {
        {"down across two refused attempts, everything full", true, 2, false},
        {"back at once, the ring still holding old units", false, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ReconnectDrain t(fpdtest::LoopbackAddress());
        CImageChannel& c = t.h.Channel();
        ASSERT_TRUE(t.Open());
        // Units and a cut-off half unit; or far more than the host can hold.
        const uint32_t units = k.fillUntilStalled ? 4000 : 100;
        std::vector<uint8_t> stream = OldUnits(units);
        if (!k.fillUntilStalled) stream.resize(stream.size() - kUnit / 2);
        const size_t sent = t.peer.SendUntilStalled(stream.data(), stream.size());
        if (k.fillUntilStalled) {
            ASSERT_LT(sent, stream.size());
            ASSERT_LT(CImageChannelTestHook::Ring(c).FreeSpace(), CImageChannel::ImageRing::kSlotSize);  // the reader waits
        } else {
            ASSERT_EQ(sent, stream.size());
            ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return CImageChannelTestHook::Ring(c).Available() == sent; }, 5000));
        }
        // What reached the host: all that was sent but the detector's queue.
        const size_t reached = sent - t.peer.UnacknowledgedBytes();
        const size_t oldUnits = reached / kUnit;
        if (k.refusedAttempts > 0) t.peer.StopListening();
        ASSERT_TRUE(t.ResetAndWaitForBreak(k.fillUntilStalled));
        EXPECT_EQ(CImageChannelTestHook::Ring(c).WriteCount(), reached);  // read to the last byte before the error
        EXPECT_GT(CImageChannelTestHook::Ring(c).Available(), 10 * kUnit);  // held in the ring

        for (int i = 0; i < k.refusedAttempts; ++i) EXPECT_FALSE(c.TcpReconnect());
        if (!k.releaseAfterReconnect) {
            t.hold = false;
            ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return t.h.Sink().PacketCount() >= oldUnits; }, 20000));
        }
        ASSERT_TRUE(t.peer.Listen());
        ASSERT_TRUE(t.Reconnect());
        t.hold = false;
        ASSERT_TRUE(t.h.Sink().WaitForPackets(oldUnits + kNewUnits, 20000));
        // Nothing more follows: the peer sent no more, and every byte received has left the ring.
        ASSERT_TRUE(
            ImageChannelHarness::WaitFor([&] { return CImageChannelTestHook::Ring(c).Available() == 0; }, 2000));
        t.ExpectOldThenNew(oldUnits);
        unsigned long long delivered = 0;
        unsigned dropped = 0;
        ASSERT_TRUE(t.ReconnectLine(&delivered, &dropped));
        EXPECT_EQ(dropped, reached % kUnit);  // the cut-off unit alone
        EXPECT_GE(delivered, 10ull * kUnit);
        EXPECT_EQ(delivered % kUnit, 0u);
        EXPECT_EQ(t.h.CountLinesStarting(kPastBound), 0u);
    }
}

// A sink that stalls past the bound: the new connection's first read waits
// that long, then the rest of the old bytes is dropped, counted and logged,
// and the new connection's units follow the old ones that were delivered.
TEST(ReconnectDrain, ASinkStalledPastTheBoundLosesTheRestAndTheNewStreamFollows) {
    ReconnectDrain t(fpdtest::LoopbackAddress());
    CImageChannel& c = t.h.Channel();
    ASSERT_TRUE(t.Open());
    const std::vector<uint8_t> stream = OldUnits(100);
    ASSERT_TRUE(t.peer.Send(stream.data(), stream.size()));
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return CImageChannelTestHook::Ring(c).Available() == stream.size(); }, 5000));
    ASSERT_TRUE(t.ResetAndWaitForBreak(false));

    const Clock::time_point connected = Clock::now();
    ASSERT_TRUE(t.Reconnect());
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return CImageChannelTestHook::RingCutOff(c).load(); }, 5000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected).count();
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 5000);
    t.hold = false;
    ASSERT_TRUE(ImageChannelHarness::WaitFor(
        [&] { return !t.Seqs().empty() && t.Seqs().back() == kNewSeq + kNewUnits - 1; }, 10000));

    // The held unit was the last old one delivered; the rest went.
    size_t oldUnits = 0;
    for (uint32_t seq : t.Seqs()) oldUnits += seq < kNewSeq ? 1 : 0;
    EXPECT_GE(oldUnits, 1u);
    EXPECT_LT(oldUnits, 100u);
    t.ExpectOldThenNew(oldUnits);
    const uint32_t droppedBytes = static_cast<uint32_t>((100 - oldUnits) * kUnit);
    EXPECT_EQ(t.h.CountLines(kPastBound + L" of the new connection; " + std::to_wstring(droppedBytes) +
                             L" bytes dropped"),
              1u);
    unsigned long long delivered = 0;
    unsigned dropped = 0;
    ASSERT_TRUE(t.ReconnectLine(&delivered, &dropped));
    EXPECT_EQ(dropped, droppedBytes);
    EXPECT_LE(delivered, oldUnits * uint64_t{kUnit});
    EXPECT_FALSE(CImageChannelTestHook::RingResetPending(c).load());
}

}  // namespace
