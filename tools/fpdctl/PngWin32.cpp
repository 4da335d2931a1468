// The demo's picture on Windows, where Debian has no libpng for mingw.
#include "Png.h"

#include "view/PngZlib.h"

namespace fpdctl {

bool WritePngGray8(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                   std::string* error) {
    if (width == 0 || height == 0 || pixels.size() < static_cast<size_t>(width) * height) {
        *error = "no picture to write";
        return false;
    }
    return WritePngZlib(path, width, height, 8, pixels.data(), error);
}

}  // namespace fpdctl
