// fpdctl view's parts without a browser or a socket: the framing table (the
// demo framing and a plug-in), the frame handover under a reader that holds
// on, the page's messages, and the Host and Origin checks.
#include "FrameHandover.h"
#include "Framing.h"
#include "Messages.h"
#include "Render.h"
#include "RequestChecks.h"
#include "ViewServer.h"
#include "ViewSink.h"

#include "DemoFormat.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace fpdctl {
namespace view {
namespace {

using namespace fpd::sim;

// The wire units of one test frame.
std::vector<uint8_t> FrameUnits(uint32_t frameNo, uint16_t width, uint16_t height, size_t chunk) {
    std::vector<uint8_t> pixels(size_t{width} * height * 2);
    RenderTestFrame(frameNo, width, height, pixels.data());
    // The wire size exceeds the pixel bytes, because it also has to hold the marker and header
    // that go with each unit of up to chunk payload bytes.
    std::vector<uint8_t> wire(FrameWireSize(pixels.size(), chunk));
    WriteFrameUnits(wire.data(), pixels.data(), width, height, frameNo, chunk);
    return wire;
}

// Hands each unit (behind its 4-byte marker) to the sink as the image
// dispatch does: CheckPacketFormat, then OnPacketReceived with its length.
void Deliver(CViewSink& sink, const std::vector<uint8_t>& wire, size_t skipUnit = SIZE_MAX) {
    // `at` is the byte offset into the wire, and `unit` is the zero-based index that skipUnit is
    // compared with.
    size_t at = 0, unit = 0;
    while (at < wire.size()) {
        at += kMarkerSize;
        bool complete = false;
        int32_t length = 0;
        // A fatal assertion in a helper leaves only the helper, so a unit that fails here ends the
        // delivery while the calling test runs on to its own checks.
        ASSERT_TRUE(sink.CheckPacketFormat(wire.data() + at, static_cast<int32_t>(wire.size() - at), &complete, &length));
        ASSERT_TRUE(complete);
        // A skipped unit is still measured by CheckPacketFormat, so the walk stays in step and
        // only the hand-over is left out. The default SIZE_MAX matches no unit, so everything is
        // delivered.
        if (unit++ != skipUnit) sink.OnPacketReceived(wire.data() + at, length, nullptr);
        at += static_cast<size_t>(length);
    }
}

std::vector<uint16_t> Expected(uint32_t frameNo, uint16_t width, uint16_t height) {
    std::vector<uint8_t> bytes(size_t{width} * height * 2);
    RenderTestFrame(frameNo, width, height, bytes.data());
    std::vector<uint16_t> out(size_t{width} * height);
    // Joins each little-endian byte pair into one pixel: bytes 0x34, 0x12 give 0x1234. The shift
    // binds tighter than the OR, so no inner parentheses are needed.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
}

std::unique_ptr<CFraming> Make(const std::string& which) {
    if (which == "demo") return CFraming::Demo();
    std::string error;
    auto f = CFraming::Load(FPD_EXAMPLE_FRAMING, &error);
    // This can't be an ASSERT, since fatal assertions need a function returning void. A failed
    // load therefore returns null, and the caller has to check the pointer before using it.
    EXPECT_TRUE(f) << error;
    return f;
}

// The parameter is the framing's name: Make picks the framing by it, and the test expects the
// framing to report the same name.
class FramingTable : public ::testing::TestWithParam<std::string> {};

TEST_P(FramingTable, AssemblesFramesAndCountsWhatWentWrong) {
    auto framing = Make(GetParam());
    ASSERT_TRUE(framing);
    // The handover and the framing are declared before the sink that is built on them, so both
    // outlive it.
    CFrameHandover frames;
    CViewSink sink(*framing, frames, 27889);
    // A row is 600 bytes, so a 4096-byte chunk ends 496 bytes into its seventh row. The 120000
    // bytes of a frame make 30 units, the last one short.
    const uint16_t w = 300, h = 200;  // chunks that cut rows in the middle
    Deliver(sink, FrameUnits(0, w, h, 4096));
    Deliver(sink, FrameUnits(1, w, h, 4096));
    FrameRef f = frames.Latest();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frameNo, 1u);
    EXPECT_EQ(f->width, w);
    EXPECT_EQ(f->height, h);
    EXPECT_EQ(f->pixels, Expected(1, w, h));

    // A unit lost in the middle: that frame is not handed over; frame 3 is
    // missed altogether; frame 4 comes whole.
    Deliver(sink, FrameUnits(2, w, h, 4096), 5);
    Deliver(sink, FrameUnits(4, w, h, 4096));
    // Frames 0, 1 and 4 are complete, frame 2 failed through its lost sixth unit, and frame 3 is
    // known to be missed only from the jump in numbers. A failed frame must not be counted as
    // incomplete too.
    const SinkFigures fig = sink.Figures();
    EXPECT_EQ(fig.framesComplete, 3u);
    EXPECT_EQ(fig.framesFailed, 1u);
    EXPECT_EQ(fig.framesMissed, 1u);
    EXPECT_EQ(fig.framesIncomplete, 0u);
    EXPECT_EQ(frames.Latest()->frameNo, 4u);
    EXPECT_EQ(frames.Latest()->pixels, Expected(4, w, h));
    EXPECT_EQ(framing->Name(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(View, FramingTable, ::testing::Values("demo", "example"));

TEST(ViewFraming, DemoFramingFailsAFrameWithABadCrcAndCountsAnAbandonedOne) {
    auto framing = CFraming::Demo();
    CFrameHandover frames;
    CViewSink sink(*framing, frames, 27889);
    auto wire = FrameUnits(0, 64, 64, 1024);
    // The offset lies behind the marker and the header, so the unit still passes Deliver's format
    // check and only its payload is wrong. XOR with 0xFF inverts every bit, so the byte is sure to
    // change.
    wire[kMarkerSize + kImageChunkHeaderSize + 100] ^= 0xFF;  // a payload byte of the first unit
    Deliver(sink, wire);
    // Frame 1 breaks off after its first unit; frame 2 follows.
    auto partial = FrameUnits(1, 64, 64, 1024);
    // The cut falls exactly on a unit's end. Anywhere else, Deliver would be left with a piece
    // that is no complete unit, and its own assertions would fail.
    partial.resize(kMarkerSize + kImageChunkHeaderSize + 1024);
    Deliver(sink, partial);
    Deliver(sink, FrameUnits(2, 64, 64, 1024));
    const SinkFigures f = sink.Figures();
    // The two faults are kept apart: the bad CRC counts as failed, the frame that broke off as
    // incomplete, and neither appears in the other figure.
    EXPECT_EQ(f.framesFailed, 1u);
    EXPECT_EQ(f.framesIncomplete, 1u);
    EXPECT_EQ(f.framesComplete, 1u);
    EXPECT_EQ(frames.Latest()->frameNo, 2u);
}

TEST(ViewFraming, LoaderRefusesWhatIsNoFramingOfThisVersion) {
    struct Case {
        const char* path;
        const char* says;
    };
    for (const Case& c : {Case{"/nonexistent/framing.so", "nonexistent"},
                          Case{FPD_NOT_A_FRAMING, "exports no function FpdViewFramingTable"},
                          Case{FPD_WRONG_VERSION_FRAMING, "is of version 2, this fpdctl reads version 1"}}) {
        std::string error;
        EXPECT_FALSE(CFraming::Load(c.path, &error)) << c.path;
        // Only a part of the message is compared, which leaves the rest of its wording free.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(ViewHandover, AReaderThatHoldsOnNeverHoldsUpTheProducer) {
    CFrameHandover frames(3);
    // Each FrameRef kept here withholds one of the three pool frames from the producer.
    std::vector<FrameRef> held;
    // The reader keeps every frame it sees: once the pool is spent, frames
    // are counted as skipped, and Begin and Publish still return at once.
    for (uint32_t n = 0; n < 10; ++n) {
        // The result is written to without a null check, so Begin has to give a writable frame
        // even when the reader holds the whole pool.
        Frame* f = frames.Begin(n, 16, 16);
        std::fill(f->pixels.begin(), f->pixels.end(), static_cast<uint16_t>(n));
        frames.Publish();
        if (FrameRef latest = frames.Latest()) {
            // Once frames are being skipped, Latest keeps returning the same frame, and this
            // comparison keeps it from being held twice. Frames 0, 1 and 2 are held, and 3 to 9
            // make up the seven skipped.
            if (held.empty() || held.back() != latest) held.push_back(latest);
        }
    }
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(frames.Skipped(), 7u);
    // A held frame must not be reused for a later one: its pixels still have to carry its own
    // number.
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->pixels[0], held[i]->frameNo);
    // Let go: the next frames are handed over again.
    held.clear();
    Frame* f = frames.Begin(10, 16, 16);
    std::fill(f->pixels.begin(), f->pixels.end(), uint16_t{10});
    EXPECT_TRUE(frames.Publish());
    EXPECT_EQ(frames.Latest()->frameNo, 10u);
}

TEST(ViewHandover, ReadersSeeWholeFramesWhileTheProducerRuns) {
    CFrameHandover frames(4);
    std::atomic<bool> done{false};
    // `seen` counts frames, but `torn` counts pixels, so a single mixed frame can raise it many
    // times.
    std::atomic<uint64_t> torn{0}, seen{0};
    std::thread reader([&] {
        uint64_t generation = 0;
        while (!done) {
            // The time limit lets the reader look at `done` again even when nothing new is
            // published.
            frames.WaitNewer(generation, std::chrono::milliseconds(50));
            FrameRef f = frames.Latest(&generation);
            // Before the first Publish there may be no frame to read yet.
            if (!f) continue;
            ++seen;
            for (uint16_t v : f->pixels)
                if (v != static_cast<uint16_t>(f->frameNo)) ++torn;
        }
    });
    // Until the reader has seen a good many frames (bounded).
    uint32_t n = 0;
    // At least 2000 frames are produced, then more until the reader has seen 50. The cap of
    // 2000000 ends the loop even if the reader never gets that far.
    for (; n < 2000 || (seen < 50 && n < 2000000); ++n) {
        Frame* f = frames.Begin(n, 64, 64);
        // Every pixel holds the low 16 bits of the frame number, so a mix of two neighbouring
        // frames shows. The reader applies the same cast, as n may pass 65535: frame 65537 is
        // filled with 1.
        std::fill(f->pixels.begin(), f->pixels.end(), static_cast<uint16_t>(n));
        frames.Publish();
    }
    // Must be set before the join, or the reader would loop on and the join would never return.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GE(seen.load(), 50u);
    // No frame may go unaccounted for: each one either advanced the generation or was counted as
    // skipped.
    EXPECT_EQ(frames.Generation() + frames.Skipped(), n);
}

TEST(ViewMessages, ValidMessagesParseFieldByField) {
    // One message object serves all the parses, so each parse has to set afresh the fields that
    // are checked after it.
    ClientMessage m;
    std::string why;
    ASSERT_TRUE(ParseClientMessage(
        R"({"type":"view","width":800,"height":600,"zoom":0.25,"x":10,"y":20,"auto":false,"low":5,"high":900})", &m,
        &why)) << why;
    EXPECT_EQ(m.type, MessageType::View);
    EXPECT_EQ(m.view.width, 800u);
    EXPECT_DOUBLE_EQ(m.view.zoom, 0.25);
    EXPECT_FALSE(m.view.autoWindow);
    EXPECT_EQ(m.view.high, 900);
    ASSERT_TRUE(ParseClientMessage(R"({"type":"command","id":7,"name":"Configure","args":[640,480,30]})", &m, &why)) << why;
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(m.args, (std::vector<uint32_t>{640, 480, 30}));
    ASSERT_TRUE(ParseClientMessage(R"({"type":"command","id":8,"hex":"44 43 01 00"})", &m, &why)) << why;
    EXPECT_TRUE(m.raw);
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{0x44, 0x43, 0x01, 0x00}));
    ASSERT_TRUE(ParseClientMessage(R"({"type":"record","id":1,"frames":5,"format":"tiff"})", &m, &why)) << why;
    EXPECT_EQ(m.frames, 5u);
}

TEST(ViewMessages, AnythingElseIsRefusedWithItsReason) {
    struct Case {
        std::string text, says;
    };
    // Each text is paired with a part of the reason expected for it. The padded last one also has
    // an unknown field, so expecting the length as its reason shows that the size is checked
    // before the fields.
    const std::vector<Case> cases = {
        {"{\"type\":\"next\"", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"kind":"next"})", "'type' is no string"},
        {R"({"type":"dance"})", "unknown type 'dance'"},
        {R"({"type":"next","extra":1})", "unknown field 'extra'"},
        {R"({"type":"pixel","x":-1,"y":0})", "'x' is no whole number"},
        {R"({"type":"pixel","x":70000,"y":0})", "'x' is out of range"},
        {R"({"type":"view","width":5000,"height":600,"zoom":0,"x":0,"y":0,"auto":true,"low":0,"high":1})", "'width'"},
        {R"({"type":"view","width":500,"height":600,"zoom":0.3,"x":0,"y":0,"auto":true,"low":0,"high":1})", "'zoom'"},
        {R"({"type":"view","width":500,"height":600,"zoom":2,"x":0,"y":0,"auto":"yes","low":0,"high":1})", "'auto'"},
        {R"({"type":"command","id":1,"name":"SelfDestruct"})", "no command the console knows"},
        {R"({"type":"command","id":1,"name":"Configure","args":[640]})", "takes 2..3 arguments"},
        {R"({"type":"command","id":1,"name":"Identify","args":["1"]})", "'args' holds"},
        {R"({"type":"command","id":1,"hex":"4g"})", "not hex bytes"},
        {R"({"type":"record","id":1,"frames":0,"format":"png"})", "'frames' is out of range"},
        {R"({"type":"record","id":1,"frames":3,"format":"bmp"})", "'format'"},
        {R"({"type":"sim","id":1,"action":"explode"})", "'action'"},
        {"{\"type\":\"next\",\"pad\":\"" + std::string(5000, 'x') + "\"}", "more than 4096"},
    };
    for (const Case& c : cases) {
        ClientMessage m;
        std::string why;
        EXPECT_FALSE(ParseClientMessage(c.text, &m, &why)) << c.text;
        // The text is cut to 80 characters to keep the padded case from flooding the output.
        EXPECT_NE(why.find(c.says), std::string::npos) << c.text.substr(0, 80) << " -> " << why;
    }
}

TEST(ViewServer, HostAndOriginMustNameThisServer) {
    struct Case {
        const char* host;
        const char* origin;
        bool allowed;
    };
    // The port has to match in both headers. Numeric addresses pass, while of the names only
    // localhost does, in any letter case. An empty origin is accepted, but the literal "null",
    // which browsers send for an opaque origin, is not.
    for (const Case& c : {Case{"127.0.0.1:8680", "", true}, Case{"localhost:8680", "http://localhost:8680", true},
                          Case{"LOCALHOST:8680", "", true}, Case{"[::1]:8680", "http://[::1]:8680", true},
                          Case{"192.168.1.20:8680", "", true}, Case{"127.0.0.1:8681", "", false},
                          Case{"127.0.0.1", "", false}, Case{"", "", false},
                          Case{"evil.example:8680", "", false}, Case{"localhost.evil.example:8680", "", false},
                          Case{"127.0.0.1:8680", "http://evil.example", false},
                          Case{"127.0.0.1:8680", "http://127.0.0.1:8681", false},
                          Case{"127.0.0.1:8680", "null", false}}) {
        EXPECT_EQ(HostAllowed(c.host, 8680) && OriginAllowed(c.origin, c.host), c.allowed)
            << "Host '" << c.host << "', Origin '" << c.origin << "'";
    }
}

TEST(ViewRender, EightBitViewIsTheWindowedBoxMeans) {
    Frame f;
    f.width = 6;
    f.height = 4;
    // The pixel at column x, row y is (6y + x) * 1000. The largest is 23000, which fits 16 bits
    // and stays below the window's upper end.
    for (uint32_t i = 0; i < 24; ++i) f.pixels.push_back(static_cast<uint16_t>(i * 1000));
    ViewParams v;
    v.width = 3;  // fit: a factor of 2
    v.height = 2;
    v.autoWindow = false;
    v.low = 0;
    v.high = 24000;
    const auto msg = RenderFrameMessage(f, v, ComputeStats(f), 1);
    // The pixels start at byte 1080, one byte each for the 3 x 2 view.
    ASSERT_EQ(msg.size(), 1080u + 6);
    EXPECT_EQ(msg[0], 1);
    EXPECT_EQ(msg[40], 2);  // factor
    // Box (0,0): pixels 0, 1, 6, 7 (thousands): mean 3500 -> 3500 * 255 / 24000 = 37.2.
    EXPECT_EQ(msg[1080], 37);
    // The last box, (2,1), covers columns 4 and 5 of rows 2 and 3. Its mean is 19500, and 19500 *
    // 255 / 24000 is about 207.2.
    EXPECT_EQ(msg[1080 + 5], Windowed((16 + 17 + 22 + 23) * 1000 / 4, 0, 24000));
    // Zoomed in, the region's own 16-bit pixels.
    v.zoom = 2;
    v.x = 3;
    v.y = 2;
    const auto tile = RenderFrameMessage(f, v, ComputeStats(f), 2);
    EXPECT_EQ(tile[0], 2);
    // The width of 1.5 frame pixels is rounded up, so the pixel that is only half in view is sent
    // as well.
    EXPECT_EQ(tile[32], 2);  // 3 canvas pixels / zoom 2 -> 2 frame pixels wide
}

}  // namespace
}  // namespace view
}  // namespace fpdctl
