/*
 * Builds a complete grey PNG in memory and writes it to disk in one go. The rows are laid out as
 * PNG scanlines, compressed as a single zlib stream, and wrapped with the header and end mark by
 * Chunk, which uses PutU32 for its numbers. The file is opened only after compression has
 * succeeded, so a failure there leaves an existing file untouched.
 */
#include "PngZlib.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace fpdctl {

namespace {

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    // Most significant byte first, as PNG requires: 640 becomes 00 00 02 80.
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// length, type, data, CRC of type and data.
void Chunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data) {
    PutU32(out, static_cast<uint32_t>(data.size()));
    // Marks where the type begins, so that the CRC leaves out the length field before it, which
    // itself counts only the data.
    const size_t from = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    PutU32(out, static_cast<uint32_t>(crc32(0, out->data() + from, static_cast<uInt>(out->size() - from))));
}

}  // namespace

bool WritePngZlib(const std::string& path, uint32_t width, uint32_t height, int bits, const void* pixels,
                  std::string* error) {
    // Any depth other than 16 is read as one byte a pixel, so callers must pass 8 or 16.
    const size_t bytes = bits == 16 ? 2 : 1;
    // Filter byte 0 before each row; 16-bit samples big-endian.
    std::vector<uint8_t> raw;
    // One extra byte a row for the filter type: 4 x 2 pixels of 16 bits need (8 + 1) * 2 = 18
    // bytes.
    raw.reserve((static_cast<size_t>(width) * bytes + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        if (bits == 16) {
            const uint16_t* row = static_cast<const uint16_t*>(pixels) + static_cast<size_t>(y) * width;
            for (uint32_t x = 0; x < width; ++x) {
                // Shifting gives the high byte first whatever the host's byte order: 0x1234 is
                // stored as 12 34.
                raw.push_back(static_cast<uint8_t>(row[x] >> 8));
                raw.push_back(static_cast<uint8_t>(row[x]));
            }
        } else {
            const uint8_t* row = static_cast<const uint8_t*>(pixels) + static_cast<size_t>(y) * width;
            raw.insert(raw.end(), row, row + width);
        }
    }
    // The worst-case size for the buffer; compress2 replaces it with the size really used, to
    // which the buffer is then cut.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
        *error = "cannot compress the picture";
        return false;
    }
    packed.resize(packedSize);
    std::vector<uint8_t> header;
    PutU32(&header, width);
    PutU32(&header, height);
    header.push_back(static_cast<uint8_t>(bits));
    header.push_back(0);  // grey
    header.push_back(0);  // deflate
    header.push_back(0);  // adaptive filtering
    header.push_back(0);  // no interlace
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Chunk(&file, "IHDR", header);
    Chunk(&file, "IDAT", packed);
    Chunk(&file, "IEND", {});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Tests the handle first, so nothing is written when the open failed; a short write counts as
    // failure too.
    const bool ok = f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (f != nullptr && std::fclose(f) != 0) return false;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

}  // namespace fpdctl
