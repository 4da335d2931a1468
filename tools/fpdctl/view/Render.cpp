/*
 * Turns one 16-bit frame into the binary message for a canvas. ComputeStats samples the pixels and
 * yields the range, the automatic window and the histogram; RenderFrameMessage takes those
 * figures, picks the region with Span and writes a header followed by pixels. From zoom 1 up the
 * pixels are raw 16-bit values, below that they are box means already windowed to 8 bits. The
 * functions keep no state, so one set of statistics can serve several views of the same frame.
 */
#include "Render.h"

#include "Protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fpdctl {
namespace view {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// [from, from + length) of [0, size) around centre, aligned to `step`.
void Span(uint32_t size, uint32_t centre, uint32_t length, uint32_t step, uint32_t* from, uint32_t* out) {
    if (length >= size) {
        *from = 0;
        *out = size;
        return;
    }
    // Signed, because a centre near the edge gives a negative start: size 1000, centre 100 and
    // length 400 give -100, clamped to 0. Centre 950 gives 750, clamped to 600.
    int64_t start = static_cast<int64_t>(centre) - length / 2;
    start = std::max<int64_t>(0, std::min<int64_t>(start, size - length));
    // Rounding down cannot push the end past size: with step 7 a start of 600 becomes 595.
    start -= start % step;
    *from = static_cast<uint32_t>(start);
    *out = length;
}

}  // namespace

FrameStats ComputeStats(const Frame& f) {
    FrameStats s;
    const size_t n = static_cast<size_t>(f.width) * f.height;
    if (n == 0) return s;
    // One step serves both directions: 3072 x 3072 is 9 times 2^20 pixels, so the step is 3 and
    // 1024 x 1024 samples are read.
    const uint32_t step = n > (1u << 20) ? static_cast<uint32_t>(std::ceil(std::sqrt(double(n) / (1u << 20)))) : 1;
    std::vector<uint32_t> fine(65536, 0);
    uint64_t count = 0;
    for (uint32_t y = 0; y < f.height; y += step) {
        const uint16_t* row = f.pixels.data() + static_cast<size_t>(y) * f.width;
        for (uint32_t x = 0; x < f.width; x += step) ++fine[row[x]];
        // Rounded up because column 0 is sampled too: width 10 and step 3 read columns 0, 3, 6 and
        // 9.
        count += (f.width + step - 1) / step;
    }
    uint32_t lo = 0, hi = 65535;
    while (lo < 65535 && fine[lo] == 0) ++lo;
    while (hi > 0 && fine[hi] == 0) --hi;
    s.min = static_cast<uint16_t>(lo);
    s.max = static_cast<uint16_t>(std::max(lo, hi));
    // Cuts 0.5 percent of the samples at either end. Below 200 samples lowRank is 0 and highRank
    // is count, so the window runs from min to max.
    const uint64_t lowRank = count * 5 / 1000, highRank = count - count * 5 / 1000;
    uint64_t seen = 0;
    bool haveLow = false;
    for (uint32_t v = lo; v <= s.max; ++v) {
        seen += fine[v];
        if (!haveLow && seen > lowRank) {
            s.autoLow = static_cast<uint16_t>(v);
            haveLow = true;
        }
        if (seen >= highRank) {
            s.autoHigh = static_cast<uint16_t>(v);
            break;
        }
    }
    // A flat frame gets a window one wide. At 65535 there is no room above, so both ends stay
    // equal, a case Windowed handles.
    if (s.autoHigh <= s.autoLow) s.autoHigh = static_cast<uint16_t>(std::min<uint32_t>(65535, s.autoLow + 1u));
    // Counting both ends keeps the largest value inside the last bin: min 100 and max 611 give
    // span 512, and 511 * 256 / 512 is 255.
    const uint32_t span = s.max - s.min + 1;
    for (uint32_t v = s.min; v <= s.max; ++v)
        if (fine[v]) s.histogram[static_cast<size_t>(uint64_t{v - s.min} * 256 / span)] += fine[v];
    return s;
}

// Fit takes the larger of the two rounded-up ratios: 3072 x 3072 on 640 x 480 gives 5 and 7, hence
// 7. A zoom of 0.3 rounds to 3.
uint32_t ShrinkFactor(const Frame& f, const ViewParams& v) {
    if (v.zoom >= 1) return 1;
    if (v.zoom > 0) return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(1.0 / v.zoom)));
    const uint32_t fx = (f.width + v.width - 1) / v.width, fy = (f.height + v.height - 1) / v.height;
    return std::max<uint32_t>(1, std::max(fx, fy));
}

std::vector<uint8_t> RenderFrameMessage(const Frame& f, const ViewParams& v, const FrameStats& s, uint32_t sequence) {
    const uint16_t low = v.autoWindow ? s.autoLow : v.low, high = v.autoWindow ? s.autoHigh : v.high;
    const bool tile = v.zoom >= 1;
    const uint32_t factor = ShrinkFactor(f, v);
    uint32_t rx = 0, ry = 0, rw = 0, rh = 0;
    if (tile) {
        // The fraction is cut: zoom 2.5 counts as 2, so a canvas 640 wide shows 320 frame pixels.
        const uint32_t z = static_cast<uint32_t>(v.zoom);
        Span(f.width, v.x, (v.width + z - 1) / z, 1, &rx, &rw);
        Span(f.height, v.y, (v.height + z - 1) / z, 1, &ry, &rh);
    } else {
        Span(f.width, v.x, v.width * factor, factor, &rx, &rw);
        Span(f.height, v.y, v.height * factor, factor, &ry, &rh);
        rw = std::min(rw, f.width - rx);
        rh = std::min(rh, f.height - ry);
    }
    const uint32_t ow = tile ? rw : std::max<uint32_t>(1, rw / factor);
    const uint32_t oh = tile ? rh : std::max<uint32_t>(1, rh / factor);
    std::vector<uint8_t> out(kFrameHeaderBytes + static_cast<size_t>(ow) * oh * (tile ? 2 : 1), 0);
    uint8_t* p = out.data();
    p[0] = tile ? kTile16 : kView8;
    PutU32(p + 4, f.frameNo);
    PutU32(p + 8, f.width);
    PutU32(p + 12, f.height);
    PutU32(p + 16, rx);
    PutU32(p + 20, ry);
    PutU32(p + 24, rw);
    PutU32(p + 28, rh);
    PutU32(p + 32, ow);
    PutU32(p + 36, oh);
    PutU32(p + 40, tile ? 1 : factor);
    PutU16(p + 44, low);
    PutU16(p + 46, high);
    PutU16(p + 48, s.min);
    PutU16(p + 50, s.max);
    PutU32(p + 52, sequence);
    for (size_t i = 0; i < 256; ++i) PutU32(p + 56 + 4 * i, s.histogram[i]);
    uint8_t* px = p + kFrameHeaderBytes;
    if (tile) {
        for (uint32_t y = 0; y < oh; ++y) {
            const uint16_t* row = f.pixels.data() + static_cast<size_t>(ry + y) * f.width + rx;
            for (uint32_t x = 0; x < ow; ++x, px += 2) PutU16(px, row[x]);
        }
        return out;
    }
    // Box means: column sums over factor rows (a loop the compiler
    // vectorises), then sums of factor columns.
    const uint32_t cols = ow * factor;
    // Covers whole boxes: a region 3072 wide at factor 7 gives 438 image columns from 3066 pixels,
    // and the last 6 are left out.
    std::vector<uint32_t> columns(cols);
    const uint32_t box = factor * factor;
    for (uint32_t oy = 0; oy < oh; ++oy) {
        std::fill(columns.begin(), columns.end(), 0);
        for (uint32_t k = 0; k < factor; ++k) {
            const uint16_t* row = f.pixels.data() + static_cast<size_t>(ry + oy * factor + k) * f.width + rx;
            uint32_t* c = columns.data();
            for (uint32_t x = 0; x < cols; ++x) c[x] += row[x];
        }
        for (uint32_t ox = 0; ox < ow; ++ox) {
            const uint32_t* c = columns.data() + ox * factor;
            uint32_t sum = 0;
            for (uint32_t j = 0; j < factor; ++j) sum += c[j];
            *px++ = Windowed(sum / box, low, high);
        }
    }
    return out;
}

}  // namespace view
}  // namespace fpdctl
