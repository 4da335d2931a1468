// Fuzz target: the image stream's framing. An arbitrary stream, cut into
// arbitrary chunks, is received into a connection's image ring as the
// receive handler fills it (reads into the contiguous room, then Commit) and
// dispatched to a sink whose answers (valid, complete, packet length, out of
// range ones included, or an exception) come from the input too.
//
// The harness is the ring's producer and runs the dispatch passes itself
// (no socket, no thread). A copy of everything written is kept; checked:
//   - every byte the sink is shown lies behind a marker at the read
//     position, within what was written and not yet consumed, at most a
//     slot minus the marker, and equals the stream at that place (read
//     through the ring's mirror across its end);
//   - a delivery follows a valid answer for the same place, is not longer
//     than what was shown, and starts where it was shown; a definite valid,
//     complete, in-range answer is always delivered;
//   - a pass ends with at most 4 bytes left, or waiting at a marker whose
//     last answer asked for more (fewer than a slot shown): it never stops
//     on garbage, and never returns without progress otherwise;
//   - no marker in the consumed stream outside delivered units was skipped
//     without being shown to the sink;
//   - the ring's totals account for every byte, across their 2^32 wrap.
// A disagreement aborts with a message, which libFuzzer reports as a crash.
//
// Input (all numbers little endian):
//   byte 0     flags: bit 0 start close before the ring's end, bit 1 totals
//              just below 2^32, bits 2..4 all zero: debug log lines on,
//              bits 5..7 k: reads of at most 4^k bytes (0: up to the end)
//   bytes 1-4  start position (near the end: capacity - 1 - v % 70000)
//   bytes 5-8  start totals (below 2^32: 2^32 - v % 65536)
//   bytes 9-10 length A of the answer area, then A bytes of sink answers
//   then operations, by the low two bits of a byte b:
//     0  write the next (b >> 2) + 1 bytes
//     1  write the next n bytes, n a 16-bit number (at most 8191)
//     2  write "IRSP", a 16-bit number l, then filler: a 16-bit count and
//        a filler byte (l first, so a parsing sink reads l as its length)
//     3  one dispatch pass
// Each CheckPacketFormat takes its answer from the answer area (see
// FuzzSink); once that is used up the sink parses a 16-bit length L - 2
// behind the marker (a unit of L bytes), a well-formed stream.
#include "common/hooks/CImageChannelTestHook.h"
#include "common/hooks/CRecvBufferTestHook.h"
#include "image/ImageChannel.h"
#include "support/IoThread.h"
#include "wire/Packets.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, int64_t a = 0, int64_t b = 0) {
    std::fprintf(stderr, "fuzz_image_framing: %s (%lld, %lld)\n", what, static_cast<long long>(a),
                 static_cast<long long>(b));
    std::abort();
}

using Ring = CImageChannel::ImageRing;
constexpr int32_t kMaxShown = static_cast<int32_t>(Ring::kSlotSize) - 4;
// Bytes one input may write; far below the ring's capacity, so that a write
// never has to wait for the consumer.
constexpr size_t kMaxStream = size_t{256} << 10;
const uint8_t* const kMarker = fpd::wire::kImageMarker;

// Reads the input front to back; zeros once it is used up.
class Reader {
public:
    Reader() = default;
    Reader(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}
    size_t Left() const { return static_cast<size_t>(m_end - m_p); }
    uint8_t U8() { return m_p == m_end ? 0 : *m_p++; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    const uint8_t* Take(size_t n, size_t* got) {
        const uint8_t* p = m_p;
        *got = std::min(n, Left());
        m_p += *got;
        return p;
    }

private:
    const uint8_t* m_p = nullptr;
    const uint8_t* m_end = nullptr;
};

class FuzzSink : public IFpdConnectionSink {
public:
    struct Call {
        bool seen = false;
        uint32_t pos = 0;  // stream offset of the marker
        int32_t shown = 0;
        const unsigned char* data = nullptr;
        bool valid = false;
        bool wroteCompleted = false;  // the answer set completed (else left as it was)
        bool completed = false;
        bool wroteLength = false;
        int32_t length = 0;
        bool mustDeliver = false;  // a definite valid, complete, in-range answer
        bool delivered = false;
    };

    void Begin(CImageChannel* channel, Reader answers, uint32_t startTotal) {
        m_channel = channel;
        m_answers = answers;
        m_startTotal = startTotal;
        m_stream.clear();
        m_shownAt.clear();
        m_deliveredSpans.clear();
        m_last = Call();
    }
    std::vector<uint8_t>& Stream() { return m_stream; }
    const Call& Last() const { return m_last; }
    uint32_t Consumed() const { return CImageChannelTestHook::Ring(*m_channel).ReadCount() - m_startTotal; }

    // A delivery that the last answer demanded must have happened by now.
    void CheckPendingDelivery() const {
        if (m_last.seen && m_last.mustDeliver && !m_last.delivered) Fail("valid complete unit not delivered", m_last.pos);
    }

    bool CheckPacketFormat(const unsigned char* data, int32_t shown, bool* completed, int32_t* length) override {
        CheckPendingDelivery();
        const Ring& ring = CImageChannelTestHook::Ring(*m_channel);
        const uint32_t pos = Consumed();
        if (pos + 4 > m_stream.size()) Fail("shown bytes past the stream", pos);
        if (data != ring.ReadPointer() + 4) Fail("shown bytes do not start behind the read position", pos);
        if (std::memcmp(&m_stream[pos], kMarker, 4) != 0) Fail("shown bytes without a marker", pos);
        const int64_t limit = std::min<int64_t>(ring.Available(), Ring::kSlotSize) - 4;
        if (shown < 1 || shown > limit) Fail("shown length outside the readable bytes", shown, limit);
        if (std::memcmp(data, &m_stream[pos + 4], static_cast<size_t>(shown)) != 0) Fail("shown bytes differ", pos);
        for (const auto& span : m_deliveredSpans) {
            if (pos >= span.first && pos < span.second) Fail("marker shown inside a delivered unit", pos);
        }
        m_shownAt.push_back(pos);

        Call c;
        c.seen = true;
        c.pos = pos;
        c.shown = shown;
        c.data = data;
        const uint8_t mode = m_answers.U8();
        m_throwOnDelivery = (mode & 0x80) != 0;
        switch (mode & 0x0F) {
            default: {  // 0 and 10..15: a unit of 2 + (16-bit number behind the marker) bytes
                c.valid = true;
                c.wroteCompleted = c.wroteLength = true;
                if (shown < 2) {
                    c.completed = false;
                } else {
                    c.length = 2 + (data[0] | (data[1] << 8)) % 32767;
                    c.completed = shown >= c.length;
                }
                break;
            }
            case 1:  // rejection
                c.valid = false;
                break;
            case 2:  // valid, incomplete
                c.valid = true;
                c.wroteCompleted = true;
                break;
            case 3:  // complete, any length at all
                c.valid = c.wroteCompleted = c.completed = c.wroteLength = true;
                c.length = static_cast<int32_t>(m_answers.U32());
                break;
            case 4:  // complete, everything shown
                c.valid = c.wroteCompleted = c.completed = c.wroteLength = true;
                c.length = shown;
                break;
            case 5:  // complete, one more than shown
                c.valid = c.wroteCompleted = c.completed = c.wroteLength = true;
                c.length = shown + 1;
                break;
            case 6:  // complete, a length within what was shown
                c.valid = c.wroteCompleted = c.completed = c.wroteLength = true;
                c.length = 1 + m_answers.U16() % shown;
                break;
            case 7:  // valid, out-values left as they are
                c.valid = true;
                break;
            case 8:  // incomplete with a length set
                c.valid = c.wroteCompleted = c.wroteLength = true;
                c.length = static_cast<int32_t>(m_answers.U32());
                break;
            case 9:  // the sink throws
                m_last = c;
                throw std::runtime_error("sink refuses");
        }
        if (c.wroteCompleted) *completed = c.completed;
        if (c.wroteLength) *length = c.length;
        c.mustDeliver = c.valid && c.wroteCompleted && c.completed && c.wroteLength && c.length > 0 && c.length <= shown;
        m_last = c;
        return c.valid;
    }

    void OnPacketReceived(const unsigned char* data, int32_t length, const void* sender) override {
        const uint32_t pos = Consumed();
        if (!m_last.seen || m_last.pos != pos || !m_last.valid) Fail("delivery without a valid answer", pos);
        if (m_last.delivered) Fail("unit delivered twice", pos);
        if (data != m_last.data) Fail("delivered elsewhere than shown", pos);
        if (length < 1 || length > m_last.shown) Fail("delivered length outside what was shown", length, m_last.shown);
        if (m_last.mustDeliver && length != m_last.length) Fail("delivered length differs", length, m_last.length);
        if (sender != nullptr) Fail("image delivery with a sender");
        if (std::memcmp(data, &m_stream[pos + 4], static_cast<size_t>(length)) != 0) Fail("delivered bytes differ", pos);
        m_last.delivered = true;
        m_deliveredSpans.emplace_back(pos, pos + 4 + static_cast<uint32_t>(length));
        if (m_throwOnDelivery) throw std::runtime_error("sink fails on delivery");
    }

    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t, int32_t) override {}

    // Every marker in the consumed stream outside delivered units was shown.
    void CheckNoMarkerSkipped() const {
        const uint32_t consumed = Consumed();
        std::vector<uint8_t> covered(consumed, 0);  // 1: inside a delivered unit or shown
        for (const auto& span : m_deliveredSpans) {
            const uint32_t end = std::min(span.second, consumed);
            if (span.first < end) std::memset(&covered[span.first], 1, end - span.first);
        }
        for (uint32_t p : m_shownAt) {
            if (p < consumed) covered[p] = 1;
        }
        const uint8_t* s = m_stream.data();
        for (const uint8_t* p = s; consumed >= 4 && p <= s + consumed - 4; ++p) {
            p = static_cast<const uint8_t*>(std::memchr(p, 'I', static_cast<size_t>(s + consumed - 3 - p)));
            if (p == nullptr) break;
            if (std::memcmp(p, kMarker, 4) == 0 && !covered[static_cast<size_t>(p - s)]) {
                Fail("marker skipped unseen", p - s);
            }
        }
    }

private:
    CImageChannel* m_channel = nullptr;
    Reader m_answers;
    uint32_t m_startTotal = 0;
    std::vector<uint8_t> m_stream;
    std::vector<uint32_t> m_shownAt;
    std::vector<std::pair<uint32_t, uint32_t>> m_deliveredSpans;
    Call m_last;
    bool m_throwOnDelivery = false;
};

class Harness {
public:
    Harness() {
        m_log.CreateLogger(L"/nonexistent-fpdconn-fuzz/fuzz.log");  // lines formatted, not written
        m_sinkPtr = &m_sink;
        m_channel = new CImageChannel;
        CImageChannel::Wiring wiring;
        wiring.log = &m_log;
        wiring.sink = &m_sinkPtr;
        wiring.noteException = [this](const wchar_t* what) { fpd::NoteException(m_log.Logger(), what); };
        m_channel->Wire(std::move(wiring));
    }

    void RunInput(const uint8_t* data, size_t size) {
        Reader in(data, size);
        Ring& ring = CImageChannelTestHook::Ring(*m_channel);
        const uint8_t flags = in.U8();
        const uint32_t p = in.U32();
        const uint32_t t = in.U32();
        const uint32_t position = (flags & 1) ? ring.Capacity() - 1 - p % 70000 : p % ring.Capacity();
        const uint32_t total = (flags & 2) ? 0u - (t & 0xFFFF) : t;
        CRecvBufferTestHook::ResetAt(ring, position, total);
        m_maxRead = (flags >> 5) == 0 ? UINT32_MAX : 1u << (2 * (flags >> 5));
        // Debug lines (one per skipped byte) for one input in eight.
        m_channel->Logger()->SetPriority((flags & 0x1C) == 0 ? 0 : 1);
        size_t answerBytes = 0;
        const uint8_t* answers = in.Take(in.U16(), &answerBytes);
        m_sink.Begin(m_channel, Reader(answers, answerBytes), total);
        std::vector<uint8_t>& stream = m_sink.Stream();

        std::vector<uint8_t> bytes;
        while (in.Left() > 0) {
            const uint8_t b = in.U8();
            switch (b & 3) {
                case 0:
                case 1: {  // bytes of the input
                    const size_t n = (b & 3) == 0 ? (b >> 2) + 1u : in.U16() % 8192u;
                    size_t got = 0;
                    const uint8_t* chunk = in.Take(n, &got);
                    Receive(chunk, got, stream);
                    break;
                }
                case 2: {  // a marker, a length and filler (large units cheaply)
                    const uint16_t l = in.U16();
                    const size_t filler = in.U16() % 33000u;
                    bytes.assign(6 + filler, in.U8());
                    std::memcpy(bytes.data(), kMarker, 4);
                    bytes[4] = static_cast<uint8_t>(l);
                    bytes[5] = static_cast<uint8_t>(l >> 8);
                    Receive(bytes.data(), bytes.size(), stream);
                    break;
                }
                default:
                    Pass();
                    break;
            }
        }
        // Drain with well-formed answers until nothing moves any more.
        for (int i = 0; i < 64; ++i) {
            const uint32_t before = ring.ReadCount();
            Pass();
            if (ring.ReadCount() == before) break;
        }
        m_sink.CheckNoMarkerSkipped();
        if (ring.WriteCount() - total != stream.size()) Fail("write total", ring.WriteCount() - total, stream.size());
        if (ring.Available() != ring.WriteCount() - ring.ReadCount()) Fail("fill");
    }

private:
    void Receive(const uint8_t* bytes, size_t n, std::vector<uint8_t>& stream) {
        if (n == 0 || stream.size() + n > kMaxStream) return;
        Ring& ring = CImageChannelTestHook::Ring(*m_channel);
        if (!CRecvBufferTestHook::Receive(ring, bytes, static_cast<uint32_t>(n), m_maxRead)) {
            Fail("ring refused a block that fits", static_cast<int64_t>(n));
        }
        stream.insert(stream.end(), bytes, bytes + n);
    }

    // One dispatch pass; then it has either run out of bytes or waits at a
    // marker for more.
    void Pass() {
        Ring& ring = CImageChannelTestHook::Ring(*m_channel);
        CImageChannelTestHook::Dispatch(*m_channel);
        m_sink.CheckPendingDelivery();
        const uint32_t avail = ring.Available();
        if (avail <= 4) return;
        const FuzzSink::Call& last = m_sink.Last();
        const uint32_t pos = m_sink.Consumed();
        if (!last.seen || last.pos != pos) Fail("pass ended with bytes left and no question asked", pos, avail);
        if (!last.valid || last.delivered || last.shown >= kMaxShown || (last.wroteCompleted && last.completed)) {
            Fail("pass ended without waiting for more", pos, last.shown);
        }
    }

    CLogAble m_log;
    FuzzSink m_sink;
    IFpdConnectionSink* m_sinkPtr = nullptr;
    CImageChannel* m_channel;  // lives for the whole run
    uint32_t m_maxRead = UINT32_MAX;  // the largest read into the ring
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;  // never destroyed: the run ends with the process
    harness->RunInput(data, size);
    return 0;
}
