// The tests' one way into a CLogAble's private state: its logger accessor.
#ifndef FPDCONN_TESTS_HOOKS_CLOGABLETESTHOOK_H
#define FPDCONN_TESTS_HOOKS_CLOGABLETESTHOOK_H

#include "support/Log.h"

struct CLogAbleTestHook {
    // Leaves the accessor without a getter (Logger then throws).
    static void ClearGetter(CLogAble& a) { a.m_logGetter.clear(); }
};

#endif
