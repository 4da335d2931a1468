#include "support/IoThread.h"

#include "support/Channel.h"
#include "support/Log.h"

#include <boost/thread/exceptions.hpp>

#include <exception>

namespace fpd {

namespace {

// The log macros write to this->Logger().
struct ExceptionNote {
    CLog* log;
    CLog* Logger() const { return log; }
    void Write(const wchar_t* what) {
        LOG_WARN_LIMITED(L"%s ended by an exception (%S); dropped, going on", what, CurrentExceptionText());
    }
};

}  // namespace

void NoteException(CLog* log, const wchar_t* what) noexcept {
    // Building the line can throw, and an exception leaving a noexcept function would terminate
    // the process.
    try {
        ExceptionNote{log}.Write(what);
    } catch (...) {
    }
}

namespace {
// The channel whose I/O thread the calling thread is, if any.
thread_local const IChannel* t_ioThreadOf = nullptr;
}  // namespace

void MarkChannelIoThread(const IChannel* channel) noexcept { t_ioThreadOf = channel; }

bool IsChannelIoThread(const IChannel* channel) noexcept { return channel != nullptr && t_ioThreadOf == channel; }

void JoinIoThread(std::unique_ptr<boost::thread>& thread) {
    if (!thread) return;
    thread->interrupt();
    if (thread->joinable()) thread->join();
    thread.reset();
}

void CloseUdpSocket(boost::shared_ptr<boost::asio::ip::udp::socket>& socket) {
    if (!socket) return;
    boost::system::error_code ignored;
    if (socket->is_open()) socket->close(ignored);
    socket.reset();
}

const char* CurrentExceptionText() {
    try {
        // Without an exception being handled this calls std::terminate, so only a catch block may
        // call here; the text from what() lives no longer than that exception.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void RunIoService(boost::asio::io_context& io, const wchar_t* name, const std::function<bool()>& keepRunning,
                  const std::function<bool()>& pollWhile) {
    for (;;) {
        try {
            if (!pollWhile) {
                io.run();
                return;
            }
            // After each handler, while pollWhile holds, the service is polled
            // instead of waited on: a datagram expected within microseconds is
            // handled as it arrives, without the wake-up of a blocked wait.
            while (io.run_one() != 0) {
                while (pollWhile()) (void)io.poll_one();
            }
            return;
        } catch (const boost::thread_interrupted&) {
            return;
        } catch (...) {
            try {
                FPD_RECORD_LIMITED(L"%s I/O thread: a handler ended by an exception (%S); serving on", name,
                           CurrentExceptionText());
            } catch (...) {
            }
        }
        // A stopped service returns at once from run(); the loop ends with the
        // connection.
        if (!keepRunning()) return;
    }
}

}  // namespace fpd
