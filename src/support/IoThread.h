// The one policy of the connection's I/O threads towards exceptions.
#ifndef FPDCONN_SUPPORT_IOTHREAD_H
#define FPDCONN_SUPPORT_IOTHREAD_H

#include <boost/asio/io_context.hpp>

#include <functional>

namespace fpd {

// Runs io until it is stopped or runs out of work. A handler that throws (a
// sink's exception, a failed allocation while formatting a line) does not
// end the thread: the exception is recorded under the thread's name and the
// service runs again, for as long as keepRunning() holds (the connection is
// still open). An interruption ends the thread quietly.
void RunIoService(boost::asio::io_context& io, const wchar_t* name, const std::function<bool()>& keepRunning);

// Describes the exception being handled, for a log line.
const char* CurrentExceptionText();

}  // namespace fpd

#endif
