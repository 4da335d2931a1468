// Supervision job body.
#include "connection/ConnUdpTcp.h"

void CConnUdpTcp::SupervisionPass() { fpd::platform::SleepMs(100); }
bool CConnUdpTcp::SleepUnlessClosing(uint32_t ms) {
    fpd::platform::SleepMs(ms);
    return true;
}
