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

// IFF_UP and IFF_RUNNING (the driver reports carrier) on the named interface.
bool InterfaceHasCarrier(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0 &&
                    (req.ifr_flags & IFF_RUNNING) != 0;
    ::close(fd);
    return ok;
}
}  // namespace

bool ProbePhysicalLink(const char* localIp) {
    if (localIp == nullptr) return false;
    struct in_addr wanted;
    if (::inet_pton(AF_INET, localIp, &wanted) != 1) return false;
    return posix::VisitInterfacesHolding(ntohl(wanted.s_addr), [](const char* name) { return InterfaceHasCarrier(name); });
}

}  // namespace platform
}  // namespace fpd
