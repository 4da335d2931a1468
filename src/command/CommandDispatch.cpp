// Command dispatch job body.
#include "connection/ConnUdpTcp.h"

void CConnUdpTcp::CommandDispatch() { fpd::platform::SleepMs(2); }
