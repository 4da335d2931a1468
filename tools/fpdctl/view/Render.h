// What the canvas needs from a frame (Protocol.h, the binary frame): the
// window, the histogram and either an 8-bit view downscaled by box means or
// a 16-bit tile of the region shown. Pure functions, any thread.
#ifndef FPDCTL_VIEW_RENDER_H
#define FPDCTL_VIEW_RENDER_H

#include "FrameHandover.h"

#include <array>
#include <cstdint>
#include <vector>

namespace fpdctl {
namespace view {

struct ViewParams {
    uint32_t width = 640, height = 480;  // canvas
    double zoom = 0;                     // 0: fit; else display pixels per frame pixel
    uint32_t x = 0, y = 0;               // frame point at the centre
    bool autoWindow = true;
    uint16_t low = 0, high = 65535;
};

struct FrameStats {
    uint16_t min = 0, max = 0;
    uint16_t autoLow = 0, autoHigh = 0;  // percentiles 0.5 and 99.5
    std::array<uint32_t, 256> histogram{};  // over min..max
};

// Histogram and percentiles, from every pixel of frames up to 1 Mpixel and
// from an even grid of about 1 Mpixel above that.
FrameStats ComputeStats(const Frame& frame);

// 8-bit value of a box mean under a window (Protocol.h).
inline uint8_t Windowed(uint32_t mean, uint16_t low, uint16_t high) {
    if (high <= low) return mean >= high ? 255 : 0;
    if (mean <= low) return 0;
    if (mean >= high) return 255;
    return static_cast<uint8_t>((static_cast<uint64_t>(mean - low) * 255 * 2 + (high - low)) / (2u * (high - low)));
}

// The binary frame message for this canvas (Protocol.h).
std::vector<uint8_t> RenderFrameMessage(const Frame& frame, const ViewParams& view, const FrameStats& stats,
                                        uint32_t sequence);

// Frame pixels per image pixel at a zoom below 1 (fit included), and the
// region shown, as the renderer chooses them.
uint32_t ShrinkFactor(const Frame& frame, const ViewParams& view);

}  // namespace view
}  // namespace fpdctl

#endif
