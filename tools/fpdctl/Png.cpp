/*
 * Checks that the buffer covers the picture, then hands it to libpng's simplified write API, which
 * creates and encodes the file in one call.
 */
#include "Png.h"

#include <png.h>

#include <cstring>

namespace fpdctl {

bool WritePngGray8(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                   std::string* error) {
    // Widened to size_t before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and let an
    // empty buffer pass.
    if (width == 0 || height == 0 || pixels.size() < static_cast<size_t>(width) * height) {
        *error = "no picture to write";
        return false;
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_GRAY;
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) {
        *error = std::string("cannot write ") + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    png_image_free(&image);
    return true;
}

}  // namespace fpdctl
