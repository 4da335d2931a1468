// Image connection and reconnect.
#include "connection/ConnUdpTcp.h"

bool CConnUdpTcp::TcpConnect(const char*) { return false; }
void CConnUdpTcp::tcp_connect_handler(const boost::system::error_code&, const boost::shared_ptr<TcpSocket>&) {}
bool CConnUdpTcp::TcpReconnect() { return false; }
void CConnUdpTcp::RunImageIoService() {}
void CConnUdpTcp::ArmImageReceive(const boost::shared_ptr<TcpSocket>&) {}
