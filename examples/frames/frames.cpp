// A sink that puts frames back together and hands each whole frame to a
// worker thread through a bounded queue: the sink's calls stay short (a
// header check and a copy per unit), the worker does the heavy work (here:
// the CRC of every chunk and the mean pixel value).
//
//   frames [LOCAL_IP [DETECTOR_IP [LOCAL_PORT [FRAMES [WIDTHxHEIGHT]]]]]
//   (defaults 127.0.0.1 127.0.0.2 47000 20 512x512)
//
// The detector is fpdctl's simulated one (fpdctl sim --ip 127.0.0.2). Each
// image unit carries one chunk of a frame behind a 32-byte header:
//   0 "FDIM"  4 frame number  8 offset  12 payload length  16 frame bytes
//   20 u16 width  22 u16 height  24 CRC-32 of the payload  28 CRC-32 of bytes 0..27
// Commands and replies: "DC", version 1, 0, u16 total length, u16 tag,
// status, code (| 0x80 in a reply), u32 arguments. All little-endian.
#include <fpdconn/FpdConnection.h>
#include <fpdconn/Version.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint32_t U16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t U32(const unsigned char* p) { return U16(p) | U16(p + 2) << 16; }

// CRC-32 as zlib computes it (IEEE 802.3, reflected).
uint32_t Crc32(const unsigned char* p, size_t n) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

constexpr int32_t kHeader = 32;
constexpr int32_t kMaxPayload = 32860;  // a unit is at most 32896 bytes with its marker

struct Chunk {
    uint32_t frameNo, offset, length, frameBytes, width, height, crc;
};

// A valid header: magic, header CRC, consistent sizes, the chunk inside its frame.
bool ReadChunk(const unsigned char* p, int32_t n, Chunk* c) {
    if (n < kHeader || std::memcmp(p, "FDIM", 4) != 0 || Crc32(p, 28) != U32(p + 28)) return false;
    *c = {U32(p + 4), U32(p + 8), U32(p + 12), U32(p + 16), U16(p + 20), U16(p + 22), U32(p + 24)};
    return c->length >= 1 && c->length <= kMaxPayload && c->frameBytes == uint64_t{c->width} * c->height * 2 &&
           c->offset <= c->frameBytes && c->length <= c->frameBytes - c->offset;
}

std::vector<unsigned char> Command(uint8_t code, uint16_t tag, std::initializer_list<uint32_t> args) {
    std::vector<unsigned char> c = {'D', 'C', 1, 0, 0, 0, uint8_t(tag), uint8_t(tag >> 8), 0, code};
    for (uint32_t a : args)
        for (int i = 0; i < 4; ++i) c.push_back(uint8_t(a >> (8 * i)));
    c[4] = uint8_t(c.size());
    c[5] = uint8_t(c.size() >> 8);
    return c;
}

struct Frame {
    uint32_t number = 0, width = 0, height = 0, received = 0;
    std::vector<unsigned char> pixels;
    std::vector<Chunk> chunks;
};

// Bounded queue between the sink (producer) and the worker (consumer).
// Push waits while the queue is full: the wait holds the library's image
// delivery back, and TCP holds the detector back; no frame is lost.
class FrameQueue {
public:
    explicit FrameQueue(size_t capacity) : m_capacity(capacity) {}
    bool Push(Frame&& f) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_frames.size() < m_capacity || m_closed; });
        if (m_closed) return false;
        m_frames.push_back(std::move(f));
        m_changed.notify_all();
        return true;
    }
    // False once the queue is closed and empty.
    bool Pop(Frame* f) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return !m_frames.empty() || m_closed; });
        if (m_frames.empty()) return false;
        *f = std::move(m_frames.front());
        m_frames.pop_front();
        m_changed.notify_all();
        return true;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }

private:
    const size_t m_capacity;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    std::deque<Frame> m_frames;
    bool m_closed = false;
};

class FrameSink : public IFpdConnectionSink {
public:
    explicit FrameSink(FrameQueue& queue) : m_queue(queue) {}

    // Called from the command and the image delivery threads at once: no state.
    bool CheckPacketFormat(const unsigned char* d, int32_t n, bool* complete, int32_t* length) override {
        Chunk c;
        int64_t need = -1;
        if (n < kHeader && std::memcmp(d, "FDIM", n < 4 ? n : 4) == 0) need = kHeader;  // header still coming
        else if (ReadChunk(d, n, &c)) need = kHeader + int64_t{c.length};
        else if (n >= 10 && d[0] == 'D' && d[1] == 'C') need = U16(d + 4);
        else if (n == 64 && U32(d) == 0x8DAB5F70u) need = 64;  // the detector's heartbeat
        if (need < 10) return false;
        *complete = n >= need;
        *length = static_cast<int32_t>(need);
        return true;
    }

    void OnPacketReceived(const unsigned char* d, int32_t n, const void* sender) override {
        try {  // nothing may be thrown into the library
            if (sender == nullptr) OnImageUnit(d, n);
            else OnCommandPacket(d, n);
        } catch (...) {
            ++m_dropped;
        }
    }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t) override {
        std::printf("command channel: %s\n", ok ? "Ok" : "not Ok");
    }
    void OnImagechannelstateChanged(int32_t state, int32_t) override {
        std::printf("image channel: %d\n", state);
    }

    // Waits for the detector's reply to the command (code, tag); its status or -1.
    int WaitForReply(uint8_t code, uint16_t tag, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_replyLock);
        const bool got = m_replied.wait_for(lock, timeout, [&] {
            return m_lastReplyCode == (code | 0x80) && m_lastReplyTag == tag;
        });
        return got ? m_lastReplyStatus : -1;
    }
    uint32_t Dropped() const { return m_dropped; }

private:
    // Image delivery thread only, so the frame being assembled needs no lock.
    void OnImageUnit(const unsigned char* d, int32_t n) {
        Chunk c;
        if (!ReadChunk(d, n, &c)) return;
        if (c.offset == 0) {  // a new frame; one that was not finished is given up
            if (!m_frame.pixels.empty()) ++m_dropped;
            m_frame = Frame();
            m_frame.number = c.frameNo;
            m_frame.width = c.width;
            m_frame.height = c.height;
            m_frame.pixels.resize(c.frameBytes);
        }
        if (m_frame.pixels.empty() || c.frameNo != m_frame.number || c.offset != m_frame.received) {
            if (!m_frame.pixels.empty()) ++m_dropped;  // a gap: wait for the next frame's start
            m_frame = Frame();
            return;
        }
        // The unit is valid only during this call: its bytes are copied out.
        std::memcpy(m_frame.pixels.data() + c.offset, d + kHeader, c.length);
        m_frame.chunks.push_back(c);
        m_frame.received += c.length;
        if (m_frame.received == m_frame.pixels.size()) {
            if (!m_queue.Push(std::move(m_frame))) ++m_dropped;
            m_frame = Frame();
        }
    }
    void OnCommandPacket(const unsigned char* d, int32_t n) {
        if (n < 10 || d[0] != 'D' || d[1] != 'C' || !(d[9] & 0x80)) return;
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_lastReplyCode = d[9];
        m_lastReplyTag = static_cast<uint16_t>(U16(d + 6));
        m_lastReplyStatus = d[8];
        m_replied.notify_all();
    }

    FrameQueue& m_queue;
    Frame m_frame;
    std::atomic<uint32_t> m_dropped{0};
    std::mutex m_replyLock;  // guards the three below
    std::condition_variable m_replied;
    int m_lastReplyCode = -1, m_lastReplyTag = -1, m_lastReplyStatus = -1;
};

struct WorkerResult {
    std::atomic<uint32_t> verified{0}, failed{0};
};

// The heavy work, on a thread of its own.
void Work(FrameQueue& queue, WorkerResult& result) {
    Frame f;
    while (queue.Pop(&f)) {
        bool ok = true;
        for (const Chunk& c : f.chunks) ok = ok && Crc32(f.pixels.data() + c.offset, c.length) == c.crc;
        uint64_t sum = 0;
        for (size_t i = 0; i + 1 < f.pixels.size(); i += 2) sum += U16(f.pixels.data() + i);
        std::printf("frame %u: %u x %u, %zu chunks, CRC %s, mean %.1f\n", f.number, f.width, f.height,
                    f.chunks.size(), ok ? "ok" : "WRONG", double(sum) / double(f.pixels.size() / 2));
        ++(ok ? result.verified : result.failed);
    }
}

void SetText(FpdAttr& a, int32_t id, const char* text) {
    a.id = id;
    std::snprintf(a.text, sizeof a.text, "%s", text);
}

}  // namespace

int main(int argc, char** argv) {
    FpdAttr attrs[3] = {};
    SetText(attrs[0], ATTR_LOCAL_IP, argc > 1 ? argv[1] : "127.0.0.1");
    SetText(attrs[1], ATTR_REMOTE_IP, argc > 2 ? argv[2] : "127.0.0.2");
    attrs[2].id = ATTR_LOCAL_PORT;
    attrs[2].value = argc > 3 ? std::atoi(argv[3]) : 47000;
    const uint32_t frames = argc > 4 ? uint32_t(std::atoi(argv[4])) : 20;
    unsigned width = 512, height = 512;
    if (argc > 5 && std::sscanf(argv[5], "%ux%u", &width, &height) != 2) return 2;
    const FpdAttrList list = {3, attrs};

    std::printf("fpdconn %s: %u frames of %u x %u\n", FPDCONN_VERSION_STRING, frames, width, height);
    FrameQueue queue(4);
    WorkerResult result;
    std::thread worker(Work, std::ref(queue), std::ref(result));
    FrameSink sink(queue);
    IFpdConnection* conn = CreateFpdConnectionObj();
    int32_t rc = conn != nullptr ? conn->Open(&list, &sink) : -1;
    std::printf("Open: %d\n", rc);
    if (rc == FPD_OK) {
        // Configure (0x10) the frame size, then StartAcquisition (0x20).
        const auto configure = Command(0x10, 1, {width, height});
        const auto start = Command(0x20, 2, {frames});
        conn->SendCmd(configure.data(), int32_t(configure.size()), true);
        const int configured = sink.WaitForReply(0x10, 1, std::chrono::seconds(2));
        conn->SendCmd(start.data(), int32_t(start.size()), true);
        const int started = sink.WaitForReply(0x20, 2, std::chrono::seconds(2));
        std::printf("Configure: %d, StartAcquisition: %d\n", configured, started);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (result.verified + result.failed < frames && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto stop = Command(0x21, 3, {});
        conn->SendCmd(stop.data(), int32_t(stop.size()), true);
        // Close while the worker still drains the queue: a sink call that
        // waits in Push can finish, and Close returns.
        conn->Close();
    }
    DestroyFpdConnectionObj(conn);
    queue.Close();
    worker.join();
    std::printf("frames: %u verified, %u failed, %u dropped by the sink\n", result.verified.load(),
                result.failed.load(), sink.Dropped());
    return rc == FPD_OK && result.verified >= frames && result.failed == 0 ? 0 : 1;
}
