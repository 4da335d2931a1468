// The simulated detector's test pattern: something a person recognises at a
// glance, and that changes from frame to frame so that a stale or shuffled
// frame shows.
//
//   - a diagonal gradient, dark at the top left, bright at the bottom right;
//   - a thin frame border and a coarse grid (every eighth of the image);
//   - a white disc moving left to right, a black square moving top to
//     bottom, and a grey ring moving along the diagonal;
//   - the frame number in large digits at the bottom left.
//
// Pixels are 16-bit, little-endian, row by row (the demo image format).
#ifndef FPDSIM_TESTPATTERN_H
#define FPDSIM_TESTPATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fpd {
namespace sim {

// Renders frame `frameNo` into `out`, which must hold width * height * 2 bytes.
void RenderTestFrame(uint32_t frameNo, uint16_t width, uint16_t height, uint8_t* out);

// Downscales a 16-bit little-endian frame to 8-bit grey by box averaging,
// so that neither side exceeds maxSide (1 keeps the size when it fits).
// Returns the pixels and sets the output size.
std::vector<uint8_t> DownscaleTo8Bit(const uint8_t* frame, uint16_t width, uint16_t height,
                                     uint32_t maxSide, uint32_t* outWidth, uint32_t* outHeight);

}  // namespace sim
}  // namespace fpd

#endif
