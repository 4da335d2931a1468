// Socket settings that differ between operating systems. The channels
// create their sockets through Boost.Asio and hand the native handle here.
#ifndef FPDCONN_PLATFORM_SOCKETTUNING_H
#define FPDCONN_PLATFORM_SOCKETTUNING_H

#include <cstdint>

namespace fpd {
namespace platform {

using NativeSocket = std::uintptr_t;

// Marks the socket close-on-exec, so a child process never inherits it.
void SetCloseOnExec(NativeSocket s);

// Keep-alive probes after idleMs without traffic, then every intervalMs.
// Returns false when the system refuses the setting.
bool SetKeepAliveTiming(NativeSocket s, uint32_t idleMs, uint32_t intervalMs);

// Sets SO_RCVBUF (receive) or SO_SNDBUF, past the system's cap where the
// process is permitted to. Returns the size now in effect, or -1 when the
// option could not be set at all.
int SetSocketBufferSize(NativeSocket s, bool receive, int bytes);

}  // namespace platform
}  // namespace fpd

#endif
