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

class CLog;

namespace fpd {

// Runs io until it is stopped or runs out of work. A handler that throws (a
// sink's exception, a failed allocation while formatting a line) does not
// end the thread: the exception is recorded under the thread's name and the
// service runs again, for as long as keepRunning() holds (the connection is
// still open). An interruption ends the thread quietly.
void RunIoService(boost::asio::io_context& io, const wchar_t* name, const std::function<bool()>& keepRunning,
                  const std::function<bool()>& pollWhile = {});

// Describes the exception being handled, for a log line.
const char* CurrentExceptionText();

// From inside a catch block: logs at warn to log (rate-limited; none: no
// line) that `what` ended by the exception being handled and was dropped.
// Never throws.
void NoteException(CLog* log, const wchar_t* what) noexcept;

// Interrupts and joins an I/O thread, then releases it.
void JoinIoThread(std::unique_ptr<boost::thread>& thread);

// One step of a stop or a close: whatever it throws (errors of the socket
// library, a failed allocation) is ignored, so that stopping never fails.
template <class F>
void Quietly(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// Calls the sink through call; an exception it throws is passed to
// note(what) inside the catch block and goes no further, so that a sink
// cannot end the thread that calls it.
template <class Note, class F>
void CallSink(Note&& note, const wchar_t* what, F&& call) noexcept {
    try {
        call();
    } catch (...) {
        note(what);
    }
}

// A UDP socket whose I/O thread has ended: closed (errors ignored) and released.
void CloseUdpSocket(boost::shared_ptr<boost::asio::ip::udp::socket>& socket);

}  // namespace fpd

#endif
