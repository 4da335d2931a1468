// Linux: the choice between a fixed receive buffer and the kernel's receive
// autotuning, apart from the socket calls so that tests can walk its cases.
#ifndef FPDCONN_PLATFORM_POSIX_RECEIVEBUFFERCHOICE_H
#define FPDCONN_PLATFORM_POSIX_RECEIVEBUFFERCHOICE_H

#include "platform/SocketTuning.h"

namespace fpd {
namespace platform {
namespace posix {

// forceAccepted: SO_RCVBUFFORCE took the request (it needs CAP_NET_ADMIN).
// requested: the size asked, in bytes of a request.
// rmemMax: net.core.rmem_max, the plain option's cap, in bytes of a request.
// tcpRmemMax: the third field of net.ipv4.tcp_rmem, autotuning's ceiling, in
// the kernel's own accounting, which is twice a request's bytes (the kernel
// doubles a request for its bookkeeping).
// A value <= 0 is unknown; with either unknown the plain option is kept.
ReceiveBufferMode ChooseReceiveBuffer(bool forceAccepted, int requested, int rmemMax, int tcpRmemMax);

}  // namespace posix
}  // namespace platform
}  // namespace fpd

#endif
