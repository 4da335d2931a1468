/*
 * Draws a numbered 16-bit frame into a caller's buffer and shrinks such frames to 8-bit grey.
 * Rendering fills the whole buffer with the gradient first, then paints grid, border, moving
 * shapes and number through a clipping canvas, so later shapes cover earlier ones and the number
 * is never covered. The result depends on the arguments alone: the same frame number and size give
 * the same bytes.
 */
#include "TestPattern.h"

#include "wire/Packets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fpd {
namespace sim {
namespace {

// 5 x 7 digits, one byte per row, bit 4 is the leftmost column.
const uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
};

// Clipped drawing on a borrowed buffer of w * h little-endian 16-bit pixels without row padding.
// Callers may pass coordinates outside the image; those parts are dropped.
class Canvas {
public:
    Canvas(uint8_t* px, int w, int h) : m_px(px), m_w(w), m_h(h) {}
    void Set(int x, int y, uint16_t v) {
        if (x < 0 || y < 0 || x >= m_w || y >= m_h) return;
        wire::PutU16(m_px + (static_cast<size_t>(y) * m_w + x) * 2, v);
    }
    void FillRect(int x0, int y0, int x1, int y1, uint16_t v) {  // [x0,x1) x [y0,y1)
        x0 = std::max(x0, 0); y0 = std::max(y0, 0);
        x1 = std::min(x1, m_w); y1 = std::min(y1, m_h);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) Set(x, y, v);
    }
    // Pixels whose distance d from (cx, cy) satisfies rIn <= d < rOut.
    void FillRing(int cx, int cy, int rIn, int rOut, uint16_t v) {
        // Squared distances are compared, so no root is needed; 64 bits keep large radii from
        // overflowing. An rIn of 0 gives a full disc.
        const long long in2 = static_cast<long long>(rIn) * rIn;
        const long long out2 = static_cast<long long>(rOut) * rOut;
        for (int y = std::max(cy - rOut, 0); y < std::min(cy + rOut + 1, m_h); ++y) {
            for (int x = std::max(cx - rOut, 0); x < std::min(cx + rOut + 1, m_w); ++x) {
                const long long dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
                if (d2 >= in2 && d2 < out2) Set(x, y, v);
            }
        }
    }
    int W() const { return m_w; }
    int H() const { return m_h; }

private:
    uint8_t* m_px;
    int m_w, m_h;
};

void DrawNumber(Canvas& c, uint32_t number, int x, int y, int scale) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", number);
    const int len = static_cast<int>(std::strlen(text));
    const int pad = scale;
    // Each digit takes 6 columns, the sixth being a gap, and the last gap is taken off. At scale
    // 30, "42" is 12 * 30 - 30 = 330 pixels wide, plus 30 of black padding on each side.
    c.FillRect(x - pad, y - pad, x + len * 6 * scale - scale + pad, y + 7 * scale + pad, 0);
    for (int i = 0; i < len; ++i) {
        const uint8_t* glyph = kDigits[text[i] - '0'];
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[row] & (0x10 >> col))
                    c.FillRect(x + (i * 6 + col) * scale, y + row * scale,
                               x + (i * 6 + col + 1) * scale, y + (row + 1) * scale, 0xFFFF);
    }
}

}  // namespace

void RenderTestFrame(uint32_t frameNo, uint16_t width, uint16_t height, uint8_t* out) {
    const int w = width, h = height;
    if (w == 0 || h == 0) return;
    Canvas c(out, w, h);

    // Diagonal gradient over most of the range, leaving room above and below
    // for the white and black shapes. A pixel's value depends on x + y only,
    // so row y is the diagonal table from position y on: one copy per row.
    const uint32_t span = static_cast<uint32_t>(w + h > 2 ? w + h - 2 : 1);
    // The largest x + y is w + h - 2, so the copy for the last row stays inside the table. At 3072
    // x 3072 the values run from 4096 to 4096 + 53248 = 57344.
    std::vector<uint8_t> diagonal(static_cast<size_t>(w + h) * 2);
    for (int k = 0; k < w + h; ++k)
        wire::PutU16(&diagonal[static_cast<size_t>(k) * 2],
                     static_cast<uint16_t>(4096 + std::min<uint32_t>(k, span) * 53248u / span));
    for (int y = 0; y < h; ++y)
        std::memcpy(out + static_cast<size_t>(y) * w * 2, &diagonal[static_cast<size_t>(y) * 2], static_cast<size_t>(w) * 2);

    const int m = std::min(w, h);
    const int line = std::max(1, m / 512);
    // Grid and border.
    for (int k = 1; k < 8; ++k) {
        c.FillRect(k * w / 8, 0, k * w / 8 + line, h, 0x8000);
        c.FillRect(0, k * h / 8, w, k * h / 8 + line, 0x8000);
    }
    c.FillRect(0, 0, w, 2 * line, 0xFFFF);
    c.FillRect(0, h - 2 * line, w, h, 0xFFFF);
    c.FillRect(0, 0, 2 * line, h, 0xFFFF);
    c.FillRect(w - 2 * line, 0, w, h, 0xFFFF);

    // Moving shapes: each crosses the image in 50, 40 and 60 frames.
    const int r = std::max(2, m / 12);
    // The modulo comes before the multiplication to keep the product small. At width 3072 the
    // centre moves about 61 pixels a frame, starting on the left edge with half the disc clipped.
    // All three shapes together repeat after 600 frames.
    c.FillRing(static_cast<int>((frameNo % 50) * w / 50), h / 3, 0, r, 0xFFFF);
    const int side = std::max(2, m / 8);
    const int sy = static_cast<int>((frameNo % 40) * h / 40);
    c.FillRect(2 * w / 3, sy, 2 * w / 3 + side, sy + side, 0);
    const int t = static_cast<int>(frameNo % 60);
    c.FillRing(t * w / 60, t * h / 60, r * 2 / 3, r, 0x6000);

    // Frame number, bottom left.
    const int scale = std::max(1, m / 100);
    // The offsets keep the padded box clear of the border: with m = 3072, line is 6 and scale 30,
    // so on a square frame the box ends at row 3018 and the border starts at 3060.
    DrawNumber(c, frameNo, 4 * line + 2 * scale, h - 4 * line - 9 * scale, scale);
}

std::vector<uint8_t> DownscaleTo8Bit(const uint8_t* frame, uint16_t width, uint16_t height,
                                     uint32_t maxSide, uint32_t* outWidth, uint32_t* outHeight) {
    if (maxSide == 0) maxSide = 1;
    const uint32_t big = std::max<uint32_t>(width, height);
    // Rounded up so that the longer side fits: 3072 with maxSide 1000 gives f = 4 and 768 pixels.
    const uint32_t f = std::max<uint32_t>(1, (big + maxSide - 1) / maxSide);
    // Rounded down, so source columns or rows that don't fill a box are left out: width 10 with f
    // = 3 gives 3 and skips the last column. A side shorter than f still gives one pixel.
    const uint32_t ow = std::max<uint32_t>(1, width / f), oh = std::max<uint32_t>(1, height / f);
    std::vector<uint8_t> out(static_cast<size_t>(ow) * oh, 0);
    for (uint32_t oy = 0; oy < oh; ++oy) {
        for (uint32_t ox = 0; ox < ow; ++ox) {
            uint64_t sum = 0, n = 0;
            for (uint32_t y = oy * f; y < std::min<uint32_t>(oy * f + f, height); ++y)
                for (uint32_t x = ox * f; x < std::min<uint32_t>(ox * f + f, width); ++x) {
                    sum += wire::GetU16(frame + (static_cast<size_t>(y) * width + x) * 2);
                    ++n;
                }
            // The high byte of the mean is kept, so 57344 becomes 224. An empty frame has n = 0
            // and yields a single black pixel.
            out[static_cast<size_t>(oy) * ow + ox] = static_cast<uint8_t>(n ? (sum / n) >> 8 : 0);
        }
    }
    *outWidth = ow;
    *outHeight = oh;
    return out;
}

}  // namespace sim
}  // namespace fpd
