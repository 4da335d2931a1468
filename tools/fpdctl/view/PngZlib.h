// A grey PNG written with zlib alone, for the Windows build, where Debian
// has no libpng for mingw: 8 or 16 bits a pixel, no filter, one IDAT chunk.
#ifndef FPDCTL_VIEW_PNGZLIB_H
#define FPDCTL_VIEW_PNGZLIB_H

#include <cstdint>
#include <string>

namespace fpdctl {

// rows: height rows of width pixels, 1 byte each (8 bits) or a uint16_t in
// host order each (16 bits). False with *error.
bool WritePngZlib(const std::string& path, uint32_t width, uint32_t height, int bits, const void* pixels,
                  std::string* error);

}  // namespace fpdctl

#endif
