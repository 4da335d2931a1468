// Opening the channels' sockets: on a descriptor that the platform creates
// non-inheritable, handed to Asio, in place of Asio's own open (which makes
// an inheritable one and leaves a window before it could be marked).
#ifndef FPDCONN_SUPPORT_NOINHERITSOCKET_H
#define FPDCONN_SUPPORT_NOINHERITSOCKET_H

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace fpd {

// As socket.open(v4(), ec): an IPv4 socket, or the system's error in ec.
void OpenNoInherit(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);
void OpenNoInherit(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

}  // namespace fpd

#endif
