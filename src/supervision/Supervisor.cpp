// The supervision job's pass and its named steps (see Supervisor.h).
#include "supervision/Supervisor.h"

#include "platform/LinkProbe.h"
#include "platform/Platform.h"
#include "support/IoThread.h"
#include "fpdconn/FpdConnection.h"

#include <algorithm>

CSupervisor::CSupervisor() {
    m_supervisionJob.Bind(this, &CSupervisor::RunSupervisionPass);
    m_supervisionJob.SetStopWake([this] { m_wake.Set(); });
    m_supervisionJob.ChangePriority(0);
    SetSenses(Senses());
}

void CSupervisor::Stop() noexcept {
    fpd::Quietly([&] { m_supervisionJob.Stop(); });
}

void CSupervisor::SetSenses(Senses senses) {
    if (!senses.tick) senses.tick = [] { return fpd::platform::TickCount(); };
    if (!senses.sleep) senses.sleep = [this](uint32_t ms) { return m_wake.Wait(ms); };
    if (!senses.probeLink) senses.probeLink = [](const char* ip) { return fpd::platform::ProbePhysicalLink(ip); };
    if (!senses.markerPresent) {
        senses.markerPresent = [] { return fpd::platform::FileExists(fpd::platform::DebugMarkerPath().c_str()); };
    }
    m_senses = std::move(senses);
}

void CSupervisor::Reset() {
    m_linkFailCount = 0;
    m_supervisionRound = 0;
    m_tcpBreakCount = 0;
    m_tcpBreakTick = 0;
}

bool CSupervisor::SleepPasses(int32_t* passes) {
    *passes = 1;
    if (Closing()) {
        // The job is about to be stopped: its passes keep their pace until
        // then (Stop's wake-up ends this one).
        (void)m_senses.sleep(kPassPauseMs);
        return false;
    }
    // The passes before the next acting one only write the summaries of
    // rate-limited lines: while none waits they are slept through in one
    // wait, which a line held back (or Stop) ends early. The passes that
    // whole time covered count as done, and one more follows at the 100 ms
    // pace. (The log's own writer takes the lines to the file.)
    const int32_t toAct = kPassesPerAction - m_supervisionRound;
    if (toAct > 1 && !Link().LogsPending()) {
        const uint32_t start = m_senses.tick();
        if (!m_senses.sleep(static_cast<uint32_t>(toAct) * kPassPauseMs)) {
            *passes = toAct;
            return !Closing();
        }
        if (Closing()) return false;
        *passes = std::min<int32_t>(toAct, static_cast<int32_t>((m_senses.tick() - start) / kPassPauseMs) + 1);
    }
    // One pass: a plain pause, which a wake-up (a line held back, or one
    // left from before) does not cut short.
    const uint32_t start = m_senses.tick();
    uint32_t slept = 0;
    while (slept < kPassPauseMs) {
        if (!m_senses.sleep(kPassPauseMs - slept) || Closing()) break;
        slept = m_senses.tick() - start;
    }
    return !Closing();
}

void CSupervisor::SetCmdState(int32_t state, bool ok) {
    Link().SetCmdState(state);
    Link().NotifyCmdState(ok);
}

void CSupervisor::RunSupervisionPass() {
    try {
        SupervisionPass();
    } catch (...) {
        Link().NoteException(L"supervision: a pass");
    }
}

void CSupervisor::SupervisionPass() {
    if (!PaceSupervision()) return;
    if (Link().CmdState() == Ok) DetectLinkBreak();
    if (Closing()) return;
    CheckLastingImageBreak();
    if (Link().CmdState() == Ok) SendHostHeartBeat();
    if (Closing()) return;
    RepairChannels();
}

// 1-2. Pace: sleep every pass, act on every fifth. False: no action this pass.
bool CSupervisor::PaceSupervision() {
    int32_t passes = 1;
    if (!SleepPasses(&passes)) return false;
    // Summaries of the lines a flood made the rate limits hold back.
    Link().FlushDueLogs();
    m_supervisionRound += passes;
    if (m_supervisionRound < kPassesPerAction) return false;
    m_supervisionRound = 0;
    return !Closing();
}

// 3. Break detection while the command channel is Ok: the physical link
// (down twice) and the detector's heartbeat age.
void CSupervisor::DetectLinkBreak() {
    int32_t physicalState = Ok;
    if (m_senses.probeLink(m_wiring.localIp)) {
        m_linkFailCount = 0;
    } else if (++m_linkFailCount >= 2) {
        LOG_ALWAYS(L"Physical connection break!");
        physicalState = Not_connect;
    }

    const Ticks snap = Link().LastReceiveTicks();
    int32_t newState;
    // The marker is looked for only once the time-out has passed: no file
    // system call per acting pass while heartbeats arrive.
    if (m_senses.tick() - snap.heartBeat > static_cast<uint32_t>(m_wiring.heartBeatTimeoutMs->load()) &&
        !m_senses.markerPresent()) {
        LOG_ALWAYS(L"HeartBeat channel break!");
        const uint32_t now = m_senses.tick();
        const Ticks later = Link().LastReceiveTicks();
        LOG_WARN(L"dwCmd=%u, dwImage=%u, dwHeartBeat=%u, now=%u, nowCmd=%u, nowImage=%u, nowHeartBeat=%u, "
                 L"LastSendHB=%u",
                 snap.cmd, snap.image, snap.heartBeat, now, later.cmd, later.image, later.heartBeat,
                 later.heartBeatSent);
        newState = Not_connect;
    } else {
        newState = physicalState == Not_connect ? Not_connect : Ok;
    }

    if (newState != Link().CmdState()) {
        // The command channel broke: an Ok image channel becomes Not_connect
        // and its socket is taken down.
        Link().TakeDownImage();
        LOG_ALWAYS(L"OnUdpchannelstateChanged state = %d(1:Break 2:Not_connect 4:Ok), PhysicalConnectState=%d",
                   newState, physicalState);
        SetCmdState(newState, false);
    }
}

// 4. A lasting image break while the command channel is Ok gives up the link.
void CSupervisor::CheckLastingImageBreak() {
    if (Link().CmdState() == Ok && Link().ImageState() == Not_connect) {
        if (m_tcpBreakCount == 0) m_tcpBreakTick = m_senses.tick();
        ++m_tcpBreakCount;
        if (m_tcpBreakCount >= 2 && m_senses.tick() - m_tcpBreakTick >= kTcpBreakGiveUpMs) {
            LOG_INFO(L"Tcp break while Udp still connect, count = %d", m_tcpBreakCount);
            Link().SendReleaseNotice();
            LOG_ALWAYS(L"OnUdpchannelstateChanged state = %d(1:Break 2:Not_connect 4:Ok)", Not_connect);
            SetCmdState(Not_connect, false);
            m_tcpBreakCount = 0;
        }
    } else {
        m_tcpBreakCount = 0;
    }
}

// 5. The host's heartbeat, while the command channel is Ok.
void CSupervisor::SendHostHeartBeat() { Link().SendHeartBeat(m_senses.tick()); }

// 6. Repair: a Not_connect command channel by a handshake, then the image
// channel; a Not_connect image channel by a reconnect.
void CSupervisor::RepairChannels() {
    if (Link().CmdState() == Not_connect) {
        if (Link().Handshake() != 0 || Closing()) return;
        // N was reset by the command I/O thread when it accepted the reply.
        LOG_ALWAYS(L"Handshake succeed! OnUdpchannelstateChanged state= Ok");
        Link().SetCmdState(Ok);
        Link().HeartBeatSeen(m_senses.tick());
        Link().NotifyCmdState(true);
        if (Closing()) return;
        if (!Link().ReconnectImage(L"OnImageChannelstateChanged state = Ok 1")) {
            LOG_DEBUG(L"m_tcpImageChannelState = %d(1:Break 2:Not_connect 4:Ok)", Link().ImageState());
        }
    } else if (Link().ImageState() == Not_connect) {
        Link().ReconnectImage(L"OnImageChannelstateChanged state = Ok 2");
    }
}
