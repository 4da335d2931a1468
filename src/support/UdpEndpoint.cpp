#include "support/UdpEndpoint.h"

#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>

namespace fpd {

bool MakeUdpEndpoint(const char* ip, uint16_t port, boost::asio::ip::udp::endpoint* out) {
    if (ip == nullptr) return false;
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(ip, ec);
    if (ec) return false;
    *out = boost::asio::ip::udp::endpoint(address, port);
    return true;
}

void RenderUdpSender(const boost::asio::ip::udp::endpoint& sender, char out[16]) {
    if (sender.address().is_v4()) {
        const boost::asio::ip::address_v4::bytes_type bytes = sender.address().to_v4().to_bytes();
        wire::FormatIpv4(bytes.data(), out);
    } else {
        out[0] = '\0';
    }
}

}  // namespace fpd
