// The view's HTTP and WebSocket server (Boost.Beast), on one I/O thread.
//
// Each connection starts as an HTTP session: requests are read with limits
// on header and body, their Host and Origin checked (403 on a mismatch,
// against DNS rebinding), and answered from the page files or /stats.json;
// an upgrade on /ws becomes a WebSocket session, which the hub serves.
//
// A WebSocket session writes one message at a time: queued text first, then
// the frame (one at most), then a stats message when one is due, built as it
// goes out. Text waiting beyond kMaxQueuedMessages closes the session, so a
// stalled page costs a bounded amount of memory.
#ifndef FPDCTL_VIEW_VIEWSERVER_H
#define FPDCTL_VIEW_VIEWSERVER_H

#include "ViewHub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace fpdctl {
namespace view {

class CViewServer {
public:
    CViewServer(boost::asio::io_context& io, CViewHub& hub, std::function<void(const std::string&)> log);
    // Binds and listens; false with *error.
    bool Listen(const boost::asio::ip::tcp::endpoint& at, std::string* error);
    uint16_t Port() const { return m_port; }
    // I/O thread: stops accepting and closes every session.
    void Stop();

private:
    void Accept();
    boost::asio::io_context& m_io;
    CViewHub& m_hub;
    std::function<void(const std::string&)> m_log;
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
};

}  // namespace view
}  // namespace fpdctl

#endif
