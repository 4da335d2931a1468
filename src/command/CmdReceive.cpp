// Command reception and matching.
#include "connection/ConnUdpTcp.h"

void CConnUdpTcp::ArmCmdReceive() {}
void CConnUdpTcp::udp_recv_handler(const boost::system::error_code&, std::size_t) {}
void CConnUdpTcp::HandleCmdPacket(const unsigned char*, uint32_t, const char*, uint16_t) {}
void CConnUdpTcp::PushCmdPayload(const unsigned char*, uint32_t, const char*, uint16_t) {}
void CConnUdpTcp::SendResponse() {}
