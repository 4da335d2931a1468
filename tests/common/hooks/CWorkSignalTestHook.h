// The tests' one way into a CWorkSignal's private state: the moment between
// the consumer's last look for work and its sleep.
#ifndef FPDCONN_TESTS_HOOKS_CWORKSIGNALTESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CWORKSIGNALTESTHOOK_H

#include "support/SimpleThread.h"

#include <functional>
#include <utility>

struct CWorkSignalTestHook {
    // Runs f on the consumer after its last look found no work, just before
    // it sleeps. Only while the consumer does not run.
    static void SetBeforeSleep(CWorkSignal& s, std::function<void()> f) { s.m_beforeSleepForTest = std::move(f); }
};

#endif
