// The supervisor: the job that watches the link and repairs it. One pass
// per call, acting on every fifth:
//
//   Command channel, evaluated on acting passes:
//   Ok --(link down twice | heartbeat age > time-out | image down >= 3 s)--> Not_connect
//   Not_connect --(handshake accepted)--> Ok, then reconnect the image channel
//
//   Image channel: Ok --(command channel breaks by link or heartbeat)-->
//   Not_connect (socket taken down); Not_connect --(reconnect succeeds)--> Ok.
//   The image receive path also takes it to Not_connect.
//
// The supervisor owns no socket: it acts on the channels only through the
// calls of its ISupervisedLink (states, last receive ticks, take down,
// reconnect, handshake, heartbeat, release notice), and senses time and the physical
// link through its Senses, which the owner hands in (the platform's by
// default; a test its own). Only the supervision thread changes the command
// channel's state while the connection is open. The owner sets its closing
// flag before Stop: the pass then ends at its next step.
#ifndef FPDCONN_SUPERVISION_SUPERVISOR_H
#define FPDCONN_SUPERVISION_SUPERVISOR_H

#include "platform/Platform.h"
#include "support/Channel.h"
#include "support/Log.h"
#include "support/SimpleThread.h"
#include "supervision/SupervisedLink.h"

#include <atomic>
#include <cstdint>
#include <functional>

class CSupervisor : public IChannel {
public:
    // Pause of every pass, and how many passes make one acting pass.
    static constexpr uint32_t kPassPauseMs = 100;
    static constexpr int32_t kPassesPerAction = 5;
    // A lasting image break gives the link up after this long.
    static constexpr uint32_t kTcpBreakGiveUpMs = 3000;

    using Ticks = ISupervisedLink::Ticks;

    // How the supervisor senses time and the link.
    struct Senses {
        std::function<uint32_t()> tick;                     // ms counter, wrapping at 2^32
        // Sleeps up to ms; true when WakeForLogs or Stop ended it early.
        std::function<bool(uint32_t ms)> sleep;
        std::function<bool(const char* localIp)> probeLink; // the adapter of localIp has carrier
        std::function<bool()> markerPresent;                // the debug marker stops the heartbeat time-out
    };

    // What the supervisor uses of its owner; the channels it reaches only
    // through link.
    struct Wiring {
        const CLogAble* log = nullptr;                              // whose log it writes to
        const char* localIp = nullptr;                              // the host's address, NUL-terminated
        const std::atomic<bool>* closing = nullptr;                 // the owner is closing
        const std::atomic<int32_t>* heartBeatTimeoutMs = nullptr;
        ISupervisedLink* link = nullptr;
    };

    CSupervisor();
    // The job stops before the members its body uses go.
    ~CSupervisor() { CSupervisor::Stop(); }
    CSupervisor(const CSupervisor&) = delete;
    CSupervisor& operator=(const CSupervisor&) = delete;

    void Wire(Wiring wiring) { m_wiring = std::move(wiring); }
    // Replaces the senses (a test's clock, sleep, link probe or marker);
    // an empty one keeps the platform's. Only while the job does not run.
    void SetSenses(Senses senses);

    // ---- life cycle ----
    // Counters back to their start (before the job starts).
    void Reset();
    void Start() override { m_supervisionJob.Start(); }
    // Stops the job; its stop wake-up ends a pass's sleep at once.
    void Stop() noexcept override;
    bool IsOwnThread() const override { return m_supervisionJob.IsWorkerThread(); }
    const wchar_t* Name() const override { return L"supervision"; }
    // A rate limit started to hold lines back: the passes resume their
    // 100 ms pace so that the summary comes in time. Never blocks, never logs.
    void WakeForLogs() { m_wake.Set(); }

private:
    // The tests' seams into the supervisor, listed in one place.
    friend struct CSupervisorTestHook;

    CLog* Logger() const { return m_wiring.log != nullptr ? m_wiring.log->Logger() : nullptr; }
    ISupervisedLink& Link() const { return *m_wiring.link; }
    bool Closing() const { return m_wiring.closing != nullptr && m_wiring.closing->load(); }
    void SetCmdState(int32_t state, bool ok);

    // ---- one pass, as its named steps in order (Supervisor.cpp) ----
    // The job's body: a pass that throws is noted and the job goes on.
    void RunSupervisionPass();
    void SupervisionPass();
    bool PaceSupervision();
    void DetectLinkBreak();
    void CheckLastingImageBreak();
    void SendHostHeartBeat();
    void RepairChannels();
    // Sleeps through the passes up to the next acting one while no summary
    // waits, else through one pass; *passes: how many it slept.
    // False when closing, before or after.
    bool SleepPasses(int32_t* passes);

    // ======== members ========

    // ---- the owner's thread: wired once, senses set and counters reset
    // only while the job does not run ----
    Wiring m_wiring;
    Senses m_senses;
    CSimpleJobT<CSupervisor> m_supervisionJob;

    // ---- crosses threads: WakeForLogs (any thread that logs) and Stop set
    // it, the job's sleep waits on it; the event is its own lock ----
    fpd::platform::CAutoResetEvent m_wake;

    // ---- the supervision job only (Reset before it starts) ----
    int32_t m_linkFailCount = 0;
    int32_t m_supervisionRound = 0;
    int32_t m_tcpBreakCount = 0;
    uint32_t m_tcpBreakTick = 0;
};

#endif
