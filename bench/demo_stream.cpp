// The demo's image stream: frames from the simulated detector through the
// library's image channel into the demo sink, which checks every chunk's CRC,
// against a baseline measured in the same run: the same frames read from a
// plain TCP socket by one thread that cuts the units and feeds the same sink.
// The simulator repeats a few pre-rendered frames, so that its rendering is
// not what is measured.
#include "DemoFormat.h"
#include "DemoSink.h"
#include "DetectorSimulator.h"
#include "fpdconn/FpdConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace fpd::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWarmUp = 20;   // frames before the clock starts: first-touch page faults
constexpr uint32_t kFrames = 120;
constexpr uint16_t kWidth = 3072, kHeight = 3072;
constexpr int kRounds = 3;

SimConfig Config(const std::string& ip) {
    SimConfig c;
    c.ip = ip;
    c.width = kWidth;
    c.height = kHeight;
    c.repeatFrames = 4;
    return c;
}

// Seconds from the kWarmUp-th verified frame to the last one, or a negative
// value when the frames did not all verify.
double ThroughLibrary() {
    CDetectorSimulator sim(Config("127.0.3.241"));
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return -1;
    }
    CDemoSink sink;
    sink.SetKeepLastFrame(false);
    IFpdConnection* conn = CreateFpdConnectionObj();
    std::vector<FpdAttr> attrs(4);
    attrs[0].id = ATTR_LOCAL_IP;
    std::strcpy(attrs[0].text, "127.0.3.243");
    attrs[1].id = ATTR_LOCAL_PORT;
    attrs[1].value = 43900;
    attrs[2].id = ATTR_REMOTE_IP;
    std::strcpy(attrs[2].text, "127.0.3.241");
    attrs[3].id = ATTR_LOG_PRIORITY;
    attrs[3].value = 4;
    FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
    const int32_t rc = conn->Open(&list, &sink);
    double seconds = -1;
    if (rc == 0) {
        sim.StartStream(kFrames, kWidth, kHeight);
        sink.WaitForFrames(kWarmUp, 60000);
        const auto start = Clock::now();
        Clock::time_point first, last;
        if (sink.WaitForFrames(kFrames, 60000) && sink.Counters().framesVerified == kFrames &&
            sink.StreamTimes(&first, &last))
            seconds = std::chrono::duration<double>(last - start).count();
    } else {
        std::fprintf(stderr, "Open failed: %d\n", rc);
    }
    conn->Close();
    DestroyFpdConnectionObj(conn);
    return seconds;
}

double ThroughPlainSocket() {
    CDetectorSimulator sim(Config("127.0.3.242"));
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return -1;
    }
    CDemoSink sink;
    sink.SetKeepLastFrame(false);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.open(boost::asio::ip::tcp::v4());
    s.bind({boost::asio::ip::make_address("127.0.3.244"), 0});
    s.connect({boost::asio::ip::make_address("127.0.3.242"), 27999});
    s.set_option(boost::asio::socket_base::receive_buffer_size(24 << 20));
    if (!sim.Core().WaitForImageConnections(1, 2000)) return -1;

    const size_t total = size_t{kFrames} * FrameWireSize(size_t{kWidth} * kHeight * 2, 32768);
    std::vector<uint8_t> buf(64u << 20);
    size_t begin = 0, end = 0, received = 0;
    Clock::time_point start;
    bool started = false;
    sim.StartStream(kFrames, kWidth, kHeight);
    while (received < total) {
        if (buf.size() - end < (1u << 20)) {  // keep room: move the unread rest to the front
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        bool done = false;
        size_t n = 0;
        s.async_read_some(boost::asio::buffer(buf.data() + end, buf.size() - end),
                          [&](const boost::system::error_code& ec, size_t len) {
            done = !ec;
            n = len;
        });
        io.restart();
        io.run_for(std::chrono::seconds(10));  // bounded: a stalled stream ends the run
        if (!done) return -1;
        end += n;
        received += n;
        while (end - begin > 4) {  // the framing the library applies
            if (std::memcmp(&buf[begin], "IRSP", 4) != 0) {
                ++begin;
                continue;
            }
            bool complete = false;
            int32_t len = 0;
            if (!sink.CheckPacketFormat(&buf[begin + 4], static_cast<int32_t>(end - begin - 4), &complete, &len)) {
                ++begin;
                continue;
            }
            if (!complete) break;
            sink.OnPacketReceived(&buf[begin + 4], len, nullptr);
            begin += 4 + static_cast<size_t>(len);
        }
        if (!started && sink.Counters().framesVerified >= kWarmUp) {
            started = true;
            start = Clock::now();
        }
    }
    Clock::time_point first, last;
    if (sink.Counters().framesVerified != kFrames || !sink.StreamTimes(&first, &last)) return -1;
    return std::chrono::duration<double>(last - start).count();
}

}  // namespace

int main() {
    const uint32_t timed = kFrames - kWarmUp;
    const double mb = static_cast<double>(timed) * kWidth * kHeight * 2 / 1e6;
    double lib = 1e9, base = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const double l = ThroughLibrary();
        const double b = ThroughPlainSocket();
        if (l < 0 || b < 0) {
            std::printf("demo_stream: a run did not verify every frame (library %.3f s, baseline %.3f s)\n", l, b);
            return 1;
        }
        lib = std::min(lib, l);
        base = std::min(base, b);
    }
    std::printf("demo_stream: %u frames of %u x %u x 16 bit (%.1f MB) timed after %u, every chunk's CRC checked "
                "by the demo sink; best of %d\n", timed, kWidth, kHeight, mb, kWarmUp, kRounds);
    std::printf("  library (image channel, ring, dispatch): %8.1f MB/s  %6.1f frames/s\n", mb / lib, timed / lib);
    std::printf("  baseline (one plain socket reader):      %8.1f MB/s  %6.1f frames/s\n", mb / base, timed / base);
    std::printf("  ratio library / baseline: %.2f\n", base / lib);
    return 0;
}
