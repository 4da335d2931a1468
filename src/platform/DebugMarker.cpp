// The debug marker's path: the platform's constant, which tests may point
// elsewhere.
#include "platform/Platform.h"

#include <mutex>
#include <string>

namespace fpd {
namespace platform {

namespace {
std::mutex g_markerMutex;
std::string& MarkerOverride() {
    static std::string* path = new std::string;  // outlives every thread
    return *path;
}
}  // namespace

std::string DebugMarkerPath() {
    std::lock_guard<std::mutex> lock(g_markerMutex);
    const std::string& o = MarkerOverride();
    return o.empty() ? std::string(DefaultDebugMarkerPath()) : o;
}

void SetDebugMarkerPathForTest(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_markerMutex);
    MarkerOverride() = path;
}

}  // namespace platform
}  // namespace fpd
