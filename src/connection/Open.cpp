// Open: takes a closed connection to the open state, on the caller's thread.
//
//   ResetForOpen -> ReadAttributes -> CreateLoggerOnce -> CheckAddressesAndPorts
//   -> StartCmdChannel -> StartHeartBeatChannel -> [broadcast:
//   ReportBroadcastModeOk, done] -> ShakeHandsForOpen (3 x 600 ms) ->
//   StartImageChannel -> ConnectImageChannelForOpen (3 x ~630 ms) -> supervision
//
// Each step logs its own failure and returns its code.
// Every failure after the I/O services exist ends with Close, so a failed
// Open leaves the object closed and ready for another Open. The sink may
// call Close from the notifications Open makes on the caller's thread: the
// step that notified then fails with 32, and nothing further is started.
#include "connection/ConnUdpTcp.h"

#include "wire/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Copies an address attribute into its 16-byte member. A text of 16
// characters or more does not fit: the member keeps its value and the
// attribute counts as an invalid address.
bool CopyAddress(char (&member)[16], const char* text) {
    const size_t len = strnlen(text, 512);
    if (len >= sizeof member) return false;
    std::memcpy(member, text, len);
    member[len] = '\0';
    return true;
}

bool ParsesAsAddress(const char* text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);  // IPv6 text first, then IPv4
    return !ec;
}

}  // namespace

int32_t CConnUdpTcp::Open(const FpdAttrList* attrs, IFpdConnectionSink* sink) {
    // Not part of the sequence: an open object and a missing sink are refused
    // before anything changes.
    if (!m_cmdChannel.IsIdle()) return FPD_ERR_GENERAL;
    if (sink == nullptr) return FPD_ERR_GENERAL;

    try {
        OpenSettings settings;
        ResetForOpen(sink);
        ReadAttributes(attrs, &settings);
        CreateLoggerOnce(settings);
        int32_t rc = CheckAddressesAndPorts(&settings);
        if (rc != FPD_OK) return rc;  // nothing has been started

        if (!m_fineTimer.Acquire()) LOG_INFO(L"The system refused a 1 ms timer resolution");
        rc = StartCmdChannel(settings);
        if (rc == FPD_OK) rc = StartHeartBeatChannel(settings);
        if (rc == FPD_OK && settings.broadcast) {
            rc = ReportBroadcastModeOk(settings);
        } else {
            if (rc == FPD_OK) rc = ShakeHandsForOpen(settings);
            if (rc == FPD_OK) {
                StartImageChannel();
                rc = ConnectImageChannelForOpen(settings);
            }
            if (rc == FPD_OK) m_supervisor.Start();
        }
        if (rc == FPD_OK) return FPD_OK;
        // A Close from the sink has already closed the object.
        if (!ClosedDuringOpen()) Close();
        return rc;
    } catch (const std::exception& e) {
        // A thread that cannot be created, or an error of the socket library
        // that escaped: nothing crosses the interface but the code.
        FPD_RECORD(L"Open failed: %S", e.what());
        Close();
        return FPD_ERR_GENERAL;
    } catch (...) {
        Close();
        return FPD_ERR_GENERAL;
    }
}

// 1. Reset for this opening.
void CConnUdpTcp::ResetForOpen(IFpdConnectionSink* sink) {
    m_closing = false;
    m_supervisor.Reset();
    m_heartBeatTimeoutMs = 3000;
    m_heartBeatChannel.SetLastSendTick(0);
    m_logDir.clear();
    m_cmdChannel.ResetSequence();
    m_pSink = sink;
}

// 2. Attributes; the last entry of an id wins. 3. The heartbeat port.
void CConnUdpTcp::ReadAttributes(const FpdAttrList* attrs, OpenSettings* settings) {
    const int32_t count = attrs != nullptr && attrs->attrs != nullptr ? attrs->count : 0;
    for (int32_t i = 0; i < count; ++i) {
        const FpdAttr& a = attrs->attrs[i];
        switch (a.id) {
            case ATTR_LOG_PRIORITY: settings->logPriority = a.value; break;
            case ATTR_LOCAL_IP: settings->addressTooLong |= !CopyAddress(m_localIp, a.text); break;
            case ATTR_LOCAL_PORT: settings->localPort = a.value; break;
            case ATTR_REMOTE_IP: settings->addressTooLong |= !CopyAddress(m_remoteIp, a.text); break;
            case ATTR_REMOTE_PORT: m_remotePort = a.value; break;
            case ATTR_HEARTBEAT_TIMEOUT: m_heartBeatTimeoutMs = a.value; break;
            case ATTR_LOG_DIR: {
                char text[513];
                const size_t len = strnlen(a.text, 512);
                std::memcpy(text, a.text, len);
                text[len] = '\0';
                m_logDir = fpd::platform::AnsiToWide(text);
                break;
            }
            default: break;
        }
    }
    m_remoteHeartBeatPort = m_remotePort + 1;
}

// 4. The logger, on the first Open only.
void CConnUdpTcp::CreateLoggerOnce(const OpenSettings& settings) {
    if (Logger() != nullptr) return;
    char name[30];
    std::snprintf(name, sizeof name, "UdpTcpQ74_%d.log", static_cast<int>(settings.localPort));
    std::wstring path = m_logDir;
    if (!path.empty() && !fpd::platform::IsPathSeparator(path.back())) {
        path.push_back(fpd::platform::PathSeparator());
    }
    path += fpd::platform::AnsiToWide(name);
    CreateLogger(path);
    Logger()->SetPriority(settings.logPriority);
    // The summary of lines a rate limit holds back is written by a
    // supervision pass: the first line held back ends the supervisor's
    // longer sleep.
    Logger()->SetOnHeldBack([this] { m_supervisor.WakeForLogs(); });
}

// 5. Both addresses must parse, and both ports fit; then the ports, the mode
// and the address texts of the log lines.
int32_t CConnUdpTcp::CheckAddressesAndPorts(OpenSettings* settings) {
    if (settings->addressTooLong || !ParsesAsAddress(m_localIp) || !ParsesAsAddress(m_remoteIp)) {
        if (settings->addressTooLong) {
            FPD_RECORD(L"Invalid IP address! (an address of 16 characters or more)");
        } else {
            FPD_RECORD(L"Invalid IP address! (local \"%S\", remote \"%S\")", m_localIp, m_remoteIp);
        }
        return FPD_ERR_INVALID_IP;
    }
    // Ports that the sockets would silently wrap to another number.
    const int32_t localPort = settings->localPort;
    if (localPort < 0 || localPort > 65534 || m_remotePort < 1 || m_remotePort > 65534) {
        LOG_WARN(L"Invalid port! SrcPort = %d, DestPort = %d", localPort, m_remotePort);
        return FPD_ERR_GENERAL;
    }
    settings->cmdPort = static_cast<uint16_t>(localPort);
    settings->heartBeatPort = static_cast<uint16_t>(localPort + 1);
    settings->broadcast = std::strcmp(m_remoteIp, fpd::wire::kBroadcastAddress) == 0;
    settings->localText = fpd::platform::AnsiToWide(m_localIp);
    settings->remoteText = fpd::platform::AnsiToWide(m_remoteIp);
    return FPD_OK;
}

// 6. Command channel: its I/O service, dispatch job and I/O thread, then the
// socket. In broadcast mode the socket binds the wildcard address and sends
// through the adapter of the local address (CCmdChannel::SetupCmdConnection).
int32_t CConnUdpTcp::StartCmdChannel(const OpenSettings& settings) {
    m_cmdChannel.Start();
    fpd::platform::SleepMs(5);
    const int32_t rc = m_cmdChannel.SetupCmdConnection(m_localIp, settings.cmdPort);
    if (rc != 0) {
        LOG_WARN(L"Setup Cmd connection failed! SrcIP = %s, SrcPort = %d", settings.localText.c_str(),
                 settings.localPort);
        return rc;
    }
    LOG_ALWAYS(L"Setup Cmd connection succeed! SrcIP = %s, SrcPort = %d, DestIP = %s, DestPort = %d",
               settings.localText.c_str(), settings.localPort, settings.remoteText.c_str(), m_remotePort);
    m_cmdChannel.SetLastRecvTick(fpd::platform::TickCount());
    return FPD_OK;
}

// 7. Heartbeat channel.
int32_t CConnUdpTcp::StartHeartBeatChannel(const OpenSettings& settings) {
    m_heartBeatChannel.StartIo();
    fpd::platform::SleepMs(5);
    const int32_t rc = m_heartBeatChannel.SetupHeartBeatConnection(m_localIp, settings.heartBeatPort);
    if (rc != 0) {
        LOG_WARN(L"Setup HeartBeat Connection failed! SrcIP = %s, SrcHeartBeatPort = %d", settings.localText.c_str(),
                 settings.heartBeatPort);
        return rc;
    }
    LOG_ALWAYS(L"Setup HeartBeat connection succeed! SrcIP = %s, SrcHeartBeatPort = %d, DestIP = %s, "
               L"DestHeartBeatPort = %d",
               settings.localText.c_str(), settings.heartBeatPort, settings.remoteText.c_str(), m_remoteHeartBeatPort);
    m_heartBeatChannel.SetLastRecvTick(fpd::platform::TickCount());
    return FPD_OK;
}

// 8. Broadcast mode: no handshake, no image channel, no supervision.
int32_t CConnUdpTcp::ReportBroadcastModeOk(const OpenSettings& settings) {
    m_cmdChannel.SetState(Ok);
    m_pSink->OnUdpchannelstateChanged(true, 0);
    if (ClosedDuringOpen()) return FPD_ERR_GENERAL;
    m_imageChannel.SetState(Ok);
    m_pSink->OnImagechannelstateChanged(Ok, 0);
    if (ClosedDuringOpen()) return FPD_ERR_GENERAL;
    LOG_ALWAYS(L"DestIP = %s, connect ok!", settings.remoteText.c_str());
    return FPD_OK;
}

// 9. Handshake, up to three attempts. 10. Accepted: the command channel is Ok.
int32_t CConnUdpTcp::ShakeHandsForOpen(const OpenSettings& settings) {
    for (int attempt = 1;; ++attempt) {
        const int32_t hs = m_cmdChannel.SendHandshake();
        if (hs == 0) break;
        if (hs == 2) {
            LOG_WARN(L"Handshake failed(FPD occupied)! DestIP = %s, DestPort = %d", settings.remoteText.c_str(),
                     m_remotePort);
            return FPD_ERR_OCCUPIED;
        }
        LOG_WARN(L"Handshake timeout! DestIP = %s, DestPort = %d", settings.remoteText.c_str(), m_remotePort);
        if (attempt == 3) return FPD_ERR_GENERAL;
    }
    LOG_ALWAYS(L"Handshake succeed! DestIP = %s, DestPort = %d HeartBeatTimeoutDuration = %d(ms)",
               settings.remoteText.c_str(), m_remotePort, m_heartBeatTimeoutMs.load());
    // N was reset by the command I/O thread when it accepted the reply.
    m_cmdChannel.SetMySeqNo(1);
    m_heartBeatChannel.SetLastRecvTick(fpd::platform::TickCount());
    m_cmdChannel.SetState(Ok);
    m_pSink->OnUdpchannelstateChanged(true, 0);
    return ClosedDuringOpen() ? FPD_ERR_GENERAL : FPD_OK;
}

// 11. Image channel: its I/O thread and dispatch job.
void CConnUdpTcp::StartImageChannel() {
    m_imageChannel.Start();
    fpd::platform::SleepMs(60);
    LOG_ALWAYS(L"Start Tcp connect!");
}

// 12. Connect the image channel, up to three attempts.
int32_t CConnUdpTcp::ConnectImageChannelForOpen(const OpenSettings& settings) {
    for (int attempt = 1;; ++attempt) {
        if (m_imageChannel.TcpConnect(m_localIp) &&
            m_imageChannel.SetImageChannelOkIfConnected(FormatWide(L"Setup Tcp connection succeed! DestIP = %s, DestPort = %d",
                                                    settings.remoteText.c_str(), m_remoteTcpPort))) {
            if (ClosedDuringOpen()) return FPD_ERR_GENERAL;
            m_imageChannel.SetLastRecvTick(fpd::platform::TickCount());
            return FPD_OK;
        }
        LOG_WARN(L"Setup Tcp connection failed! DestIP = %s, DestPort = %d", settings.remoteText.c_str(),
                 m_remoteTcpPort);
        if (attempt == 3) return FPD_ERR_GENERAL;
    }
}
