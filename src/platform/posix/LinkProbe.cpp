// Linux link probe: the interface holding the address (getifaddrs), then
// its carrier through SIOCGIFFLAGS in this process's network namespace.
#include "platform/LinkProbe.h"

#include "platform/posix/InterfaceWalk.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace fpd {
namespace platform {

namespace {

// What the calling thread's probes keep between calls. Each connection
// probes from its own supervision thread, every 500 ms:
//  - the socket for the interface queries, made at the first probe (in the
//    thread's network namespace then) and closed when the thread ends, since
//    making and closing one costs more than the queries themselves;
//  - the interface whose carrier the last probe of ipv4 found, asked first
//    next time: two ioctls instead of getifaddrs' netlink dumps. Any doubt
//    (no carrier, the address gone or not its own) takes the walk.
class ProbeState {
public:
    ProbeState() = default;
    ~ProbeState() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ProbeState(const ProbeState&) = delete;
    ProbeState& operator=(const ProbeState&) = delete;

    // -1 when no socket can be made (retried at the next probe).
    int Socket() {
        if (m_fd < 0) m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return m_fd;
    }

    uint32_t lastIpv4 = 0;
    char lastName[IFNAMSIZ] = {};

private:
    int m_fd = -1;
};
thread_local ProbeState t_probe;

// IFF_UP and IFF_RUNNING (the driver reports carrier) on the named interface;
// with ipv4 (host byte order), only while that is still its address.
bool InterfaceHasCarrier(int fd, const char* name, const uint32_t* ipv4 = nullptr) {
    if (fd < 0) return false;
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, name, ::strnlen(name, IFNAMSIZ - 1));
    bool holds = true;
    if (ipv4 != nullptr) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr);
        holds = ::ioctl(fd, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET &&
                ntohl(sin->sin_addr.s_addr) == *ipv4;
    }
    return holds && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0 &&
           (req.ifr_flags & IFF_RUNNING) != 0;
}
}  // namespace

bool ProbePhysicalLink(const char* localIp) {
    if (localIp == nullptr) return false;
    struct in_addr wanted;
    if (::inet_pton(AF_INET, localIp, &wanted) != 1) return false;
    const uint32_t ipv4 = ntohl(wanted.s_addr);
    ProbeState& state = t_probe;
    const int fd = state.Socket();
    if (fd < 0) return false;
    if (state.lastName[0] != '\0' && state.lastIpv4 == ipv4 && InterfaceHasCarrier(fd, state.lastName, &ipv4)) {
        return true;
    }
    state.lastName[0] = '\0';
    return posix::VisitInterfacesHolding(ipv4, [&state, fd, ipv4](const char* name) {
        if (!InterfaceHasCarrier(fd, name)) return false;
        state.lastIpv4 = ipv4;
        const size_t length = ::strnlen(name, IFNAMSIZ - 1);
        std::memcpy(state.lastName, name, length);
        state.lastName[length] = '\0';
        return true;
    });
}

}  // namespace platform
}  // namespace fpd
