// Writes a picture for a person to look at.
#ifndef FPDCTL_PNG_H
#define FPDCTL_PNG_H

#include <cstdint>
#include <string>
#include <vector>

namespace fpdctl {

// An 8-bit grey image, row by row, to a PNG file. False with a message.
bool WritePngGray8(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                   std::string* error);

}  // namespace fpdctl

#endif
