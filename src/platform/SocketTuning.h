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

// How SetReceiveBufferSize left a socket's receive buffer.
enum class ReceiveBufferMode {
    Forced,     // the requested size, past the system's cap
    Plain,      // SO_RCVBUF: the requested size or the system's cap
    Autotuned,  // not set: the system's receive autotuning sizes it
};
struct ReceiveBufferResult {
    ReceiveBufferMode mode = ReceiveBufferMode::Plain;
    int effective = -1;   // size in effect, in the units of a request; -1: could not be set
    int plainCap = 0;     // what the plain option is capped at, in those units; 0 unknown
    int autotuneMax = 0;  // in those units as well; 0 unknown or none
};
// Sets a stream socket's receive buffer to bytes. Where the size cannot be
// forced past the system's cap, and the capped size would stay below what
// receive autotuning reaches (a fixed size switches autotuning off), the
// buffer is left to autotuning. Systems without autotuning control, and
// Windows, always set the plain option.
ReceiveBufferResult SetReceiveBufferSize(NativeSocket s, int bytes);

}  // namespace platform
}  // namespace fpd

#endif
