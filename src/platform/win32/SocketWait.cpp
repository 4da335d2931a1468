// select()-based socket waits. Winsock's fd_set is a list of handles, not
// a bit map, so any handle value fits.
#include "platform/SocketWait.h"

#include <winsock2.h>

namespace fpd {
namespace platform {

int WaitWritable(NativeSocket s, uint32_t timeoutMs, bool* writable) {
    *writable = false;
    const SOCKET sock = static_cast<SOCKET>(s);
    fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(sock, &writeSet);
    timeval timeout;
    timeout.tv_sec = static_cast<long>(timeoutMs / 1000);
    timeout.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    // The first argument is ignored by Winsock.
    const int rc = ::select(0, nullptr, &writeSet, nullptr, &timeout);
    if (rc > 0) *writable = FD_ISSET(sock, &writeSet) != 0;
    return rc;  // SOCKET_ERROR (-1) when the wait failed, e.g. not a socket
}

}  // namespace platform
}  // namespace fpd
