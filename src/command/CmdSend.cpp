// Command socket and sending.
#include "connection/ConnUdpTcp.h"

int32_t CConnUdpTcp::SetupCmdConnection(const char*, uint16_t) { return FPD_ERR_GENERAL; }
int32_t CConnUdpTcp::UdpSendTo(const char*, uint16_t, const unsigned char*, size_t) { return 0; }
int32_t CConnUdpTcp::SendCmd(const unsigned char*, int32_t, bool) { return 0; }
int32_t CConnUdpTcp::BroadcastCmd(const unsigned char*, int32_t) { return 0; }
int32_t CConnUdpTcp::SendHandshake() { return 1; }
void CConnUdpTcp::RunCmdIoService() {}
