// Linux socket settings.
#include "platform/SocketTuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fpd {
namespace platform {

namespace {
// The probe count that the keep-alive record of the original platform fixes.
constexpr int kKeepAliveProbes = 10;
}  // namespace

NativeSocket CreateSocketV4(bool datagram, int* error) {
    const int fd = datagram ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                            : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *error = errno;
        return kInvalidSocket;
    }
    return static_cast<NativeSocket>(fd);
}

void CloseSocket(NativeSocket s) {
    if (s != kInvalidSocket) (void)::close(static_cast<int>(s));
}

bool SetKeepAliveTiming(NativeSocket s, uint32_t idleMs, uint32_t intervalMs) {
    const int fd = static_cast<int>(s);
    int idle = static_cast<int>((static_cast<uint64_t>(idleMs) + 999) / 1000);
    int interval = static_cast<int>((static_cast<uint64_t>(intervalMs) + 999) / 1000);
    int count = kKeepAliveProbes;
    if (idle < 1) idle = 1;
    if (interval < 1) interval = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

bool GetKeepAliveTiming(NativeSocket s, uint32_t* idleMs, uint32_t* intervalMs, int* probeCount) {
    const int fd = static_cast<int>(s);
    int idle = 0, interval = 0, count = 0;
    socklen_t len = sizeof idle;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) != 0) return false;
    len = sizeof interval;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len) != 0) return false;
    len = sizeof count;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len) != 0) return false;
    *idleMs = static_cast<uint32_t>(idle) * 1000u;
    *intervalMs = static_cast<uint32_t>(interval) * 1000u;
    *probeCount = count;
    return true;
}

int GetSocketBufferSize(NativeSocket s, bool receive) {
    int effective = 0;
    socklen_t len = sizeof effective;
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &effective, &len) != 0) {
        return -1;
    }
    // Linux doubles the requested size for its bookkeeping and reports the
    // doubled figure; halve it so that it compares with the request.
    return effective / 2;
}

int SetSocketBufferSize(NativeSocket s, bool receive, int bytes) {
    const int fd = static_cast<int>(s);
    const int plain = receive ? SO_RCVBUF : SO_SNDBUF;
    const int forced = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    // The forcing variant passes the kernel's cap (net.core.rmem_max /
    // wmem_max) but needs CAP_NET_ADMIN; without it the plain option is
    // capped, which is not a failure.
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes) != 0) {
        return -1;
    }
    return GetSocketBufferSize(s, receive);
}

}  // namespace platform
}  // namespace fpd
