// Linux: the interface from getifaddrs, the send with an IP_PKTINFO record
// (interface index and source address, ipi_spec_dst) through sendmsg.
#include "platform/AdapterSend.h"

#include "platform/SocketWait.h"
#include "platform/posix/InterfaceWalk.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fpd {
namespace platform {

namespace {
// The budget for one SendToThrough call as a whole, shared by its retries.
constexpr uint32_t kSendRoomWaitMs = 1000;
}  // namespace

// Takes the first interface whose name still resolves to an index. if_nametoindex gives 0 for a
// name that has gone since the walk read it, so the walk goes on; 0 is also the result when
// nothing matches.
uint32_t InterfaceIndexOf(uint32_t ipv4) {
    uint32_t index = 0;
    posix::VisitInterfacesHolding(ipv4, [&](const char* name) {
        index = ::if_nametoindex(name);
        return index != 0;
    });
    return index;
}

// Addresses and port come in host byte order. Returns the bytes sent, or -1 with an errno value in
// *error, which is left untouched on success.
long SendToThrough(NativeSocket s, const unsigned char* data, size_t size, uint32_t destIp, uint16_t destPort,
                   uint32_t sourceIp, uint32_t ifIndex, int* error) {
    const int fd = static_cast<int>(s);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(destPort);
    to.sin_addr.s_addr = htonl(destIp);
    struct iovec part;
    part.iov_base = const_cast<unsigned char*>(data);
    part.iov_len = size;
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
    std::memset(control, 0, sizeof control);
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* record = CMSG_FIRSTHDR(&msg);
    record->cmsg_level = IPPROTO_IP;
    record->cmsg_type = IP_PKTINFO;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer size above.
    record->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info;
    std::memset(&info, 0, sizeof info);
    info.ipi_ifindex = static_cast<int>(ifIndex);
    info.ipi_spec_dst.s_addr = htonl(sourceIp);
    std::memcpy(CMSG_DATA(record), &info, sizeof info);

    // Asio keeps the descriptor non-blocking: a full send buffer is waited
    // out here, as Asio's own blocking send does.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSendRoomWaitMs);
    for (;;) {
        // MSG_NOSIGNAL turns a broken pipe into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<long>(sent);
        if (errno == EINTR) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && left > 0) {
            bool writable = false;
            // A timed-out wait returns 0 and also loops: one last send is tried, and if it still
            // finds no room, no time is left and its errno is reported. When the wait itself
            // fails, *error gets the errno of poll.
            if (WaitWritable(s, static_cast<uint32_t>(left), &writable) >= 0) continue;
        }
        *error = errno;
        return -1;
    }
}

}  // namespace platform
}  // namespace fpd
