// Bounded waits on a socket's readiness. poll() based, so descriptors of
// any number work (select's fd_set ends at 1024).
#ifndef FPDCONN_PLATFORM_SOCKETWAIT_H
#define FPDCONN_PLATFORM_SOCKETWAIT_H

#include "platform/SocketTuning.h"

#include <cstdint>

namespace fpd {
namespace platform {

// Waits up to timeoutMs for s to accept data. Returns the wait's own count:
// negative when the wait failed, 0 on time-out, positive when the socket
// reported an event; *writable then says whether that event is writability
// (an error or an invalid descriptor is reported without it).
int WaitWritable(NativeSocket s, uint32_t timeoutMs, bool* writable);

}  // namespace platform
}  // namespace fpd

#endif
