// Ctrl-C and termination as a request to stop: while the object lives (or
// until End), SIGINT and SIGTERM set Requested() instead of ending the
// process, so a command can close its connection and simulator cleanly.
#ifndef FPDCTL_STOPSIGNAL_H
#define FPDCTL_STOPSIGNAL_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <thread>

namespace fpdctl {

class StopSignal {
public:
    StopSignal() : m_set(m_io, SIGINT, SIGTERM) {
        m_set.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) m_requested = true;
        });
        m_thread = std::thread([this] { m_io.run(); });
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal() { End(); }

    bool Requested() const { return m_requested.load(); }
    // The signals' default handling again.
    void End() {
        if (!m_thread.joinable()) return;
        m_io.stop();
        m_thread.join();
        boost::system::error_code ignored;
        m_set.cancel(ignored);
    }

private:
    std::atomic<bool> m_requested{false};
    boost::asio::io_context m_io;
    boost::asio::signal_set m_set;
    std::thread m_thread;
};

}  // namespace fpdctl

#endif
