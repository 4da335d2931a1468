// The replay of a capture at full speed (fpdctl sim --replay FILE --fast)
// against the simulator of fpdctl demo, in the same run: both stream the
// demo's frames (3072 x 3072 x 16 bit) through the library into the demo
// sink, which checks every chunk's CRC. The capture, of more than 1 GB, is
// written first: the same frames as TCP segments of an Ethernet link's size
// (1448 bytes) behind a handshake, a heartbeat and the image connection's
// SYN / SYN-ACK. The goal is a replay at least 0.8 times as fast as the
// simulator, so that it is never what holds a test back.
//
//   build/release/bench/replay_stream [capture path, default /tmp/fpd-replay-bench.pcap] [--keep]
#include "DemoFormat.h"
#include "DemoSink.h"
#include "DetectorSimulator.h"
#include "ReplayPlayer.h"
#include "TestPattern.h"
#include "fpdconn/FpdConnection.h"
#include "wire/Packets.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace fpd::sim;
using Clock = std::chrono::steady_clock;

namespace {

// Frames left out of the timing. It must stay below kFrames, since the frames between the two are
// what the rates are worked out from.
constexpr uint32_t kWarmUp = 5;
constexpr uint32_t kFrames = 60;  // 60 x 18.9 MB: 1.13 GB
constexpr uint16_t kWidth = 3072, kHeight = 3072;
constexpr size_t kChunk = 32768;
constexpr size_t kSegment = 1448;

// Writes a classic pcap file: one file header, then a record per packet. Udp and Tcp build only
// their transport header; Packet puts the record, Ethernet and IPv4 headers in front. The
// constructor can fail to open the file, so Ok() must be checked before a packet is written.
class CaptureFile {
public:
    explicit CaptureFile(const std::string& path) : m_f(std::fopen(path.c_str(), "wb")) {
        if (!m_f) return;
        // The magic number is written in host byte order, which tells a reader how to decode the
        // rest, and selects microsecond timestamps. The second word packs version 2.4 with the
        // major number in the low half, so it comes first on a little-endian machine. The last two
        // are the snapshot length and link type 1, Ethernet.
        const uint32_t hdr[6] = {0xA1B2C3D4u, 2u | (4u << 16), 0, 0, 65535, 1};
        std::fwrite(hdr, sizeof hdr, 1, m_f);
    }
    ~CaptureFile() {
        if (m_f) std::fclose(m_f);
    }
    bool Ok() const { return m_f != nullptr; }
    void Udp(const uint8_t* src, uint16_t sp, const uint8_t* dst, uint16_t dp, const uint8_t* p, size_t n) {
        // The UDP length includes its own 8 bytes, so a 20-byte link packet gives 28. A zero
        // checksum means "not computed" over IPv4.
        uint8_t l4[8] = {Hi(sp), Lo(sp), Hi(dp), Lo(dp), Hi(8 + n), Lo(8 + n), 0, 0};
        Packet(src, dst, 17, l4, sizeof l4, p, n);
    }
    void Tcp(const uint8_t* src, uint16_t sp, const uint8_t* dst, uint16_t dp, uint32_t seq, uint8_t flags,
             const uint8_t* p, size_t n) {
        // Ports and sequence number are big-endian. 0x50 is a header of five 32-bit words, 20
        // bytes without options; acknowledgement number and checksum stay zero.
        uint8_t l4[20] = {Hi(sp), Lo(sp), Hi(dp), Lo(dp), static_cast<uint8_t>(seq >> 24),
                          static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                          0, 0, 0, 0, 0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0};
        Packet(src, dst, 6, l4, sizeof l4, p, n);
    }

private:
    static uint8_t Hi(size_t v) { return static_cast<uint8_t>(v >> 8); }
    static uint8_t Lo(size_t v) { return static_cast<uint8_t>(v); }
    void Packet(const uint8_t* src, const uint8_t* dst, uint8_t proto, const uint8_t* l4, size_t l4n,
                const uint8_t* p, size_t n) {
        // The IPv4 total length leaves out the 14 Ethernet bytes and must fit 16 bits. A full
        // segment gives 20 + 20 + 1448 = 1488.
        const size_t total = 20 + l4n + n;
        uint8_t head[14 + 20] = {};
        head[12] = 0x08;
        uint8_t* ip = head + 14;
        ip[0] = 0x45;
        ip[2] = Hi(total);
        ip[3] = Lo(total);
        // Sets the Don't Fragment flag; every packet is written whole.
        ip[6] = 0x40;
        ip[8] = 64;
        ip[9] = proto;
        std::memcpy(ip + 12, src, 4);
        std::memcpy(ip + 16, dst, 4);
        // Packets are stamped 10 microseconds apart, so timestamps rise strictly in file order.
        m_us += 10;
        // Captured and original length are equal because no packet is cut short.
        const uint32_t rec[4] = {static_cast<uint32_t>(1000 + m_us / 1000000), static_cast<uint32_t>(m_us % 1000000),
                                 static_cast<uint32_t>(sizeof head + l4n + n), static_cast<uint32_t>(sizeof head + l4n + n)};
        std::fwrite(rec, sizeof rec, 1, m_f);
        std::fwrite(head, sizeof head, 1, m_f);
        std::fwrite(l4, l4n, 1, m_f);
        if (n) std::fwrite(p, n, 1, m_f);
    }
    FILE* m_f;
    uint64_t m_us = 0;
};

// The capture: returns the image bytes it holds.
uint64_t WriteCapture(const std::string& path) {
    CaptureFile f(path);
    if (!f.Ok()) return 0;
    const uint8_t host[4] = {127, 0, 0, 1}, det[4] = {127, 0, 0, 2};
    uint8_t link[20];
    fpd::wire::BuildHandshake(link, 3000);
    f.Udp(host, 45000, det, 27888, link, sizeof link);
    fpd::wire::LinkPacket answer;
    fpd::wire::WriteLinkPacket(link, answer);
    f.Udp(det, 27888, host, 45000, link, sizeof link);
    uint8_t hb[64];
    fpd::wire::BuildHeartBeat(hb);
    f.Udp(det, 27889, host, 45001, hb, sizeof hb);
    // A SYN uses up one sequence number, so 999 here makes 1000 the first data byte, which is
    // where seq starts below. Flags 0x02 are SYN, 0x12 SYN with ACK.
    f.Tcp(host, 50000, det, 27999, 999, 0x02, nullptr, 0);
    f.Tcp(det, 27999, host, 50000, 999, 0x12, nullptr, 0);
    const size_t frameBytes = size_t{kWidth} * kHeight * 2;
    std::vector<uint8_t> pixels(frameBytes), units(FrameWireSize(frameBytes, kChunk));
    uint32_t seq = 1000;
    uint64_t total = 0;
    for (uint32_t n = 0; n < kFrames; ++n) {
        if (n < 4) {
            RenderTestFrame(n, kWidth, kHeight, pixels.data());
            WriteFrameUnits(units.data(), pixels.data(), kWidth, kHeight, n, kChunk);
        } else {
            // Later frames reuse the four patterns: frame 5 is built as frame 1, then its units
            // are renumbered to 5 so that frame numbers keep rising.
            RenderTestFrame(n % 4, kWidth, kHeight, pixels.data());
            WriteFrameUnits(units.data(), pixels.data(), kWidth, kHeight, n % 4, kChunk);
            RenumberFrameUnits(units.data(), units.size(), n);
        }
        for (size_t at = 0; at < units.size(); at += kSegment) {
            // Segments ignore unit boundaries, so a unit can span several of them. The last one of
            // a frame carries just the remainder.
            const size_t len = std::min(kSegment, units.size() - at);
            f.Tcp(det, 27999, host, 50000, seq, 0x18, units.data() + at, len);
            seq += static_cast<uint32_t>(len);
        }
        // Counts the framed units, so the total is larger than the pixel data alone.
        total += units.size();
    }
    return total;
}

// Seconds from the kWarmUp-th verified frame to the last, through a library
// connection to the detector at simIp; start() makes it stream.
double Stream(const std::string& simIp, const std::string& hostIp, uint16_t port, const std::function<void()>& start) {
    CDemoSink sink;
    sink.SetKeepLastFrame(false);
    IFpdConnection* conn = CreateFpdConnectionObj();
    std::vector<FpdAttr> attrs(4);
    attrs[0].id = ATTR_LOCAL_IP;
    std::strcpy(attrs[0].text, hostIp.c_str());
    attrs[1].id = ATTR_LOCAL_PORT;
    attrs[1].value = port;
    attrs[2].id = ATTR_REMOTE_IP;
    std::strcpy(attrs[2].text, simIp.c_str());
    attrs[3].id = ATTR_LOG_PRIORITY;
    attrs[3].value = 4;
    FpdAttrList list{static_cast<int32_t>(attrs.size()), attrs.data()};
    // Stays negative unless every frame is verified; main takes a negative time as a failed run.
    double seconds = -1;
    if (conn->Open(&list, &sink) == 0) {
        start();
        sink.WaitForFrames(kWarmUp, 60000);
        // The clock starts once the warm-up wait returns, but the end is the sink's own time for
        // the last frame, so the delay in waking this thread at the end is not counted.
        const auto t0 = Clock::now();
        Clock::time_point first, last;
        if (sink.WaitForFrames(kFrames, 120000) && sink.Counters().framesVerified == kFrames &&
            sink.StreamTimes(&first, &last))
            seconds = std::chrono::duration<double>(last - t0).count();
        else
            std::fprintf(stderr, "replay_stream: %llu frames verified\n",
                         static_cast<unsigned long long>(sink.Counters().framesVerified));
    }
    // Runs on the failure path too, and before sink goes out of scope, as the connection was given
    // its address.
    conn->Close();
    DestroyFpdConnectionObj(conn);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/fpd-replay-bench.pcap";
    const uint64_t bytes = WriteCapture(path);
    if (bytes == 0) {
        std::fprintf(stderr, "replay_stream: cannot write %s\n", path.c_str());
        return 1;
    }
    // fpdctl demo's simulator: renders every frame.
    SimConfig sc;
    sc.ip = "127.0.3.245";
    CDetectorSimulator sim(sc);
    std::string e;
    if (!sim.Start(&e)) {
        std::fprintf(stderr, "simulator: %s\n", e.c_str());
        return 1;
    }
    // The simulator is told to stream only after the connection has opened. The replay below gets
    // an empty start function, as it needs no such call.
    const double simSeconds =
        Stream(sc.ip, "127.0.3.247", 43910, [&] { sim.StartStream(kFrames, kWidth, kHeight); });
    // Stopped before the replay starts, so the two runs do not compete for the processor.
    sim.Stop();

    SimConfig rc;
    rc.ip = "127.0.3.246";
    ReplaySettings rs;
    rs.path = path;
    rs.fast = true;
    CReplaySimulator replay(rc, rs);
    // Start is timed on its own, which keeps loading the capture out of the replay's rate.
    const auto loadStart = Clock::now();
    if (!replay.Start(&e)) {
        std::fprintf(stderr, "replay: %s\n", e.c_str());
        return 1;
    }
    const double load = std::chrono::duration<double>(Clock::now() - loadStart).count();
    const double replaySeconds = Stream(rc.ip, "127.0.3.248", 43920, [] {});
    replay.Stop();
    // The flag is recognised only as the second argument, after a path. Removal comes before the
    // results are judged, so a failed run cleans up as well.
    if (!(argc > 2 && std::string(argv[2]) == "--keep")) std::remove(path.c_str());
    if (simSeconds < 0 || replaySeconds < 0) {
        std::printf("replay_stream: a run did not verify every frame (simulator %.3f s, replay %.3f s)\n", simSeconds,
                    replaySeconds);
        return 1;
    }
    // Pixel bytes of the timed frames in decimal megabytes: 55 x 18.87 MB, about 1038 MB.
    const double mb = static_cast<double>(kFrames - kWarmUp) * kWidth * kHeight * 2 / 1e6;
    std::printf("replay_stream: %u frames of %u x %u x 16 bit (%.1f MB) timed after %u, every chunk's CRC checked by "
                "the demo sink; capture of %.2f GB in %u-byte segments (loaded in %.2f s)\n",
                kFrames - kWarmUp, kWidth, kHeight, mb, kWarmUp, static_cast<double>(bytes) / 1e9,
                static_cast<unsigned>(kSegment), load);
    std::printf("  simulator of fpdctl demo:   %8.1f MB/s\n", mb / simSeconds);
    std::printf("  replay --fast of the capture: %6.1f MB/s\n", mb / replaySeconds);
    // Both runs move the same amount, so the ratio of rates is the inverse ratio of times: 10 s
    // against 12.5 s gives 0.80. The goal is only printed; missing it does not change the exit
    // code.
    std::printf("  ratio replay / simulator: %.2f (goal >= 0.8)\n", simSeconds / replaySeconds);
    return 0;
}
