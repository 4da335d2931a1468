// The supervision job: one pass per call, acting on every fifth pass.
//
// Command channel, evaluated on acting passes:
//
//   Ok --(link down twice | heartbeat age > time-out | image down >= 3 s)--> Not_connect
//   Not_connect --(handshake accepted)--> Ok, then reconnect the image channel
//
// Image channel: Ok --(command channel breaks by link or heartbeat)-->
// Not_connect (socket taken down under m_tcpLock); Not_connect --(reconnect
// succeeds)--> Ok. The image receive path also takes it to Not_connect.
//
// Only this thread changes the command channel's state while the connection
// is open. Close sets m_closing before it stops the job: the pass then ends
// at its next step, and its waits end early.
#include "connection/ConnUdpTcp.h"

#include "platform/LinkProbe.h"
#include "wire/Packets.h"


namespace {
constexpr uint32_t kTcpBreakGiveUpMs = 3000;
}

bool CConnUdpTcp::SleepUnlessClosing(uint32_t ms) {
    // One plain sleep: the pass's own pause is short, and the long waits of a
    // pass (handshake, connect) are ended by Close itself.
    if (m_closing.load()) return false;
    fpd::platform::SleepMs(ms);
    return !m_closing.load();
}

void CConnUdpTcp::RunSupervisionPass() {
    try {
        SupervisionPass();
    } catch (...) {
        NoteException(L"supervision: a pass");
    }
}

void CConnUdpTcp::SupervisionPass() {
    if (!PaceSupervision()) return;
    if (m_cmdChannel.State() == Ok) DetectLinkBreak();
    if (m_closing) return;
    CheckLastingImageBreak();
    if (m_cmdChannel.State() == Ok) SendHostHeartBeat();
    if (m_closing) return;
    RepairChannels();
}

// 1-2. Pace: sleep every pass, act on every fifth. False: no action this pass.
bool CConnUdpTcp::PaceSupervision() {
    if (!SleepUnlessClosing(100)) return false;
    // Summaries of the lines a flood made the rate limits hold back; buffered
    // lines reach the file within a pass.
    FlushLogs(false);
    if (++m_supervisionRound < 5) return false;
    m_supervisionRound = 0;
    return !m_closing;
}

// 3. Break detection while the command channel is Ok: the physical link
// (down twice) and the detector's heartbeat age.
void CConnUdpTcp::DetectLinkBreak() {
    using fpd::platform::TickCount;
    int32_t physicalState = Ok;
    if (fpd::platform::ProbePhysicalLink(m_localIp)) {
        m_linkFailCount = 0;
    } else if (++m_linkFailCount >= 2) {
        LOG_ALWAYS(L"Physical connection break!");
        physicalState = Not_connect;
    }

    const uint32_t cmdSnap = m_cmdChannel.LastRecvTick();
    const uint32_t heartBeatSnap = m_heartBeatChannel.m_lastHeartBeatRecvTick;
    const uint32_t imageSnap = m_imageChannel.LastRecvTick();
    int32_t newState;
    const bool markerPresent = fpd::platform::FileExists(fpd::platform::DebugMarkerPath().c_str());
    if (!markerPresent && TickCount() - heartBeatSnap > static_cast<uint32_t>(m_heartBeatTimeoutMs.load())) {
        LOG_ALWAYS(L"HeartBeat channel break!");
        const uint32_t now = TickCount();
        LOG_WARN(L"dwCmd=%u, dwImage=%u, dwHeartBeat=%u, now=%u, nowCmd=%u, nowImage=%u, nowHeartBeat=%u, "
                 L"LastSendHB=%u",
                 cmdSnap, imageSnap, heartBeatSnap, now, m_cmdChannel.LastRecvTick(), m_imageChannel.LastRecvTick(),
                 m_heartBeatChannel.m_lastHeartBeatRecvTick.load(), m_heartBeatChannel.m_lastHeartBeatSendTick.load());
        newState = Not_connect;
    } else {
        newState = physicalState == Not_connect ? Not_connect : Ok;
    }

    if (newState != m_cmdChannel.State()) {
        BreakImageChannel();
        LOG_ALWAYS(L"OnUdpchannelstateChanged state = %d(1:Break 2:Not_connect 4:Ok), PhysicalConnectState=%d",
                   newState, physicalState);
        m_cmdChannel.SetState(newState);
        CallSink(L"OnUdpchannelstateChanged", [&] { m_pSink->OnUdpchannelstateChanged(false, 0); });
    }
}

// The command channel broke: an Ok image channel becomes Not_connect and its
// socket is taken down.
void CConnUdpTcp::BreakImageChannel() { m_imageChannel.Break(); }

// 4. A lasting image break while the command channel is Ok gives up the link.
void CConnUdpTcp::CheckLastingImageBreak() {
    using fpd::platform::TickCount;
    if (m_cmdChannel.State() == Ok && m_imageChannel.State() == Not_connect) {
        if (m_tcpBreakCount == 0) m_tcpBreakTick = TickCount();
        ++m_tcpBreakCount;
        if (m_tcpBreakCount >= 2 && TickCount() - m_tcpBreakTick >= kTcpBreakGiveUpMs) {
            LOG_INFO(L"Tcp break while Udp still connect, count = %d", m_tcpBreakCount);
            m_cmdChannel.SendReleaseNotice();
            LOG_ALWAYS(L"OnUdpchannelstateChanged state = %d(1:Break 2:Not_connect 4:Ok)", Not_connect);
            m_cmdChannel.SetState(Not_connect);
            CallSink(L"OnUdpchannelstateChanged", [&] { m_pSink->OnUdpchannelstateChanged(false, 0); });
            m_tcpBreakCount = 0;
        }
    } else {
        m_tcpBreakCount = 0;
    }
}

// 5. The host's heartbeat, while the command channel is Ok.
void CConnUdpTcp::SendHostHeartBeat() {
    unsigned char packet[fpd::wire::kHeartBeatSize];
    fpd::wire::BuildHeartBeat(packet);
    m_heartBeatChannel.m_lastHeartBeatSendTick = fpd::platform::TickCount();
    m_heartBeatChannel.SendHeartBeat(m_remoteIp, static_cast<uint16_t>(m_remoteHeartBeatPort), packet);
}

// 6. Repair: a Not_connect command channel by a handshake, then the image
// channel; a Not_connect image channel by a reconnect.
void CConnUdpTcp::RepairChannels() {
    if (m_cmdChannel.State() == Not_connect) {
        if (m_cmdChannel.SendHandshake() != 0 || m_closing) return;
        // N was reset by the command I/O thread when it accepted the reply.
        LOG_ALWAYS(L"Handshake succeed! OnUdpchannelstateChanged state= Ok");
        m_cmdChannel.SetState(Ok);
        m_heartBeatChannel.m_lastHeartBeatRecvTick = fpd::platform::TickCount();
        CallSink(L"OnUdpchannelstateChanged", [&] { m_pSink->OnUdpchannelstateChanged(true, 0); });
        if (m_closing) return;
        if (!(m_imageChannel.TcpReconnect() && !m_closing && m_imageChannel.SetImageChannelOkIfConnected(L"OnImageChannelstateChanged state = Ok 1"))) {
            LOG_DEBUG(L"m_tcpImageChannelState = %d(1:Break 2:Not_connect 4:Ok)", m_imageChannel.State());
        }
    } else if (m_imageChannel.State() == Not_connect && m_imageChannel.TcpReconnect() && !m_closing) {
        m_imageChannel.SetImageChannelOkIfConnected(L"OnImageChannelstateChanged state = Ok 2");
    }
}
