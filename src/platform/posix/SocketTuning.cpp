// Linux socket settings.
#include "platform/SocketTuning.h"

#include "platform/posix/ReceiveBufferChoice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace fpd {
namespace platform {

namespace {
// The probe count that the keep-alive record of the original platform fixes.
constexpr int kKeepAliveProbes = 10;

// Reads up to n whitespace-separated integers of a /proc/sys file; returns
// how many were read.
int ReadSysctl(const char* path, long* values, int n) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    int got = 0;
    while (got < n && std::fscanf(f, "%ld", &values[got]) == 1) ++got;
    std::fclose(f);
    return got;
}

int ClampToInt(long v) { return v <= 0 ? 0 : static_cast<int>(std::min<long>(v, INT32_MAX)); }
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

ReceiveBufferResult SetReceiveBufferSize(NativeSocket s, int bytes) {
    const int fd = static_cast<int>(s);
    ReceiveBufferResult r;
    long rmemMax = 0;
    long tcpRmem[3] = {0, 0, 0};
    if (ReadSysctl("/proc/sys/net/core/rmem_max", &rmemMax, 1) == 1) r.plainCap = ClampToInt(rmemMax);
    if (ReadSysctl("/proc/sys/net/ipv4/tcp_rmem", tcpRmem, 3) == 3) r.autotuneMax = ClampToInt(tcpRmem[2] / 2);
    const bool forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
    r.mode = posix::ChooseReceiveBuffer(forced, bytes, ClampToInt(rmemMax), ClampToInt(tcpRmem[2]));
    if (r.mode == ReceiveBufferMode::Plain &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        return r;  // effective -1: not set at all
    }
    r.effective = GetSocketBufferSize(s, true);
    return r;
}

namespace posix {

ReceiveBufferMode ChooseReceiveBuffer(bool forceAccepted, int requested, int rmemMax, int tcpRmemMax) {
    if (forceAccepted) return ReceiveBufferMode::Forced;
    if (rmemMax <= 0 || tcpRmemMax <= 0) return ReceiveBufferMode::Plain;
    // What the plain option gives, in the kernel's accounting.
    const int64_t plain = 2 * static_cast<int64_t>(std::min(std::max(requested, 0), rmemMax));
    return plain < tcpRmemMax ? ReceiveBufferMode::Autotuned : ReceiveBufferMode::Plain;
}

}  // namespace posix

}  // namespace platform
}  // namespace fpd
