// Image connection and reconnect: TcpConnect, its completion, TcpReconnect
// and the image I/O thread.
//
// The image socket as the channel operations see it (m_tcpImageSocket,
// stored and emptied only under m_tcpLock):
//
//            TcpConnect ok
//   none  ----------------->  open
//    ^  ^                       |  receive error, supervision take-down,
//    |  |  TcpConnect fails     |  Close: shutdown + close (under m_tcpLock)
//    |  +-----------------------+
//    |                          v
//    +----- release ------  closed-but-held
//
// Every completion carries the socket it was armed on; one whose socket is
// no longer the member's is stale and touches nothing of the current one.
//
// Ring reset: each connect sets m_imageRingResetPending under m_tcpLock
// before the new socket is stored. The receive handler writes to the ring
// only under m_tcpLock with the flag clear, so once the flag is set no write
// is in progress and none starts; the image dispatch job (the consumer)
// performs the Reset and clears the flag. The reset therefore never races
// either side, and no byte of the new connection precedes it.
#include "connection/ConnUdpTcp.h"

#include "platform/SocketTuning.h"
#include "support/IoThread.h"
#include "support/NoInheritSocket.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>

#include <exception>

namespace {

constexpr uint32_t kConnectWaitMs = 600;
constexpr uint32_t kConnectFailPauseMs = 30;
constexpr uint32_t kKeepAliveIdleMs = 3000;
constexpr uint32_t kKeepAliveIntervalMs = 1000;
constexpr int kImageRecvBufferBytes = 0x1800000;  // 24 MiB
constexpr int kImageSendBufferBytes = 0x400000;   // 4 MiB

void ShutAndClose(CConnUdpTcp::TcpSocket& socket) {
    if (!socket.is_open()) return;
    boost::system::error_code ignored;
    socket.shutdown(CConnUdpTcp::TcpSocket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

bool CConnUdpTcp::TcpConnect(const char* localIp) {
    boost::shared_ptr<TcpSocket> socket;
    try {
        if (localIp == nullptr) return false;
        boost::system::error_code ec;
        // 1.
        const boost::asio::ip::address_v4 localAddress = boost::asio::ip::make_address_v4(localIp, ec);
        if (ec) return false;
        const boost::asio::ip::tcp::endpoint localEndpoint(localAddress, 0);

        // 2.
        socket = boost::make_shared<TcpSocket>(m_imageIoService);
        fpd::OpenNoInherit(*socket, ec);  // close-on-exec from its creation
        if (ec) return false;
        const fpd::platform::NativeSocket handle = socket->native_handle();

        // 3. An address that belongs to no adapter fails here, at once.
        socket->bind(localEndpoint, ec);
        if (ec) {
            socket->close(ec);
            return false;
        }

        // 4. Options, in this order.
        socket->set_option(boost::asio::socket_base::keep_alive(true), ec);
        if (ec) {
            socket->close(ec);
            return false;
        }
        if (!fpd::platform::SetKeepAliveTiming(handle, kKeepAliveIdleMs, kKeepAliveIntervalMs)) {
            LOG_DEBUG(L"Image socket: keep-alive timing not accepted");  // as on the original, not fatal
        }
        const int recvBytes = fpd::platform::SetSocketBufferSize(handle, true, kImageRecvBufferBytes);
        const int sendBytes = recvBytes < 0 ? -1 : fpd::platform::SetSocketBufferSize(handle, false, kImageSendBufferBytes);
        if (recvBytes < 0 || sendBytes < 0) {
            socket->close(ec);
            return false;
        }
        LOG_INFO(L"Image socket buffers: receive %d bytes (asked %d), send %d bytes (asked %d)", recvBytes,
                 kImageRecvBufferBytes, sendBytes, kImageSendBufferBytes);
        // TcpWrite waits for writability itself and then sends what fits.
        socket->non_blocking(true, ec);
        if (ec) {
            socket->close(ec);
            return false;
        }

        // 7. (before the socket is published: nothing can fail after step 6)
        const boost::asio::ip::address_v4 remoteAddress = boost::asio::ip::make_address_v4(m_remoteIp, ec);
        if (ec) {
            socket->close(ec);
            return false;
        }
        const boost::asio::ip::tcp::endpoint remoteEndpoint(remoteAddress,
                                                            static_cast<uint16_t>(m_remoteTcpPort));

        {
            fpd::platform::CsLock lock(m_tcpLock);
            // 5. The consumer empties the ring before any byte of this
            // connection can be written (see the top of this file).
            m_imageRingResetPending.store(true);
            // 6. Replace the previous socket; ending it also ends its receive.
            if (m_tcpImageSocket && m_tcpImageSocket != socket) ShutAndClose(*m_tcpImageSocket);
            m_tcpImageSocket = socket;
            // 8. A signal of an earlier attempt is cleared before this one
            // can set it (the handler sets it under m_tcpLock).
            m_tcpConnectEvent.Reset();
            socket->async_connect(remoteEndpoint, [this, socket](const boost::system::error_code& error) {
                tcp_connect_handler(error, socket);
            });
        }

        // 9., 10. Close sets m_closing and then the event: a closing
        // connection does not wait, and a connect it cut short is a failure.
        if (!m_closing.load() && m_tcpConnectEvent.Wait(kConnectWaitMs) && !m_closing.load()) return true;

        // 11. Time-out or a failed connect: closing cancels a connect still
        // in progress; its completion finds the socket gone and only logs.
        {
            fpd::platform::CsLock lock(m_tcpLock);
            boost::system::error_code ignored;
            socket->close(ignored);
            if (m_tcpImageSocket == socket) m_tcpImageSocket.reset();
        }
        fpd::platform::SleepMs(kConnectFailPauseMs);
        return false;
    } catch (...) {
        // Errors of the socket library (and a failed allocation) become the
        // result; the member is left without this socket.
        try {
            fpd::platform::CsLock lock(m_tcpLock);
            if (socket) {
                boost::system::error_code ignored;
                socket->close(ignored);
                if (m_tcpImageSocket == socket) m_tcpImageSocket.reset();
            }
        } catch (...) {
        }
        return false;
    }
}

// Image I/O thread.
void CConnUdpTcp::tcp_connect_handler(const boost::system::error_code& error,
                                      const boost::shared_ptr<TcpSocket>& socket) {
    if (error) {
        LOG_WARN(L"tcp_connect_handler code:%d", error.value());
        return;
    }
    fpd::platform::CsLock lock(m_tcpLock);
    if (!socket || socket != m_tcpImageSocket || !socket->is_open()) {
        LOG_DEBUG(L"tcp_connect_handler: connect of a released socket completed; ignored");
        return;
    }
    // The receive is armed before the waiting connect is released, so a
    // successful TcpConnect always has its receive pending.
    ArmImageReceive(socket);
    m_tcpConnectEvent.Set();
}

bool CConnUdpTcp::TcpReconnect() {
    {
        fpd::platform::CsLock lock(m_tcpLock);
        if (m_tcpImageSocket) return false;  // still held (open or closed): not ours to replace
    }
    LOG_ALWAYS(L"Start TcpReconnect");
    if (TcpConnect(m_localIp)) {
        int32_t handle = -1;
        {
            fpd::platform::CsLock lock(m_tcpLock);
            if (m_tcpImageSocket && m_tcpImageSocket->is_open()) {
                handle = static_cast<int32_t>(m_tcpImageSocket->native_handle());
            }
        }
        LOG_ALWAYS(L"TcpReconnect successful! socket = %d", handle);
        return true;
    }
    LOG_ALWAYS(L"TcpReconnect failed!");
    return false;
}

void CConnUdpTcp::RunImageIoService() {
    fpd::RunIoService(m_imageIoService, L"image", [this] { return !m_closing.load(); });
}

// Caller holds m_tcpLock or takes it here (re-entrant): another thread may
// be closing the socket.
void CConnUdpTcp::ArmImageReceive(const boost::shared_ptr<TcpSocket>& socket) {
    fpd::platform::CsLock lock(m_tcpLock);
    if (!socket || socket != m_tcpImageSocket || !socket->is_open()) return;
    socket->async_receive(boost::asio::buffer(m_imageRecvData, kImageRecvSize), 0,
                          [this, socket](const boost::system::error_code& error, std::size_t bytes) {
                              tcp_recv_handler(error, bytes, socket);
                          });
}
