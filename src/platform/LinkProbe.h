// Physical link of the interface that holds a local IPv4 address.
#ifndef FPDCONN_PLATFORM_LINKPROBE_H
#define FPDCONN_PLATFORM_LINKPROBE_H

namespace fpd {
namespace platform {

// True only when the interface holding localIp has carrier; every failure
// on the way (no such interface, query refused) reads as link down.
bool ProbePhysicalLink(const char* localIp);

}  // namespace platform
}  // namespace fpd

#endif
