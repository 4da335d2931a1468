// The simulator's test frame as raw 16-bit little-endian pixels on standard
// output, for the view's tests to compare the page's canvas with:
//   view_expected_frame FRAME_NO WIDTH HEIGHT
#include "TestPattern.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: view_expected_frame FRAME_NO WIDTH HEIGHT\n");
        return 2;
    }
    const auto frameNo = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto width = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const auto height = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
    fpd::sim::RenderTestFrame(frameNo, width, height, frame.data());
    return std::fwrite(frame.data(), 1, frame.size(), stdout) == frame.size() ? 0 : 1;
}
