// Image reception and dispatch.
#include "connection/ConnUdpTcp.h"

void CConnUdpTcp::tcp_recv_handler(const boost::system::error_code&, std::size_t,
                                   const boost::shared_ptr<TcpSocket>&) {}
void CConnUdpTcp::ImageDispatch() { fpd::platform::SleepMs(2); }
