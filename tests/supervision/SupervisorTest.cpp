// The supervisor built alone: its wiring is a scripted set of channels and
// its senses a scripted clock (each pass's pause advances it, starting just
// before the 32-bit wrap) and link probe. Passes run on the test's thread,
// so counts and the moments of each action are exact.
#include "supervision/Supervisor.h"

#include "common/hooks/CSupervisorTestHook.h"

#include "fpdconn/FpdConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct ScriptedLink : ISupervisedLink {
    // What the channels report.
    int32_t cmdState = Ok;
    int32_t imageState = Ok;
    uint32_t heartBeatTick = 0;
    bool linkUp = true;
    int32_t handshakeResult = 0;
    bool reconnectOk = true;
    bool throwOnFlush = false;
    // What the supervisor did, in order.
    std::vector<std::string> actions;
    int heartBeatsSent = 0;
    int probes = 0;
    int sleeps = 0;
    int flushes = 0;
    uint32_t wakeAfterMs = 0;  // the next sleep is ended this far in
    bool quietLog = false;     // wired: the log has nothing to flush

    uint32_t now = 0xFFFFF000u;  // 4096 ms before the wrap
    std::atomic<bool> closing{false};
    std::atomic<int32_t> timeoutMs{1000};
    CSupervisor supervisor;

    ScriptedLink() {
        CSupervisor::Senses senses;
        senses.tick = [this] { return now; };
        senses.sleep = [this](uint32_t ms) {
            ++sleeps;
            if (wakeAfterMs != 0 && wakeAfterMs < ms) {
                now += wakeAfterMs;
                wakeAfterMs = 0;
                return true;  // a line started to wait in the log
            }
            now += ms;
            return false;
        };
        senses.probeLink = [this](const char*) {
            ++probes;
            return linkUp;
        };
        senses.markerPresent = [] { return false; };
        supervisor.SetSenses(senses);

        CSupervisor::Wiring w;
        w.localIp = "127.0.0.1";
        w.closing = &closing;
        w.heartBeatTimeoutMs = &timeoutMs;
        w.link = this;
        supervisor.Wire(w);
        heartBeatTick = now;
    }
    // n passes; the detector's heartbeat arrives on each when beating.
    void Passes(int n, bool beating) {
        for (int i = 0; i < n; ++i) {
            CSupervisorTestHook::RunPass(supervisor);
            if (beating) heartBeatTick = now;
        }
    }

    // ---- the link, scripted ----
    void FlushDueLogs() override {
        ++flushes;
        if (throwOnFlush) throw std::runtime_error("flush");
    }
    bool LogsPending() override { return !quietLog; }
    Ticks LastReceiveTicks() override {
        Ticks t;
        t.heartBeat = heartBeatTick;
        return t;
    }
    int32_t CmdState() override { return cmdState; }
    void SetCmdState(int32_t s) override { cmdState = s; }
    void NotifyCmdState(bool ok) override { actions.push_back(ok ? "udp:1" : "udp:0"); }
    int32_t Handshake() override {
        actions.push_back("handshake");
        return handshakeResult;
    }
    void SendReleaseNotice() override { actions.push_back("release"); }
    void SendHeartBeat(uint32_t) override { ++heartBeatsSent; }
    void HeartBeatSeen(uint32_t tick) override { heartBeatTick = tick; }
    int32_t ImageState() override { return imageState; }
    void TakeDownImage() override {
        if (imageState == Ok) imageState = Not_connect;
        actions.push_back("takedown");
    }
    bool ReconnectImage(const wchar_t*) override {
        actions.push_back("reconnect");
        if (reconnectOk) imageState = Ok;
        return reconnectOk;
    }
    void NoteException(const wchar_t*) noexcept override { actions.push_back("noted"); }
};

using Actions = std::vector<std::string>;

}  // namespace

// Every fifth 100 ms pass acts: one host heartbeat and one probe each, and a
// detector that keeps beating is never given up, across the tick's wrap.
TEST(Supervisor, ActsOnEveryFifthPassAcrossTheTickWrap) {
    ScriptedLink l;
    l.Passes(4, true);
    EXPECT_EQ(l.heartBeatsSent, 0);
    l.Passes(1, true);
    EXPECT_EQ(l.heartBeatsSent, 1);
    l.Passes(95, true);  // 10 s of passes; the clock wraps after about 4 s
    EXPECT_LT(l.now, 0x10000u);
    EXPECT_EQ(l.heartBeatsSent, 20);
    EXPECT_EQ(l.probes, 20);
    EXPECT_TRUE(l.actions.empty());
    EXPECT_EQ(l.cmdState, Ok);
}

// The break and its repair, by each cause: the heartbeat's age beyond the
// time-out (measured across the wrap), or two down probes in a row (one is
// tolerated). The breaking pass already tries the handshake; unanswered, the
// next acting pass tries again.
TEST(Supervisor, BreakByHeartBeatOrLinkThenRepairOnTheNextActingPass) {
    for (const bool byLink : {false, true}) {
        SCOPED_TRACE(byLink ? "link" : "heartbeat");
        ScriptedLink l;
        l.handshakeResult = 1;  // unanswered
        l.Passes(20, true);
        if (byLink) {
            l.linkUp = false;
            l.Passes(5, true);  // one down reading
            l.linkUp = true;
            l.Passes(5, true);
            EXPECT_TRUE(l.actions.empty());
            l.linkUp = false;
            l.Passes(10, true);  // two in a row
            l.linkUp = true;
        } else {
            l.Passes(10, false);  // 1000 ms without a heartbeat: not beyond the time-out
            EXPECT_TRUE(l.actions.empty());
            l.Passes(5, false);
        }
        EXPECT_EQ(l.actions, (Actions{"takedown", "udp:0", "handshake"}));
        EXPECT_EQ(l.cmdState, Not_connect);
        EXPECT_EQ(l.imageState, Not_connect);
        l.handshakeResult = 0;
        l.Passes(4, true);
        EXPECT_EQ(l.actions.size(), 3u);
        l.Passes(1, true);
        EXPECT_EQ(l.actions, (Actions{"takedown", "udp:0", "handshake", "handshake", "udp:1", "reconnect"}));
        EXPECT_EQ(l.cmdState, Ok);
        EXPECT_EQ(l.imageState, Ok);
        EXPECT_EQ(l.heartBeatTick, l.now);  // the heartbeat age starts again with the repair
    }
}

// An image channel that stays down while the command channel is Ok gives
// the link up once it has been down for 3 s over at least two acting
// passes: on the seventh acting pass after the break (0, 500, ... 3000 ms).
TEST(Supervisor, LastingImageBreakGivesUpAfterThreeSeconds) {
    ScriptedLink l;
    l.imageState = Not_connect;
    l.reconnectOk = false;
    l.Passes(30, true);  // six acting passes: reconnects only
    EXPECT_EQ(l.actions, Actions(6, "reconnect"));
    l.actions.clear();
    l.Passes(5, true);
    EXPECT_EQ(l.actions, (Actions{"release", "udp:0", "handshake", "udp:1", "reconnect"}));
}

// A pass that throws is noted and the next pass goes on; closing ends a pass
// before it acts, after its pause.
TEST(Supervisor, AThrowingPassIsNotedAndClosingEndsThePass) {
    ScriptedLink l;
    l.throwOnFlush = true;
    l.Passes(2, true);
    EXPECT_EQ(l.actions, (Actions{"noted", "noted"}));
    l.throwOnFlush = false;
    l.Passes(5, true);
    EXPECT_EQ(l.heartBeatsSent, 1);
    l.closing = true;
    const int sleeps = l.sleeps;
    const uint32_t start = l.now;
    l.Passes(10, true);
    EXPECT_EQ(l.heartBeatsSent, 1);
    // Passes that find the connection closing still keep the pace.
    EXPECT_EQ(l.sleeps, sleeps + 10);
    EXPECT_EQ(l.now - start, 10u * 100u);
}

// While the log has nothing to flush, the passes up to the next acting one
// are slept through in one wait: one wake-up per acting pass instead of
// five, the same acting pace. A line that starts to wait in the log ends
// the wait; the passes it covered count, and the next one follows within
// 100 ms and flushes.
TEST(Supervisor, AQuietLogLetsThePassesUpToTheNextActionSleepAsOne) {
    ScriptedLink l;
    l.quietLog = true;
    const uint32_t start = l.now;
    l.Passes(20, true);  // 20 calls: each one acting pass of 500 ms
    EXPECT_EQ(l.heartBeatsSent, 20);
    EXPECT_EQ(l.sleeps, 20);
    EXPECT_EQ(l.now - start, 20u * 500u);

    const int sent = l.heartBeatsSent;
    l.sleeps = 0;
    l.flushes = 0;
    l.wakeAfterMs = 230;  // two whole passes covered, a line waits
    l.Passes(1, true);
    EXPECT_EQ(l.flushes, 1);
    EXPECT_EQ(l.now - start, 20u * 500u + 330u);  // flushed within 100 ms of the wake
    EXPECT_EQ(l.heartBeatsSent, sent);            // no action yet: 3 of 5 passes done
    l.quietLog = false;
    l.Passes(2, true);                            // passes 4 and 5, at the 100 ms pace
    EXPECT_EQ(l.heartBeatsSent, sent + 1);
    EXPECT_EQ(l.now - start, 20u * 500u + 530u);
}
