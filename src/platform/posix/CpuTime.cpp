/*
 * Reads the CPU time used by the process or the calling thread, in seconds, giving 0.0 when the
 * clock cannot be read.
 */
#include "platform/CpuTime.h"

#include <time.h>

namespace fpd {
namespace platform {

namespace {
double ClockSeconds(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double ProcessCpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace platform
}  // namespace fpd
