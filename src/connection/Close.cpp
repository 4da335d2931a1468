// Close: takes the connection back to the closed state from any state.
//
// Order: supervision, image channel (I/O, dispatch, socket under m_tcpLock),
// heartbeat channel, release notice while the command channel is Ok,
// command channel (I/O, dispatch, socket under m_udpSendLock), and last the
// heartbeat and command I/O services. Each channel's I/O thread has ended
// before its socket is closed, so no handler runs against a released socket.
#include "connection/ConnUdpTcp.h"

namespace {

// Errors of the socket library are ignored while closing: Close never fails.
template <class F>
void Quietly(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

void JoinIoThread(std::unique_ptr<boost::thread>& thread) {
    if (!thread) return;
    thread->interrupt();
    if (thread->joinable()) thread->join();
    thread.reset();
}

}  // namespace

void CConnUdpTcp::Close() {
    // A sink call on one of our own threads cannot join that thread.
    if (IsOwnThread()) {
        LOG_WARN(L"Close() called from a thread of the connection; ignored");
        return;
    }
    // The caller's thread may be a Boost thread with an interruption pending:
    // nothing in here may be cut short by it.
    boost::this_thread::disable_interruption noInterruption;

    // 1.
    if (Logger() != nullptr) LOG_INFO(L"Close()");
    // Ends the long waits of a supervision pass and the image receive
    // handler's wait for ring space, so that the stops below are prompt.
    m_closing = true;
    m_handshakeEvent.Set();
    m_tcpConnectEvent.Set();

    // 2.
    Quietly([&] { m_supervisionJob.Stop(); });

    // 3. Image I/O.
    Quietly([&] {
        m_imageWork.reset();
        m_imageIoService.stop();
        JoinIoThread(m_imageIoThread);
        m_imageIoService.restart();
    });

    // 4.
    Quietly([&] { m_imageDispatchJob.Stop(); });

    // 5. Image socket.
    Quietly([&] {
        fpd::platform::CsLock lock(m_tcpLock);
        if (m_tcpImageSocket) {
            TakeDownImageSocket(true);  // the image I/O thread has ended
            m_tcpImageChannelState = Closed;
            m_pSink->OnImagechannelstateChanged(Closed, 0);
        }
    });

    // 6. Heartbeat channel.
    Quietly([&] {
        m_heartBeatWork.reset();
        if (m_heartBeatIoService) m_heartBeatIoService->stop();
        JoinIoThread(m_heartBeatIoThread);
        if (m_heartBeatSocket) {
            boost::system::error_code ignored;
            if (m_heartBeatSocket->is_open()) m_heartBeatSocket->close(ignored);
            m_heartBeatSocket.reset();
        }
    });

    // 7. The release notice is the last datagram the host sends.
    Quietly([&] {
        if (m_udpCmdChannelState == Ok) SendReleaseNotice();
    });

    // 8. Command I/O.
    Quietly([&] {
        m_cmdWork.reset();
        if (m_cmdIoService) m_cmdIoService->stop();
        JoinIoThread(m_cmdIoThread);
    });

    // 9.
    Quietly([&] { m_cmdDispatchJob.Stop(); });

    // 10. Command socket.
    Quietly([&] {
        fpd::platform::CsLock lock(m_udpSendLock);
        if (m_udpCmdSocket) {
            boost::system::error_code ignored;
            if (m_udpCmdSocket->is_open()) m_udpCmdSocket->close(ignored);
            m_udpCmdSocket.reset();
            m_udpCmdChannelState = Closed;
            m_pSink->OnUdpchannelstateChanged(false, 0);
        }
    });

    // 11. Operations still held by a destroyed service are discarded.
    Quietly([&] { m_heartBeatIoService.reset(); });
    Quietly([&] { m_cmdIoService.reset(); });

    // What the rate limits held back is reported before the log goes quiet.
    Quietly([&] {
        if (CLog* log = Logger()) log->FlushSuppressed(true);
        yall::ProcessLogger().FlushSuppressed(true);
        if (CLog* log = Logger()) log->Flush();
    });
    m_fineTimer.Release();
}
