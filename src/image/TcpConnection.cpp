// Image connection and reconnect: TcpConnect, its completion, TcpReconnect
// and the connect deferred until no read into the ring is pending.
//
// TcpConnect: OpenBoundImageSocket -> SetImageSocketOptions ->
// ImageRemoteEndpoint -> StartImageConnect (publish, connect on the I/O
// thread) -> WaitForImageConnect -> [failed: GiveUpImageConnect].
//
// The image socket as the channel operations see it (m_tcpImageSocket,
// stored and emptied only under m_tcpLock, always through StoreImageSocket,
// which also publishes its identity for the lock-free receive path):
//
//            TcpConnect ok
//   none  ----------------->  open
//    ^  ^                       |  receive error, supervision take-down,
//    |  |  TcpConnect fails     |  Close: TakeDownImageSocket (under m_tcpLock)
//    |  +-----------------------+
//    |                          v
//    +----- release ------  closed-but-held
//
// Every completion carries the socket it was armed on; one whose socket is
// no longer the held one is stale and touches nothing of the current one.
//
// Reception runs without m_tcpLock: the image I/O thread tells from
// m_currentImageSocket whether its socket is still held. Threads other than
// the I/O thread therefore never close a socket whose receive has started
// (Asio allows no close beside another thread's operation on a socket); they
// shut it down and release it, the receive ends, and the I/O thread drops
// the last reference, which closes it. Until the first receive is armed every
// operation of the I/O thread on the socket runs under m_tcpLock, so a
// failed connect may close its socket directly.
//
// Ring reset: only a connect that succeeded empties the ring, and only of
// what cannot be delivered. An attempt that fails leaves the old
// connection's bytes to the dispatch job, which goes on delivering them.
// The connect itself is started on the image I/O thread once no read of an
// earlier socket into the ring is pending, so that when it completes every
// byte the old connection brought is in the ring. Its completion (the I/O
// thread, the producer, idle then) sets m_imageRingResetPending before the
// first receive is armed. The producer writes nothing while the flag is set;
// the image dispatch job (the consumer) delivers every complete unit the
// ring holds, then drops what is left (the unit the connection's end cut
// off), performs the Reset and clears the flag: the new connection starts on
// an empty ring, at its first marker. When the dispatch has not got there
// within kOldUnitsDrainMs of the connect (a stalled sink), the producer sets
// m_imageRingCutOff and the dispatch drops the rest at its next unit.
// Neither side ever meets a reset midway.
#include "image/ImageChannel.h"

#include "platform/SocketTuning.h"
#include "support/IoThread.h"
#include "support/NoInheritSocket.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace {

constexpr uint32_t kConnectWaitMs = 600;
constexpr uint32_t kConnectFailPauseMs = 30;
constexpr uint32_t kKeepAliveIdleMs = 3000;
constexpr uint32_t kKeepAliveIntervalMs = 1000;
constexpr int kImageRecvBufferBytes = 0x1800000;  // 24 MiB
constexpr int kImageSendBufferBytes = 0x400000;   // 4 MiB

}  // namespace

bool CImageChannel::SetImageChannelOkIfConnected(const std::wstring& logLine) {
    {
        // The state under m_tcpLock, so that a receive error that already
        // took the new socket down (the detector closed at once) is not
        // overwritten with Ok.
        fpd::platform::CsLock lock(m_tcpLock);
        if (!m_tcpImageSocket || !m_tcpImageSocket->is_open()) return false;
        LOG_ALWAYS(L"%s", logLine.c_str());
        m_tcpImageChannelState = Ok;
        m_imageOkNotifying = true;
    }
    // The notification without it: the sink may wait here for a thread that
    // sends on the image channel. A take-down meanwhile is notified after it.
    CallSink(L"OnImagechannelstateChanged(Ok)", [&] { m_wiring.Sink()->OnImagechannelstateChanged(Ok, 0); });
    EndImageOkNotification();
    return true;
}

void CImageChannel::Break() {
    fpd::platform::CsLock lock(m_tcpLock);
    if (m_tcpImageChannelState != Ok) return;
    m_tcpImageChannelState = Not_connect;
    NotifyImageNotConnect(L"OnImagechannelstateChanged state = Not_connect");
    if (TakeDownImageSocket(false)) fpd::platform::SleepMs(30);
    LOG_DEBUG(L"exit tcp lock!");
}

bool CImageChannel::TcpConnect(const char* localIp) {
    boost::shared_ptr<TcpSocket> socket;
    try {
        socket = OpenBoundImageSocket(localIp);
        if (!socket) return false;
        boost::asio::ip::tcp::endpoint remoteEndpoint;
        if (!SetImageSocketOptions(*socket) || !ImageRemoteEndpoint(&remoteEndpoint)) {
            CloseUnpublishedSocket(*socket);
            return false;
        }
        StartImageConnect(socket, remoteEndpoint);
        if (WaitForImageConnect()) return true;
        GiveUpImageConnect(socket);
        return false;
    } catch (...) {
        // Errors of the socket library (and a failed allocation) become the
        // result; the member is left without this socket.
        try {
            fpd::platform::CsLock lock(m_tcpLock);
            if (socket && m_tcpImageSocket == socket) {
                TakeDownImageSocket(false);
            } else if (socket) {
                CloseUnpublishedSocket(*socket);
            }
        } catch (...) {
        }
        return false;
    }
}

void CImageChannel::CloseUnpublishedSocket(TcpSocket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);  // never published: no other thread knows it
}

// 1.-3. A socket bound to the local address (port chosen by the system); an
// address that belongs to no adapter fails here, at once.
boost::shared_ptr<CImageChannel::TcpSocket> CImageChannel::OpenBoundImageSocket(const char* localIp) {
    if (localIp == nullptr) return nullptr;
    boost::system::error_code ec;
    const boost::asio::ip::address_v4 localAddress = boost::asio::ip::make_address_v4(localIp, ec);
    if (ec) return nullptr;
    if (!m_imageIoService) return nullptr;  // not started
    const boost::shared_ptr<TcpSocket> socket = boost::make_shared<TcpSocket>(*m_imageIoService);
    fpd::OpenNoInherit(*socket, ec);  // close-on-exec from its creation
    if (ec) return nullptr;
    socket->bind(boost::asio::ip::tcp::endpoint(localAddress, 0), ec);
    if (ec) {
        CloseUnpublishedSocket(*socket);
        return nullptr;
    }
    return socket;
}

// 4. Options, in this order: keep-alive and its timing, the buffers,
// non-blocking mode. False: the socket is unusable.
bool CImageChannel::SetImageSocketOptions(TcpSocket& socket) {
    boost::system::error_code ec;
    const fpd::platform::NativeSocket handle = socket.native_handle();
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec) return false;
    if (!fpd::platform::SetKeepAliveTiming(handle, kKeepAliveIdleMs, kKeepAliveIntervalMs)) {
        LOG_DEBUG(L"Image socket: keep-alive timing not accepted");  // as on the original, not fatal
    }
    const fpd::platform::ReceiveBufferResult recv = fpd::platform::SetReceiveBufferSize(handle, kImageRecvBufferBytes);
    const int recvBytes = recv.effective;
    const int sendBytes = recvBytes < 0 ? -1 : fpd::platform::SetSocketBufferSize(handle, false, kImageSendBufferBytes);
    if (recvBytes < 0 || sendBytes < 0) return false;
    if (recv.mode == fpd::platform::ReceiveBufferMode::Autotuned) {
        // A fixed size below autotuning's ceiling would only cap the window.
        LOG_INFO(L"Image socket receive buffer left to autotuning (up to %d bytes): it cannot be forced to %d "
                 L"bytes and the plain setting stops at %d bytes",
                 recv.autotuneMax, kImageRecvBufferBytes, recv.plainCap);
    }
    LOG_INFO(L"Image socket buffers: receive %d bytes (asked %d), send %d bytes (asked %d)", recvBytes,
             kImageRecvBufferBytes, sendBytes, kImageSendBufferBytes);
    // TcpWrite waits for writability itself and then sends what fits.
    socket.non_blocking(true, ec);
    return !ec;
}

// 7. (before the socket is published: nothing can fail after it)
bool CImageChannel::ImageRemoteEndpoint(boost::asio::ip::tcp::endpoint* out) {
    boost::system::error_code ec;
    const boost::asio::ip::address_v4 remoteAddress = boost::asio::ip::make_address_v4(m_wiring.RemoteIp(), ec);
    if (ec) return false;
    *out = boost::asio::ip::tcp::endpoint(remoteAddress, RemoteTcpPort());
    return true;
}

void CImageChannel::StartImageConnect(const boost::shared_ptr<TcpSocket>& socket,
                                    const boost::asio::ip::tcp::endpoint& remoteEndpoint) {
    fpd::platform::CsLock lock(m_tcpLock);
    // 6. Replace the previous socket; ending it also ends its receive.
    if (m_tcpImageSocket && m_tcpImageSocket != socket) TakeDownImageSocket(false);
    StoreImageSocket(socket);
    // 8. A signal of an earlier attempt is cleared before this one can set
    // it (the handler sets it under m_tcpLock).
    m_tcpConnectEvent.Reset();
    // 5. and 8. on the image I/O thread (see the top of this file).
    boost::asio::post(*m_imageIoService,
                      [this, socket, remoteEndpoint] { ConnectOnImageIoThread(socket, remoteEndpoint); });
}

// Image I/O thread. A read of the previous socket into the ring that is
// still pending (its socket was shut down, so it ends soon) would let the
// kernel write into the ring after the connect's reset: the connect then
// waits for that read's completion, which starts it.
void CImageChannel::ConnectOnImageIoThread(const boost::shared_ptr<TcpSocket>& socket,
                                         const boost::asio::ip::tcp::endpoint& remote) {
    if (m_io.m_imageRingReadsArmed > 0) {
        m_io.m_deferredImageConnect = [this, socket, remote] { ConnectOnImageIoThread(socket, remote); };
        return;
    }
    fpd::platform::CsLock ioLock(m_tcpLock);
    if (!IsCurrentImageSocket(socket)) return;  // given up meanwhile
    socket->async_connect(remote, [this, socket](const boost::system::error_code& error) {
        tcp_connect_handler(error, socket);
    });
}

// 9., 10. Close sets the closing flag and then the event: a closing connection does
// not wait, and a connect it cut short is a failure.
bool CImageChannel::WaitForImageConnect() {
    return !m_wiring.Closing() && m_tcpConnectEvent.Wait(kConnectWaitMs) && !m_wiring.Closing();
}

// 11. Time-out or a failed connect: closing cancels a connect still in
// progress; its completion finds the socket gone and only logs. A connect
// that succeeded just too late has its receive running: that socket is only
// shut down, and its receive ends by itself.
void CImageChannel::GiveUpImageConnect(const boost::shared_ptr<TcpSocket>& socket) {
    {
        fpd::platform::CsLock lock(m_tcpLock);
        if (m_tcpImageSocket == socket) TakeDownImageSocket(false);
    }
    fpd::platform::SleepMs(kConnectFailPauseMs);
}

// Image I/O thread.
void CImageChannel::tcp_connect_handler(const boost::system::error_code& error,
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
    // successful TcpConnect always has its receive pending. From here on the
    // receive path uses the socket without m_tcpLock.
    m_imageReceiveStarted = true;
    RequestImageRingDrain();
    ArmImageFirstReceive(socket);
    m_tcpConnectEvent.Set();
}

// Image I/O thread, no read into the ring pending: every byte of the old
// connection is in the ring. A drain still pending (an earlier connect that
// was lost again before its first read) keeps its start: nothing was
// written since.
void CImageChannel::RequestImageRingDrain() {
    if (m_imageRingResetPending.load(std::memory_order_acquire)) return;
    m_io.m_imageDrainStartTick = fpd::platform::TickCount();
    m_imageRingCutOff.store(false, std::memory_order_relaxed);
    m_imageRingResetPending.store(true, std::memory_order_release);
    m_imageDispatchJob.Wake();  // a parked consumer starts on it at once
}

bool CImageChannel::TcpReconnect() {
    {
        fpd::platform::CsLock lock(m_tcpLock);
        if (m_tcpImageSocket) return false;  // still held (open or closed): not ours to replace
    }
    LOG_ALWAYS(L"Start TcpReconnect");
    if (TcpConnect(LocalIp())) {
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

void CImageChannel::StartDeferredImageConnect() noexcept {
    if (m_io.m_imageRingReadsArmed != 0 || !m_io.m_deferredImageConnect) return;
    try {
        const std::function<void()> connect = std::move(m_io.m_deferredImageConnect);
        m_io.m_deferredImageConnect = nullptr;
        connect();
    } catch (...) {
        m_wiring.NoteException(L"image channel: a deferred connect");
    }
}

void CImageChannel::StoreImageSocket(const boost::shared_ptr<TcpSocket>& socket) {
    m_tcpImageSocket = socket;
    m_imageReceiveStarted = false;
    m_currentImageSocket.store(socket.get(), std::memory_order_release);
}

bool CImageChannel::TakeDownImageSocket(bool closeHere) {
    const boost::shared_ptr<TcpSocket> socket = m_tcpImageSocket;
    if (!socket) return false;
    const bool wasOpen = socket->is_open();
    if (m_imageReceiveStarted && !m_imageBreakMarked.load(std::memory_order_relaxed)) {
        // The connection is lost here: what the dispatch job still delivers
        // of it from now on is reported by the next connect's reset.
        m_imageBreakDelivered.store(m_imageDeliveredTotal.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m_imageBreakMarked.store(true, std::memory_order_release);
    }
    if (wasOpen) {
        boost::system::error_code ignored;
        socket->shutdown(TcpSocket::shutdown_both, ignored);
        if (closeHere || !m_imageReceiveStarted) socket->close(ignored);
    }
    StoreImageSocket(nullptr);
    return wasOpen;
}
