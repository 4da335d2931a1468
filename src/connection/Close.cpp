// Close: takes the connection back to the closed state from any state.
//
// Order: StopChannels (the supervision job, the image channel: I/O,
// dispatch, socket under the channel's m_tcpLock; the heartbeat channel;
// SendReleaseNoticeIfOk while the command channel is Ok; the command channel:
// I/O, dispatch, socket under the channel's m_udpSendLock), then
// FlushSuppressedLines. Each channel's I/O thread has ended before its
// socket is closed, so no handler runs against a released socket, and its
// socket is gone before its I/O service.
#include "connection/ConnUdpTcp.h"
#include "support/IoThread.h"


void CConnUdpTcp::Close() {
    // A sink call on one of our own threads cannot join that thread.
    if (IsOwnThread()) {
        LOG_WARN(L"Close() called from a thread of the connection; ignored");
        return;
    }
    // The caller's thread may be a Boost thread with an interruption pending:
    // nothing in here may be cut short by it.
    boost::this_thread::disable_interruption noInterruption;

    if (Logger() != nullptr) LOG_INFO(L"Close()");
    // Ends the long waits of a supervision pass and the image receive
    // handler's wait for ring space, so that the stops below are prompt.
    m_closing = true;
    m_cmdChannel.EndHandshakeWait();
    m_cmdChannel.EndRequestWait();
    m_imageChannel.EndConnectWait();

    StopChannels();
    FlushSuppressedLines();
    m_fineTimer.Release();
}

void CConnUdpTcp::StopChannels() noexcept {
    for (size_t i = sizeof m_channels / sizeof m_channels[0]; i-- > 0;) {
        if (m_channels[i] == &m_cmdChannel) SendReleaseNoticeIfOk();
        m_channels[i]->Stop();
    }
}

// The release notice is the last datagram the host sends.
void CConnUdpTcp::SendReleaseNoticeIfOk() noexcept {
    fpd::Quietly([&] {
        if (m_cmdChannel.State() == Ok) m_cmdChannel.SendReleaseNotice();
    });
}

// What the rate limits held back is reported before the log goes quiet.
void CConnUdpTcp::FlushSuppressedLines() noexcept {
    fpd::Quietly([&] { FlushLogs(true); });
}

// The summaries that are due (all of them when closing); when closing, also
// everything logged so far goes to the file and to standard error (the
// writers take lines there on their own otherwise).
void CConnUdpTcp::FlushLogs(bool all) {
    if (CLog* log = Logger()) log->FlushSuppressed(all);
    yall::ProcessLogger().FlushSuppressed(all);
    if (!all) return;
    if (CLog* log = Logger()) log->Flush();
    yall::ProcessLogger().Flush();
}
