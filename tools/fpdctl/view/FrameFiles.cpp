/*
 * Writes a frame's 16-bit grey pixels to a PNG or TIFF file, returning false with a reason in
 * *error on failure. The Windows build passes PNG to the zlib writer and refuses TIFF; other
 * builds use libpng's simplified API and libtiff scanlines. Both writers read exactly width *
 * height values, so f.pixels must hold at least that many.
 */
#include "FrameFiles.h"

#ifdef _WIN32
#include "PngZlib.h"
#else
#include <png.h>
#include <tiffio.h>
#endif

#include <cstring>
#include <vector>

namespace fpdctl {
namespace view {

#ifdef _WIN32
// Debian has neither libpng nor libtiff for mingw: PNG by zlib, no TIFF.
bool WritePng16(const std::string& path, const Frame& f, std::string* error) {
    return WritePngZlib(path, f.width, f.height, 16, f.pixels.data(), error);
}

bool WriteTiff16(const std::string&, const Frame&, std::string* error) {
    *error = "this build writes no TIFF (record as PNG)";
    return false;
}
#else
bool WritePng16(const std::string& path, const Frame& f, std::string* error) {
    png_image image;
    // libpng wants the structure zeroed, apart from the fields set below, before its first use.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = f.width;
    image.height = f.height;
    // Linear 16-bit grey: libpng writes the values as they are, big-endian in the file.
    image.format = PNG_FORMAT_LINEAR_Y;
    // The zeros mean no reduction to 8 bits and rows packed without padding, as Frame keeps them.
    if (!png_image_write_to_file(&image, path.c_str(), 0, f.pixels.data(), 0, nullptr)) {
        *error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    png_image_free(&image);
    return true;
}

bool WriteTiff16(const std::string& path, const Frame& f, std::string* error) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Must follow the size and sample tags, because libtiff derives the default strip height from
    // the bytes in a scanline.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    std::vector<uint16_t> row(f.width);
    bool ok = true;
    for (uint32_t y = 0; y < f.height && ok; ++y) {
        // libtiff takes a non-const buffer and may swap bytes in it, so it gets a copy and the
        // shared frame stays untouched.
        std::memcpy(row.data(), f.pixels.data() + static_cast<size_t>(y) * f.width, f.width * 2);
        ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    TIFFClose(t);
    if (!ok) *error = "cannot write " + path;
    return ok;
}
#endif

}  // namespace view
}  // namespace fpdctl
