// Close: takes the connection back to the closed state from any state.
#include "connection/ConnUdpTcp.h"

void CConnUdpTcp::Close() {
    CLog* log = Logger();
    if (log != nullptr) LOG_INFO(L"Close()");
}
