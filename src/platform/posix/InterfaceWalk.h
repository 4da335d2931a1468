// Linux: the interfaces that hold an IPv4 address, from getifaddrs.
#ifndef FPDCONN_PLATFORM_POSIX_INTERFACEWALK_H
#define FPDCONN_PLATFORM_POSIX_INTERFACEWALK_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace fpd {
namespace platform {
namespace posix {

// Calls visit(name) for each interface that lists ipv4 (host byte order)
// until it returns true; when none lists it and it lies in 127.0.0.0/8, for
// each loopback interface instead, since the loopback interface holds every
// such address even where only 127.0.0.1 is listed on it. Returns whether a
// visit returned true; false also when the interfaces cannot be read.
template <class Visit>
bool VisitInterfacesHolding(uint32_t ipv4, Visit&& visit) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool done = false;
    bool found = false;
    for (const struct ifaddrs* it = list; it != nullptr && !done; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
        if (ntohl(sin->sin_addr.s_addr) != ipv4) continue;
        found = true;
        done = visit(it->ifa_name);
    }
    if (!found && (ipv4 >> 24) == 127) {
        for (const struct ifaddrs* it = list; it != nullptr && !done; it = it->ifa_next) {
            if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET && (it->ifa_flags & IFF_LOOPBACK) != 0) {
                done = visit(it->ifa_name);
            }
        }
    }
    ::freeifaddrs(list);
    return done;
}

}  // namespace posix
}  // namespace platform
}  // namespace fpd

#endif
