// The one policy of the connection's I/O threads towards exceptions, and
// how a channel ends its I/O thread and releases its socket.
#ifndef FPDCONN_SUPPORT_IOTHREAD_H
#define FPDCONN_SUPPORT_IOTHREAD_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <functional>
#include <memory>

namespace fpd {

// Runs io until it is stopped or runs out of work. A handler that throws (a
// sink's exception, a failed allocation while formatting a line) does not
// end the thread: the exception is recorded under the thread's name and the
// service runs again, for as long as keepRunning() holds (the connection is
// still open). An interruption ends the thread quietly.
void RunIoService(boost::asio::io_context& io, const wchar_t* name, const std::function<bool()>& keepRunning);

// Describes the exception being handled, for a log line.
const char* CurrentExceptionText();

// Interrupts and joins an I/O thread, then releases it.
void JoinIoThread(std::unique_ptr<boost::thread>& thread);

// A UDP socket whose I/O thread has ended: closed (errors ignored) and released.
void CloseUdpSocket(boost::shared_ptr<boost::asio::ip::udp::socket>& socket);

}  // namespace fpd

#endif
