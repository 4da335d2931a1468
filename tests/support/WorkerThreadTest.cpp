// CSimpleThread / CSimpleJobT: start, stop, pause and the stop guarantees.
#include "common/hooks/CWorkSignalTestHook.h"
#include "support/Log.h"
#include "support/SimpleThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <mutex>
#include <thread>

namespace {

// Runs counting bodies on real worker threads and checks, from the test thread, what they
// recorded. The usual path is bind, start, poll until the counters show progress, stop, then
// compare. The counters are atomic because the worker changes them while the test reads. One group
// of tests runs jobs that repeat their body, with or without a pause; the other runs jobs that
// park until they are signalled. A counting object is declared before the job bound to it, so it
// outlives that job.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> bodyMs{0};
    std::mutex idsMutex;
    std::set<std::thread::id> ids;

    void Body() {
        // The incremented value counts this thread too, so a second thread entering while the
        // first is inside gets 2.
        int now = ++inside;
        int prev = maxInside.load();
        // A failed exchange reloads prev, so the loop ends once this value is stored or another
        // thread has recorded one at least as high.
        while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
        }
        {
            std::lock_guard<std::mutex> lock(idsMutex);
            ids.insert(std::this_thread::get_id());
        }
        ++calls;
        // The sleep lies between the two changes of inside, giving a second thread time to show up
        // as an overlap. The call is already counted by then.
        if (bodyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(bodyMs.load()));
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
    }
    void Throws() {
        ++calls;
        throw std::runtime_error("body failed");
    }
};

bool WaitFor(const std::function<bool()>& cond, int ms = 2000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look covers a condition that came true during the final sleep.
    return cond();
}

}  // namespace

TEST(WorkerThread, StartTwiceRunsOneThread) {
    Counter c;
    CSimpleJobT<Counter> job;
    job.Bind(&c, &Counter::Body);
    EXPECT_TRUE(job.Start());
    EXPECT_TRUE(job.Start());
    ASSERT_TRUE(WaitFor([&] { return c.calls > 20; }));
    job.Stop();
    EXPECT_EQ(c.maxInside.load(), 1);
    // Catches a second thread even if its calls never overlapped the first. The set is read
    // without its mutex, which relies on Stop having waited for the worker.
    EXPECT_EQ(c.ids.size(), 1u);
}

TEST(WorkerThread, StopOfANeverStartedJobReturnsAtOnce) {
    Counter c;
    CSimpleJobT<Counter> job;
    job.Bind(&c, &Counter::Body);
    auto t0 = std::chrono::steady_clock::now();
    job.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(c.calls.load(), 0);
}

TEST(WorkerThread, StopThenStartRunsTheBodyAgainAndNeverAfterStop) {
    Counter c;
    CSimpleJobT<Counter> job;
    job.Bind(&c, &Counter::Body);
    job.Start();
    ASSERT_TRUE(WaitFor([&] { return c.calls > 0; }));
    // Positive control: while the job runs, the same 30 ms sees the body
    // entered again (each call lasts about 1 ms).
    const int beforeWait = c.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GT(c.calls.load(), beforeWait);
    job.Stop();
    EXPECT_FALSE(job.IsRunning());  // the worker has ended: nothing is left to enter the body
    const int afterStop = c.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(c.calls.load(), afterStop);  // never entered after Stop returned
    EXPECT_EQ(c.inside.load(), 0);
    job.Start();
    ASSERT_TRUE(WaitFor([&] { return c.calls > afterStop; }));
    job.Stop();
    EXPECT_EQ(c.maxInside.load(), 1);
}

TEST(WorkerThread, PauseIsHonouredAndStopCutsItShort) {
    Counter c;
    CSimpleJobT<Counter> job;
    job.Bind(&c, &Counter::Body);
    job.SetPauseMs(100);
    job.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const int calls = c.calls.load();
    EXPECT_GE(calls, 1);
    // The body sleeps 1 ms itself, so calls starting at 0, 101, 202 and 303 ms would make four in
    // 350 ms. Without the pause there would be far more.
    EXPECT_LE(calls, 5);  // about one call per 100 ms, with slack
    auto t0 = std::chrono::steady_clock::now();
    job.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST(WorkerThread, StopWaitsForARunningBody) {
    Counter c;
    c.bodyMs = 500;  // longer than the first 200 ms of the wait
    CSimpleJobT<Counter> job;
    job.Bind(&c, &Counter::Body);
    job.Start();
    // Stop has to meet a body in progress; called earlier, it might end the job before any call.
    ASSERT_TRUE(WaitFor([&] { return c.inside > 0; }));
    job.Stop();
    EXPECT_EQ(c.inside.load(), 0);  // the body had returned
    EXPECT_EQ(c.calls.load(), 1);
}

TEST(WorkerThread, UnboundJobEndsAndStaysAttachedUntilStop) {
    // The worker reports its end from a thread-exit callback, which runs
    // after the worker's last act.
    struct EndReportingJob : CSimpleJobT<Counter> {
        std::atomic<bool> ended{false};
        ~EndReportingJob() override { Stop(); }
        void Run() override {
            boost::this_thread::at_thread_exit([this] { ended = true; });
            CSimpleJobT<Counter>::Run();
        }
    } job;
    job.Start();
    ASSERT_TRUE(WaitFor([&] { return job.ended.load(); }));  // the unbound body ended the worker
    EXPECT_TRUE(job.IsRunning());
    job.Stop();
    EXPECT_FALSE(job.IsRunning());
}

TEST(WorkerThread, AnExceptionFromTheBodyEndsOnlyThatThread) {
    Counter c;
    CSimpleJobT<Counter> job;
    job.Bind(&c, &Counter::Throws);
    // The worker's last act is the record of the exception that ended it.
    std::atomic<bool> ended{false};
    // The flag is atomic because the worker sets it through this hook while the test polls.
    yall::ProcessLogger().SetHookForTest([&](int, const std::string& record) {
        if (record.find("worker ended by an exception") != std::string::npos) ended = true;
    });
    job.Start();
    const bool sawEnd = WaitFor([&] { return ended.load(); }, 10000);
    // Removed before the assertion, which returns on failure: the logger would otherwise keep a
    // hook that refers to the local flag.
    yall::ProcessLogger().SetHookForTest(nullptr);
    ASSERT_TRUE(sawEnd);
    EXPECT_EQ(c.calls.load(), 1);
    job.Stop();
}

TEST(WorkerThread, StopFromTheWorkerItselfDoesNotJoin) {
    struct SelfStopper {
        CSimpleJobT<SelfStopper>* job = nullptr;
        std::atomic<int> calls{0};
        void Body() {
            // Only the first call stops the job. A thread cannot join itself, so this Stop has to
            // return without waiting for the worker.
            if (++calls == 1) job->Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } s;
    CSimpleJobT<SelfStopper> job;
    s.job = &job;
    job.Bind(&s, &SelfStopper::Body);
    job.Start();
    ASSERT_TRUE(WaitFor([&] { return s.calls > 2; }));  // still running after the ignored Stop
    job.Stop();
}

// A job bound with BindWaiting parks between passes. The longest wait is set
// far beyond every bound below, so only a wake-up can make them hold.
namespace {

struct WorkQueue {
    std::atomic<int> pending{0};
    std::atomic<int> taken{0};
    std::atomic<int> passes{0};
    void Pass() {
        ++passes;
        // The exchange empties the queue in one step: an increment made during a pass is either
        // taken now or left for the next one.
        taken += pending.exchange(0);
    }
    bool Ready() { return pending.load() != 0; }
};

constexpr uint32_t kNoBackstopMs = 60000;

}  // namespace

TEST(WaitingJob, WorkPublishedBetweenTheLastLookAndTheSleepWakesTheJob) {
    WorkQueue q;
    CSimpleJobT<WorkQueue> job;
    job.BindWaiting(&q, &WorkQueue::Pass, &WorkQueue::Ready, kNoBackstopMs);
    // The first time the job has looked and found nothing, another thread
    // publishes work and notifies before the job goes to sleep.
    std::atomic<bool> inWindow{false}, notified{false}, armed{true};
    CWorkSignalTestHook::SetBeforeSleep(job.Signal(), [&] {
        if (!armed.exchange(false)) return;
        inWindow = true;
        WaitFor([&] { return notified.load(); }, 5000);
    });
    std::thread producer([&] {
        WaitFor([&] { return inWindow.load(); }, 5000);
        ++q.pending;
        job.Notify();
        notified = true;
    });
    ASSERT_TRUE(job.Start());
    EXPECT_TRUE(WaitFor([&] { return q.taken.load() == 1; }, 10000));
    producer.join();
    job.Stop();
}

TEST(WaitingJob, EachNotifiedBurstIsTakenWhileAnUnnotifiedOneWaits) {
    WorkQueue q;
    CSimpleJobT<WorkQueue> job;
    job.BindWaiting(&q, &WorkQueue::Pass, &WorkQueue::Ready, kNoBackstopMs);
    // The pass after which the job last went to sleep (its look is done).
    std::atomic<int> sleptAfterPass{-1};
    CWorkSignalTestHook::SetBeforeSleep(job.Signal(), [&] { sleptAfterPass = q.passes.load(); });
    ASSERT_TRUE(job.Start());
    for (int burst = 1; burst <= 3; ++burst) {
        ASSERT_TRUE(WaitFor([&] { return job.Signal().IsParked(); }, 5000));
        for (int i = 0; i < 10; ++i) {
            ++q.pending;
            job.Notify();
        }
        EXPECT_TRUE(WaitFor([&] { return q.taken.load() == 10 * burst; }, 10000)) << "burst " << burst;
    }
    // Work that nobody signals stays until the next signal: the job sleeps.
    ASSERT_TRUE(WaitFor([&] { return sleptAfterPass.load() == q.passes.load(); }, 5000));
    const int passes = q.passes.load();
    ++q.pending;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(q.taken.load(), 30);
    job.Wake();
    EXPECT_TRUE(WaitFor([&] { return q.taken.load() == 31; }, 10000));
    EXPECT_LE(q.passes.load() - passes, 3);  // no pass per notification
    job.Stop();
}

TEST(WaitingJob, StopWhileParkedEndsTheJobAtOnce) {
    WorkQueue q;
    CSimpleJobT<WorkQueue> job;
    job.BindWaiting(&q, &WorkQueue::Pass, &WorkQueue::Ready, kNoBackstopMs);
    for (int round = 0; round < 2; ++round) {  // and again after a restart
        ASSERT_TRUE(job.Start());
        ASSERT_TRUE(WaitFor([&] { return job.Signal().IsParked(); }, 5000));
        const auto t0 = std::chrono::steady_clock::now();
        job.Stop();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(ms.count(), 10000) << "round " << round;
        EXPECT_FALSE(job.IsRunning());
        const int passes = q.passes.load();
        ++q.pending;
        job.Notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(q.passes.load(), passes);  // never entered after Stop
        // Positive control: the work was there to take; a started job takes it.
        ASSERT_TRUE(job.Start());
        EXPECT_TRUE(WaitFor([&] { return q.pending.load() == 0; }, 10000)) << "round " << round;
        job.Stop();
        q.pending = 0;
    }
}

namespace {

// A body that meets a Boost interruption point and swallows what it throws,
// as a sink's Boost wait inside a catch-all does.
struct SwallowingBody {
    std::atomic<int> calls{0};
    std::atomic<bool> giveUp{false};  // the test's way out when Stop hangs
    void Body() {
        ++calls;
        if (giveUp) throw boost::thread_interrupted();
        try {
            boost::this_thread::sleep_for(boost::chrono::milliseconds(2));
        } catch (...) {
        }
    }
    bool Ready() { return true; }
};

}  // namespace

// Stop ends the loop of every kind of job even when the body swallows the
// interruption meant for it.
TEST(WorkerThread, StopEndsAJobWhoseBodySwallowsTheInterruption) {
    enum class Kind { NoPause, Pause, Waiting };
    for (Kind kind : {Kind::NoPause, Kind::Pause, Kind::Waiting}) {
        SwallowingBody b;
        CSimpleJobT<SwallowingBody> job;
        if (kind == Kind::Waiting) {
            job.BindWaiting(&b, &SwallowingBody::Body, &SwallowingBody::Ready, 100, 1);
        } else {
            job.Bind(&b, &SwallowingBody::Body);
            if (kind == Kind::Pause) job.SetPauseMs(1);
        }
        ASSERT_TRUE(job.Start());
        ASSERT_TRUE(WaitFor([&] { return b.calls > 3; }));
        // Positive control: while the job runs, the same 20 ms sees the body
        // entered again (each call lasts about 2 ms).
        const int beforeWait = b.calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(b.calls.load(), beforeWait) << "kind " << static_cast<int>(kind);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            job.Stop();
            stopped = true;
        });
        EXPECT_TRUE(WaitFor([&] { return stopped.load(); }, 3000)) << "kind " << static_cast<int>(kind);
        b.giveUp = true;
        stopper.join();
        const int calls = b.calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(b.calls.load(), calls);  // never entered again
        EXPECT_FALSE(job.IsRunning());
    }
}
