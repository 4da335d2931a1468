// Linux socket settings.
#include "platform/SocketTuning.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace fpd {
namespace platform {

void SetCloseOnExec(NativeSocket s) {
    const int fd = static_cast<int>(s);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool SetKeepAliveTiming(NativeSocket s, uint32_t idleMs, uint32_t intervalMs) {
    const int fd = static_cast<int>(s);
    int idle = static_cast<int>((idleMs + 999) / 1000);
    int interval = static_cast<int>((intervalMs + 999) / 1000);
    int count = 10;  // the fixed probe count of the original platform
    if (idle < 1) idle = 1;
    if (interval < 1) interval = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

int SetSocketBufferSize(NativeSocket s, bool receive, int bytes) {
    const int fd = static_cast<int>(s);
    const int plain = receive ? SO_RCVBUF : SO_SNDBUF;
    const int forced = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    // The forcing variant passes the kernel's cap but needs CAP_NET_ADMIN;
    // without it the plain option is capped, which is not a failure.
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes) != 0) {
        return -1;
    }
    int effective = 0;
    socklen_t len = sizeof effective;
    if (::getsockopt(fd, SOL_SOCKET, plain, &effective, &len) != 0) return -1;
    return effective;  // Linux reports twice the requested size (bookkeeping)
}

}  // namespace platform
}  // namespace fpd
