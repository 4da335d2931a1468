// poll()-based socket waits.
#include "platform/SocketWait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace fpd {
namespace platform {

// Returns poll's result: 1 when the socket has an event, 0 on timeout, -1 with errno set on
// failure.
int WaitWritable(NativeSocket s, uint32_t timeoutMs, bool* writable) {
    *writable = false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd entry{};
        entry.fd = static_cast<int>(s);
        entry.events = POLLOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative timeout would make poll wait forever, so a passed deadline becomes 0.
        const int rc = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc < 0 && errno == EINTR) continue;  // a signal is not a failure; wait the rest
        // An error or hang-up alone also gives 1, with *writable left false.
        if (rc > 0) *writable = (entry.revents & POLLOUT) != 0;
        return rc;
    }
}

}  // namespace platform
}  // namespace fpd
