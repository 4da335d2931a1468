// CPU time consumed, for the benchmarks' load figures.
#ifndef FPDBENCH_CPUTIME_H
#define FPDBENCH_CPUTIME_H

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace fpdbench {

#ifdef _WIN32
// FILETIME counts 100 ns units.
inline double FileTimeSeconds(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<double>(v.QuadPart) * 1e-7;
}

// CPU seconds (user + system) used so far by the whole process.
inline double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    return FileTimeSeconds(kernel) + FileTimeSeconds(user);
}

// CPU seconds used so far by the calling thread.
inline double ThreadCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0.0;
    return FileTimeSeconds(kernel) + FileTimeSeconds(user);
}
#else
inline double ClockSeconds(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds (user + system) used so far by the whole process.
inline double ProcessCpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }
// CPU seconds used so far by the calling thread.
inline double ThreadCpuSeconds() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }
#endif

}  // namespace fpdbench

#endif
