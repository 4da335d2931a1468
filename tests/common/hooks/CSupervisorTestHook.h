// The tests' one way into a supervisor's private state: one pass run on the
// test's thread, the pass counter and the job. A test that needs another
// seam adds it here. (Its clock and link probe are the public Senses.)
#ifndef FPDCONN_TESTS_HOOKS_CSUPERVISORTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CSUPERVISORTESTHOOK_H

#include "supervision/Supervisor.h"

struct CSupervisorTestHook {
    // One pass as the job runs it: an exception is noted, not thrown.
    static void RunPass(CSupervisor& s) { s.RunSupervisionPass(); }
    // One pass without the job's catch.
    static void Pass(CSupervisor& s) { s.SupervisionPass(); }
    // The passes counted towards the next acting one (kPassesPerAction).
    static void SetRound(CSupervisor& s, int32_t round) { s.m_supervisionRound = round; }
    // True while the supervision job's thread runs.
    static bool JobRunning(CSupervisor& s) { return s.m_supervisionJob.IsRunning(); }
};

#endif
