// Socket settings that differ between operating systems. The channels
// create their sockets through Boost.Asio and hand the native handle here.
#ifndef FPDCONN_PLATFORM_SOCKETTUNING_H
#define FPDCONN_PLATFORM_SOCKETTUNING_H

#include <cstdint>

namespace fpd {
namespace platform {

using NativeSocket = std::uintptr_t;
constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};

// A new IPv4 socket, UDP (datagram) or TCP, that a child process never
// inherits: it is made so in the creating call itself (SOCK_CLOEXEC;
// WSA_FLAG_NO_HANDLE_INHERIT, overlapped as Asio needs on Windows), so a
// fork and exec on another thread cannot catch it in between. On failure
// kInvalidSocket, with the system's error number in *error.
NativeSocket CreateSocketV4(bool datagram, int* error);
// Closes a socket of CreateSocketV4 that was not handed on.
void CloseSocket(NativeSocket s);

// Keep-alive probes after idleMs without traffic, then every intervalMs
// (whole seconds on Linux, rounded up), at most 10 unanswered probes.
// Returns false when the system refuses the setting.
bool SetKeepAliveTiming(NativeSocket s, uint32_t idleMs, uint32_t intervalMs);
// The timing in effect, for diagnostics and tests. False when unreadable.
bool GetKeepAliveTiming(NativeSocket s, uint32_t* idleMs, uint32_t* intervalMs, int* probeCount);

// Sets SO_RCVBUF (receive) or SO_SNDBUF, past the system's cap where the
// process is permitted to (a cap is not a failure). Returns the size now in
// effect, in the units of the request, or -1 when the option could not be
// set at all.
int SetSocketBufferSize(NativeSocket s, bool receive, int bytes);
// The size in effect, in the units of a request; -1 when unreadable.
int GetSocketBufferSize(NativeSocket s, bool receive);

}  // namespace platform
}  // namespace fpd

#endif
