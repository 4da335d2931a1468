// Linux link probe: the interface holding the address (getifaddrs), then
// its carrier through SIOCGIFFLAGS in this process's network namespace.
#include "platform/LinkProbe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace fpd {
namespace platform {

namespace {
std::mutex g_hookMutex;
std::function<bool(const char*)>& Hook() {
    static auto* hook = new std::function<bool(const char*)>;  // outlives every thread
    return *hook;
}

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

void SetLinkProbeHookForTest(std::function<bool(const char*)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    Hook() = std::move(hook);
}

bool ProbePhysicalLink(const char* localIp) {
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (Hook()) return Hook()(localIp);
    }
    if (localIp == nullptr) return false;
    struct in_addr wanted;
    if (::inet_pton(AF_INET, localIp, &wanted) != 1) return false;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool up = false;
    bool found = false;
    for (struct ifaddrs* it = list; it != nullptr && !up; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
        if (sin->sin_addr.s_addr != wanted.s_addr) continue;
        found = true;
        up = InterfaceHasCarrier(it->ifa_name);
    }
    // Any 127.0.0.0/8 address is held by the loopback interface, even where
    // only 127.0.0.1 is listed on it.
    if (!found && (ntohl(wanted.s_addr) >> 24) == 127) {
        for (struct ifaddrs* it = list; it != nullptr && !up; it = it->ifa_next) {
            if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET &&
                (it->ifa_flags & IFF_LOOPBACK) != 0) {
                up = InterfaceHasCarrier(it->ifa_name);
            }
        }
    }
    ::freeifaddrs(list);
    return up;
}

}  // namespace platform
}  // namespace fpd
