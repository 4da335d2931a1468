// A long stream through the image channel: gigabytes over TCP into a sink
// that stalls in bursts until the ring is full, with the ring's running
// totals started just below 2^32 so that they wrap during the run. Every
// unit is checked (checksum, order, count).
#include "common/ImageHarness.h"
#include "common/hooks/CImageChannelTestHook.h"
#include "common/hooks/CRecvBufferTestHook.h"
#include "common/StreamUnits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using fpdtest::ImageChannelHarness;
using fpdtest::ImagePeer;
using fpdtest::ImageTestSink;
using fpdtest::AppendStreamUnit;
using fpdtest::StreamChecksum;

// 2 GiB; the ThreadSanitizer build, which checks every access, moves less.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kStreamBytes = uint64_t{512} << 20;
#else
constexpr uint64_t kStreamBytes = uint64_t{2} << 30;
#endif
// The sink stalls once per this many bytes.
constexpr uint64_t kBurstEveryBytes = uint64_t{160} << 20;

// Checks every unit; stalls at each burst mark until the ring is full.
class BurstySink : public IFpdConnectionSink {
public:
    explicit BurstySink(CImageChannel::ImageRing& ring) : m_ring(ring) {}

    bool CheckPacketFormat(const unsigned char* data, int32_t length, bool* completed, int32_t* packetLength) override {
        return ImageTestSink::ParseTestPacket(data, length, completed, packetLength);
    }
    void OnPacketReceived(const unsigned char* data, int32_t length, const void*) override {
        const uint32_t n = static_cast<uint32_t>(length);
        if (fpd::wire::GetU32(data + 4) != n || fpd::wire::GetU32(data + n - 4) != StreamChecksum(data, n - 4)) ++m_checksumErrors;
        if (fpd::wire::GetU32(data + 8) != m_nextSeq) ++m_orderErrors;
        m_nextSeq = fpd::wire::GetU32(data + 8) + 1;
        m_bytes += 4 + n;  // with the marker: bytes of the stream
        m_units.fetch_add(1, std::memory_order_release);
        // No stall once the rest of the stream would no longer fill the ring.
        if (m_bytes >= m_nextBurst && m_bytes + 2 * uint64_t{CImageChannel::ImageRing::kCapacity} < kStreamBytes) {
            m_nextBurst += kBurstEveryBytes;
            ++m_bursts;
            // Until the receive handler cannot place a full chunk any more,
            // i.e. it waits for this sink; bounded for a stalled sender.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (m_ring.FreeSpace() >= CImageChannel::ImageRing::kSlotSize && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (m_ring.FreeSpace() < CImageChannel::ImageRing::kSlotSize) ++m_fullBursts;
        }
    }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t, int32_t) override {}

    uint64_t Units() const { return m_units.load(std::memory_order_acquire); }
    // Read once the dispatch job has stopped.
    uint64_t bytes() const { return m_bytes; }
    uint32_t checksumErrors() const { return m_checksumErrors; }
    uint32_t orderErrors() const { return m_orderErrors; }
    uint32_t bursts() const { return m_bursts; }
    uint32_t fullBursts() const { return m_fullBursts; }

private:
    CImageChannel::ImageRing& m_ring;
    std::atomic<uint64_t> m_units{0};
    uint64_t m_bytes = 0;
    uint64_t m_nextBurst = kBurstEveryBytes / 2;
    uint32_t m_nextSeq = 0;
    uint32_t m_checksumErrors = 0;
    uint32_t m_orderErrors = 0;
    uint32_t m_bursts = 0;
    uint32_t m_fullBursts = 0;
};

TEST(LongStream, EveryUnitArrivesOnceInOrderWhileTheRingTotalsWrap) {
    ImagePeer peer(fpdtest::LoopbackAddress());
    ImageChannelHarness h(peer.Ip());
    CImageChannel& c = h.Channel();
    h.Logger()->SetPriority(1);  // no debug lines
    BurstySink sink(CImageChannelTestHook::Ring(c));
    h.SetSink(&sink);
    h.Start(false);  // the dispatch job starts below, after the ring's totals are set
    ASSERT_TRUE(h.Connect());
    ASSERT_TRUE(peer.Accept());
    // Done here instead of by the dispatch job: the connect's ring reset,
    // with totals a quarter of the stream below 2^32.
    const uint32_t startTotal = static_cast<uint32_t>(0 - kStreamBytes / 4);
    ASSERT_TRUE(CImageChannelTestHook::RingResetPending(c).load());
    CRecvBufferTestHook::ResetAt(CImageChannelTestHook::Ring(c), 0, startTotal);
    CImageChannelTestHook::RingResetPending(c).store(false);
    CImageChannelTestHook::StartDispatch(c);

    const auto started = std::chrono::steady_clock::now();
    std::atomic<uint64_t> sentBytes{0};
    std::atomic<uint64_t> sentUnits{0};
    std::atomic<bool> sendOk{true};
    std::thread sender([&] {
        uint64_t rng = 0x243F6A8885A308D3ull;
        std::vector<uint8_t> chunk;
        uint32_t seq = 0;
        uint64_t total = 0;
        // Units cut into 1 MiB sends; a unit straddles most send boundaries.
        while (total < kStreamBytes) {
            chunk.clear();
            while (chunk.size() < (size_t{1} << 20) && total + chunk.size() < kStreamBytes) AppendStreamUnit(chunk, seq++, rng);
            if (!peer.Send(chunk.data(), chunk.size(), 30000)) {
                sendOk = false;
                return;
            }
            total += chunk.size();
            sentBytes = total;
            sentUnits = seq;
        }
    });
    sender.join();
    ASSERT_TRUE(sendOk.load());
    ASSERT_TRUE(ImageChannelHarness::WaitFor([&] { return sink.Units() == sentUnits.load(); }, 60000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    h.Stop();

    EXPECT_EQ(sink.checksumErrors(), 0u);
    EXPECT_EQ(sink.orderErrors(), 0u);
    EXPECT_EQ(sink.Units(), sentUnits.load());
    EXPECT_EQ(sink.bytes(), sentBytes.load());
    // The totals went through 2^32 and account for every byte.
    const uint32_t written = CImageChannelTestHook::Ring(c).WriteCount();
    EXPECT_EQ(written, static_cast<uint32_t>(startTotal + sentBytes.load()));
    EXPECT_LT(written, startTotal);
    EXPECT_EQ(CImageChannelTestHook::Ring(c).ReadCount(), written);
    // The sink's stalls filled the ring and held the receive handler back.
    EXPECT_GE(sink.bursts(), 2u);
    EXPECT_EQ(sink.fullBursts(), sink.bursts());
    EXPECT_GE(h.CountLines(L"Tcp dispatch is too slow. please check OnPacketReceived() !"), 1u);
    std::printf("long stream: %llu MiB, %llu units in %.1f s, %u stalls of the sink\n",
                static_cast<unsigned long long>(sentBytes.load() >> 20),
                static_cast<unsigned long long>(sentUnits.load()), seconds, sink.bursts());
}

}  // namespace
