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

// IFF_UP and IFF_RUNNING (the driver reports carrier) on the named interface;
// with ipv4 (host byte order), only while that is still its address.
bool InterfaceHasCarrier(const char* name, const uint32_t* ipv4 = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
    const bool ok = holds && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0 &&
                    (req.ifr_flags & IFF_RUNNING) != 0;
    ::close(fd);
    return ok;
}

// The interface whose carrier the calling thread's last probe of ipv4 found.
// Each connection probes from its own supervision thread, so the next probe
// asks that interface first: two ioctls instead of getifaddrs' netlink dumps.
// Any doubt (no carrier, the address gone or not its own) takes the walk.
struct LastCarrier {
    uint32_t ipv4;
    char name[IFNAMSIZ];
};
thread_local LastCarrier t_lastCarrier{0, {0}};
}  // namespace

bool ProbePhysicalLink(const char* localIp) {
    if (localIp == nullptr) return false;
    struct in_addr wanted;
    if (::inet_pton(AF_INET, localIp, &wanted) != 1) return false;
    const uint32_t ipv4 = ntohl(wanted.s_addr);
    LastCarrier& last = t_lastCarrier;
    if (last.name[0] != '\0' && last.ipv4 == ipv4 && InterfaceHasCarrier(last.name, &ipv4)) return true;
    last.name[0] = '\0';
    return posix::VisitInterfacesHolding(ipv4, [&last, ipv4](const char* name) {
        if (!InterfaceHasCarrier(name)) return false;
        last.ipv4 = ipv4;
        const size_t length = ::strnlen(name, IFNAMSIZ - 1);
        std::memcpy(last.name, name, length);
        last.name[length] = '\0';
        return true;
    });
}

}  // namespace platform
}  // namespace fpd
