// The demo formats, the test pattern and the demo sink, without sockets.
#include "DemoFormat.h"
#include "DemoSink.h"
#include "TestPattern.h"
#include "sim/RawHost.h"
#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace fpd::sim;

namespace {

std::vector<uint8_t> Frame(uint32_t no, uint16_t w, uint16_t h) {
    // size_t{w} widens before multiplying. Two uint16_t operands would multiply as int, which
    // 65535 * 65535 overflows.
    std::vector<uint8_t> f(size_t{w} * h * 2);
    RenderTestFrame(no, w, h, f.data());
    return f;
}

std::vector<uint8_t> Units(uint32_t no, uint16_t w, uint16_t h, size_t chunk) {
    const auto f = Frame(no, w, h);
    std::vector<uint8_t> out(FrameWireSize(f.size(), chunk));
    // The buffer is sized by FrameWireSize beforehand, so the writer must produce exactly that
    // many bytes. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(WriteFrameUnits(out.data(), f.data(), w, h, no, chunk), out.size());
    return out;
}

}  // namespace

TEST(DemoFormat, Crc32IsTheIeeeCrc) {
    const char* text = "123456789";
    // 0xCBF43926 is the published check value of this CRC for the nine digits.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    // A running CRC over two pieces equals the CRC over the whole.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text) + 4, 5, Crc32(reinterpret_cast<const uint8_t*>(text), 4)),
              0xCBF43926u);
}

TEST(DemoFormat, FrameUnitsCarryTheWholeFrameAndFitTheHostWindow) {
    const uint16_t w = 100, h = 70;  // 14000 bytes: chunks of 4096 leave a short last one
    const auto f = Frame(5, w, h);
    const auto s = Units(5, w, h, 4096);
    std::vector<uint8_t> back(f.size(), 0);
    size_t pos = 0, chunks = 0;
    // Each unit is a 4-byte marker, a 32-byte header and the payload, so the header starts at pos
    // + 4 and the payload at pos + 36.
    while (pos < s.size()) {
        ASSERT_EQ(std::memcmp(&s[pos], "IRSP", 4), 0);
        ImageChunkHeader hd;
        ASSERT_TRUE(ReadImageChunkHeader(&s[pos + 4], s.size() - pos - 4, &hd));
        EXPECT_EQ(hd.uFrameNo, 5u);
        EXPECT_EQ(hd.uWidth, w);
        EXPECT_EQ(hd.uHeight, h);
        // Offsets count payload bytes only. The fourth chunk starts at 3 * 4096 = 12288 and its
        // 1712 bytes end the frame at 14000.
        EXPECT_EQ(hd.uOffset, chunks * 4096);
        EXPECT_EQ(hd.uPayloadCrc, Crc32(&s[pos + 36], hd.uLength));
        std::memcpy(&back[hd.uOffset], &s[pos + 36], hd.uLength);
        pos += 36 + hd.uLength;
        ++chunks;
    }
    EXPECT_EQ(chunks, 4u);
    EXPECT_EQ(back, f);
    // With 36 bytes of marker and header, this leaves at most 32860 bytes for a payload.
    EXPECT_LE(kMarkerSize + kImageChunkHeaderSize + kMaxChunkPayload, size_t{32896});
    EXPECT_LE(kDefaultChunkPayload, kMaxChunkPayload);
}

TEST(DemoFormat, HeaderChecksRejectDamagedOrInconsistentHeaders) {
    uint8_t good[32];
    ImageChunkHeader h;
    // The baseline is the second half of an 8192-byte frame: 4096 + 4096 ends exactly at the
    // frame's end, which is still valid.
    h.uFrameNo = 1;
    h.uOffset = 4096;
    h.uLength = 4096;
    h.uFrameBytes = 64 * 64 * 2;
    h.uWidth = 64;
    h.uHeight = 64;
    WriteImageChunkHeader(good, h);
    ImageChunkHeader out;
    ASSERT_TRUE(ReadImageChunkHeader(good, 32, &out));
    EXPECT_FALSE(ReadImageChunkHeader(good, 31, &out));

    struct Case { const char* what; ImageChunkHeader h; };
    // 8092 + 4096 = 12188 runs past the 8192 bytes of the frame.
    ImageChunkHeader pastEnd = h; pastEnd.uOffset = 8192 - 100;
    ImageChunkHeader empty = h; empty.uLength = 0;
    // The frame grows to 131072 bytes along with the length, so the chunk still fits inside it and
    // only the payload limit is broken.
    ImageChunkHeader tooLong = h; tooLong.uLength = kMaxChunkPayload + 1; tooLong.uFrameBytes = 256 * 256 * 2;
    tooLong.uWidth = 256; tooLong.uHeight = 256;
    ImageChunkHeader badSize = h; badSize.uFrameBytes = 8000;
    for (const Case& c : {Case{"chunk past the frame end", pastEnd}, Case{"empty chunk", empty},
                          Case{"chunk above the unit limit", tooLong}, Case{"frame size != w*h*2", badSize}}) {
        uint8_t b[32];
        // Each case is written anew instead of patched, so the field checks have to reject it and
        // not a stale header CRC.
        WriteImageChunkHeader(b, c.h);
        EXPECT_FALSE(ReadImageChunkHeader(b, 32, &out)) << c.what;
    }
    for (size_t i : {0u, 4u, 13u, 27u, 30u}) {  // magic, fields, header CRC
        uint8_t b[32];
        // Starting from the good header each time keeps the damage to a single flipped bit.
        std::memcpy(b, good, 32);
        b[i] ^= 0x10;
        EXPECT_FALSE(ReadImageChunkHeader(b, 32, &out)) << "byte " << i;
    }
}

TEST(DemoFormat, CheckDemoPacketTellsKindCompletenessAndLength) {
    const auto s = Units(0, 32, 32, 1024);  // a 2048-byte frame in two chunks of 1024
    // The check gets the bytes behind the marker, so the 4 marker bytes are skipped.
    const uint8_t* chunk = &s[4];
    const size_t chunkLen = 32 + 1024;
    bool complete = true;
    size_t len = 0;
    struct Case { size_t n; DemoPacketKind kind; bool complete; };
    // One byte is enough to be taken for the start of a chunk, reported as incomplete until all 32
    // + 1024 = 1056 bytes are there. The last case also holds the next unit, and the length must
    // still be 1056.
    for (const Case& c : {Case{1, DemoPacketKind::ImageChunk, false}, Case{31, DemoPacketKind::ImageChunk, false},
                          Case{32, DemoPacketKind::ImageChunk, false}, Case{chunkLen - 1, DemoPacketKind::ImageChunk, false},
                          Case{chunkLen, DemoPacketKind::ImageChunk, true}, Case{s.size() - 4, DemoPacketKind::ImageChunk, true}}) {
        EXPECT_EQ(CheckDemoPacket(chunk, c.n, &complete, &len), c.kind) << c.n;
        EXPECT_EQ(complete, c.complete) << c.n;
        if (c.complete) {
            EXPECT_EQ(len, chunkLen);
        }
    }
    const uint8_t notMagic[4] = {'F', 'D', 'X', 'M'};
    // With four bytes the whole magic can be judged, so a mismatch is None and not an incomplete
    // chunk.
    EXPECT_EQ(CheckDemoPacket(notMagic, 4, &complete, &len), DemoPacketKind::None);

    uint8_t hb[64];
    fpd::wire::BuildHeartBeat(hb);
    EXPECT_EQ(CheckDemoPacket(hb, 64, &complete, &len), DemoPacketKind::HeartBeat);
    EXPECT_TRUE(complete);
    EXPECT_EQ(len, 64u);
    // Heartbeats and commands travel as whole datagrams, so a short one is None. A cut image chunk
    // can still be completed by later bytes of the stream.
    EXPECT_EQ(CheckDemoPacket(hb, 63, &complete, &len), DemoPacketKind::None);

    DemoCommand c;
    c.tag = 7;
    c.code = kCmdConfigure;
    c.args = {3072, 3072, 0};
    const auto p = EncodeDemoCommand(c);
    ASSERT_EQ(p.size(), 22u);
    EXPECT_EQ(CheckDemoPacket(p.data(), p.size(), &complete, &len), DemoPacketKind::Command);
    EXPECT_TRUE(complete);
    EXPECT_EQ(len, 22u);
    EXPECT_EQ(CheckDemoPacket(p.data(), p.size() - 1, &complete, &len), DemoPacketKind::None);  // truncated
    DemoCommand back;
    ASSERT_TRUE(DecodeDemoCommand(p.data(), p.size(), &back));
    EXPECT_EQ(back.tag, 7);
    EXPECT_EQ(back.code, kCmdConfigure);
    EXPECT_EQ(back.args, c.args);
}

TEST(TestPattern, FramesAreDeterministicAndMove) {
    const auto a = Frame(3, 256, 192), b = Frame(3, 256, 192), c = Frame(4, 256, 192);
    // Other tests rely on this: they compare received frames with a fresh rendering of the same
    // number.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Gradient: the bottom-right area is brighter than the top-left area.
    auto px = [&](const std::vector<uint8_t>& f, int x, int y) { return fpd::wire::GetU16(&f[(y * 256 + x) * 2]); };
    EXPECT_LT(px(a, 20, 20), px(a, 230, 170));
    uint32_t w = 0, h = 0;
    // The limit of 64 applies to the longer side: 256 / 64 = 4, and 192 / 4 = 48. The result has
    // one byte per pixel.
    const auto small = DownscaleTo8Bit(a.data(), 256, 192, 64, &w, &h);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
    EXPECT_EQ(small.size(), size_t{64} * 48);
}

TEST(DemoSink, VerifiesFramesAndCountsDamage) {
    CDemoSink sink;
    std::vector<uint8_t> stream;
    for (uint32_t no = 0; no < 3; ++no) {
        // A frame has 64 * 40 * 2 = 5120 bytes, so it takes five chunks of 1000 and one of 120.
        const auto u = Units(no, 64, 40, 1000);
        stream.insert(stream.end(), u.begin(), u.end());
    }
    // Leading bytes before the first marker are skipped.
    stream.insert(stream.begin(), {1, 2, 3, 'I', 'R'});
    // The bytes in front end in I R, so the stream reads I R I R S P. The search must drop the
    // false start and still find the real marker.
    fpdtest::FeedStream(sink, stream);
    auto c = sink.Counters();
    EXPECT_EQ(c.framesVerified, 3u);
    EXPECT_EQ(c.framesFailed + c.crcErrors + c.orderErrors + c.framesIncomplete, 0u);
    // Only payload counts, 3 * 5120 = 15360 bytes, without markers and headers.
    EXPECT_EQ(c.imageBytes, 3u * 64 * 40 * 2);
    std::vector<uint8_t> last;
    uint16_t w = 0, h = 0;
    // 99 is no frame of this stream, so the check below cannot pass on an untouched value.
    uint32_t no = 99;
    ASSERT_TRUE(sink.LastFrame(&last, &w, &h, &no));
    EXPECT_EQ(no, 2u);
    EXPECT_EQ(last, Frame(2, 64, 40));

    // A flipped payload byte fails its frame; a lost chunk breaks the order
    // and the frame; a skipped frame number is counted as missed.
    CDemoSink damaged;
    auto f3 = Units(3, 64, 40, 1000);
    // The offset skips marker and header, so the header stays valid and only the payload CRC
    // fails.
    f3[4 + 32 + 10] ^= 0x01;
    auto f4 = Units(4, 64, 40, 1000);
    // This cuts out the second unit together with its marker, bytes 1036 to 2071. What remains is
    // well formed, but the offsets jump from 0 to 2000.
    f4.erase(f4.begin() + (4 + 32 + 1000), f4.begin() + 2 * (4 + 32 + 1000));
    auto f6 = Units(6, 64, 40, 1000);
    std::vector<uint8_t> s2;
    for (auto* u : {&f3, &f4, &f6}) s2.insert(s2.end(), u->begin(), u->end());
    fpdtest::FeedStream(damaged, s2);
    c = damaged.Counters();
    // Frame 6 is the verified one, so the sink recovers after damage. Frames 3 and 4 fail, and
    // number 5 is the missed one.
    EXPECT_EQ(c.framesVerified, 1u);
    EXPECT_EQ(c.framesFailed, 2u);
    EXPECT_EQ(c.crcErrors, 1u);
    EXPECT_GE(c.orderErrors, 1u);
    EXPECT_EQ(c.framesMissed, 1u);
    EXPECT_FALSE(damaged.Problems().empty());
}

TEST(DemoSink, SortsCommandChannelPacketsAndLogsStateChanges) {
    CDemoSink sink;
    std::vector<StateChange> seen;
    sink.SetStateChangeCallback([&](const StateChange& c) { seen.push_back(c); });
    sink.OnUdpchannelstateChanged(true, 0);
    sink.OnImagechannelstateChanged(Ok, 0);
    sink.OnImagechannelstateChanged(Not_connect, 0);
    // The callback has to run inside the calls above, since the entries are read right after them.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(DescribeStateChange(seen[0]), "command channel: Ok");
    // Not_connect is printed with its number, while Ok stands alone.
    EXPECT_EQ(DescribeStateChange(seen[2]), "image channel: Not_connect (2)");
    EXPECT_TRUE(sink.CommandChannelOk());
    EXPECT_EQ(sink.ImageChannelState(), Not_connect);

    unsigned char sender[18] = "127.0.3.1";
    uint8_t hb[64];
    fpd::wire::BuildHeartBeat(hb);
    bool complete = false;
    int32_t len = 0;
    ASSERT_TRUE(sink.CheckPacketFormat(hb, 64, &complete, &len));
    // The length comes from the format check, so the check has to run before the packet is handed
    // over.
    sink.OnPacketReceived(hb, len, sender);
    DemoCommand reply;
    reply.tag = 9;
    // A reply carries the request's code with kReplyFlag added, yet WaitForReply below is asked
    // with the plain code.
    reply.code = kCmdIdentify | kReplyFlag;
    reply.args = {3072, 3072, 16, 1};
    const auto p = EncodeDemoCommand(reply);
    ASSERT_TRUE(sink.CheckPacketFormat(p.data(), static_cast<int32_t>(p.size()), &complete, &len));
    sink.OnPacketReceived(p.data(), len, sender);
    const unsigned char junk[12] = {0};
    EXPECT_FALSE(sink.CheckPacketFormat(junk, 12, &complete, &len));
    const auto c = sink.Counters();
    EXPECT_EQ(c.heartBeats, 1u);
    EXPECT_EQ(c.replies, 1u);
    DemoCommand got;
    // The reply was delivered before, so a timeout of 0 is enough.
    ASSERT_TRUE(sink.WaitForReply(kCmdIdentify, 9, 0, &got));
    EXPECT_EQ(got.args, reply.args);
    // Same code but another tag: a reply must match on both.
    EXPECT_FALSE(sink.WaitForReply(kCmdIdentify, 10, 0, &got));
}
