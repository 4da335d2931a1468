// Receive errors of the two UDP sockets (command and heartbeat).
//
// Both sockets receive into a buffer one byte larger than the largest
// datagram. Neither Linux nor Boost.Asio on Windows reports a datagram that
// did not fit (both hand over the truncated bytes as a success), so a
// receive that fills the spare byte stands for the "message too long" error
// and is handled as that error: logged, dropped, receive armed again.
#ifndef FPDCONN_SUPPORT_UDPRECVERRORS_H
#define FPDCONN_SUPPORT_UDPRECVERRORS_H

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace fpd {
namespace udprecv {

// The error a datagram longer than the buffer is reported with; its value
// is the platform's number for "message too long".
inline boost::system::error_code TruncatedError() {
    return boost::asio::error::make_error_code(boost::asio::error::message_size);
}

// Turns a completion into the error it stands for: a receive that filled
// the spare byte (bytes > maxDatagram) becomes the "message too long" error.
inline boost::system::error_code Effective(const boost::system::error_code& error,
                                           std::size_t bytes, std::size_t maxDatagram) {
    if (!error && bytes > maxDatagram) return TruncatedError();
    return error;
}

// Errors after which the receive is armed again: message too long, an
// interrupted call, and the reset / refused errors with which a system
// reports an ICMP port-unreachable for an earlier send (a detector that is
// not up yet). Anything else, among it the aborted operation of a closing
// socket, ends reception.
inline bool IsRearmError(const boost::system::error_code& error) {
    namespace ae = boost::asio::error;
    return error == ae::message_size || error == ae::interrupted ||
           error == ae::connection_reset || error == ae::connection_refused;
}

}  // namespace udprecv
}  // namespace fpd

#endif
