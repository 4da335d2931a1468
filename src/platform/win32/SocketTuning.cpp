// Winsock socket settings.
#include "platform/SocketTuning.h"

#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>

namespace fpd {
namespace platform {

NativeSocket CreateSocketV4(bool datagram, int* error) {
    // A socket handle is inheritable by default; a child process must not
    // keep the detector's channels open. Overlapped: Asio runs it on its
    // completion port.
    const SOCKET s = datagram ? ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)
                              : ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        *error = ::WSAGetLastError();
        return kInvalidSocket;
    }
    return static_cast<NativeSocket>(s);
}

void CloseSocket(NativeSocket s) {
    if (s != kInvalidSocket) (void)::closesocket(static_cast<SOCKET>(s));
}

bool SetKeepAliveTiming(NativeSocket s, uint32_t idleMs, uint32_t intervalMs) {
    // The record {on/off, idle time, interval} of SIO_KEEPALIVE_VALS; the
    // system sends its own fixed number of probes.
    struct tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = idleMs;
    values.keepaliveinterval = intervalMs;
    struct tcp_keepalive answer = {0, 0, 0};
    DWORD returned = 0;
    return ::WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &values, sizeof values, &answer,
                      sizeof answer, &returned, nullptr, nullptr) == 0;
}

int SetSocketBufferSize(NativeSocket s, bool receive, int bytes) {
    const SOCKET sock = static_cast<SOCKET>(s);
    const int option = receive ? SO_RCVBUF : SO_SNDBUF;
    if (::setsockopt(sock, SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
        return -1;
    }
    int effective = 0;
    int len = sizeof effective;
    if (::getsockopt(sock, SOL_SOCKET, option, reinterpret_cast<char*>(&effective), &len) != 0) return -1;
    return effective;
}

ReceiveBufferResult SetReceiveBufferSize(NativeSocket s, int bytes) {
    // Windows keeps the fixed size as asked.
    ReceiveBufferResult r;
    r.mode = ReceiveBufferMode::Plain;
    r.effective = SetSocketBufferSize(s, true, bytes);
    return r;
}

}  // namespace platform
}  // namespace fpd
