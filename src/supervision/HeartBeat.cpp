// Heartbeat channel and the release notice.
#include "connection/ConnUdpTcp.h"

int32_t CConnUdpTcp::SetupHeartBeatConnection(const char*, uint16_t) { return FPD_ERR_GENERAL; }
int32_t CConnUdpTcp::SendHeartBeat(const char*, uint16_t, const unsigned char*) { return 0; }
void CConnUdpTcp::RunHeartBeatIoService() {}
void CConnUdpTcp::ArmHeartBeatReceive() {}
void CConnUdpTcp::HeartBeat_recv_handler(const boost::system::error_code&, std::size_t) {}
int32_t CConnUdpTcp::SendReleaseNotice() { return 0; }
