// A frame to a file, 16 bits a pixel: PNG (libpng) or TIFF (libtiff).
#ifndef FPDCTL_VIEW_FRAMEFILES_H
#define FPDCTL_VIEW_FRAMEFILES_H

#include "FrameHandover.h"

#include <string>

namespace fpdctl {
namespace view {

bool WritePng16(const std::string& path, const Frame& frame, std::string* error);
bool WriteTiff16(const std::string& path, const Frame& frame, std::string* error);

}  // namespace view
}  // namespace fpdctl

#endif
