/*
 * Creates the IPv4 descriptor through the platform layer and then hands it to an Asio socket; both
 * overloads go through one template, differing in protocol and datagram flag, which must agree.
 */
#include "support/NoInheritSocket.h"

#include "platform/SocketTuning.h"

#include <boost/asio/error.hpp>

namespace fpd {

namespace {

template <class Socket>
void Open(Socket& socket, const typename Socket::protocol_type& protocol, bool datagram,
          boost::system::error_code& ec) {
    int error = 0;
    const platform::NativeSocket handle = platform::CreateSocketV4(datagram, &error);
    if (handle == platform::kInvalidSocket) {
        ec.assign(error, boost::asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, static_cast<typename Socket::native_handle_type>(handle), ec);
    // A failed assign leaves the descriptor with this function; after success the Asio socket owns
    // and closes it.
    if (ec) platform::CloseSocket(handle);
}

}  // namespace

void OpenNoInherit(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
    Open(socket, boost::asio::ip::udp::v4(), true, ec);
}

void OpenNoInherit(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    Open(socket, boost::asio::ip::tcp::v4(), false, ec);
}

}  // namespace fpd
