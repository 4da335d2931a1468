// Image channel sending.
#include "connection/ConnUdpTcp.h"

int32_t CConnUdpTcp::TcpWrite(const unsigned char*, uint32_t) { return -4; }
int32_t CConnUdpTcp::SendImageSyncMsg(const unsigned char*, int32_t) { return -4; }
