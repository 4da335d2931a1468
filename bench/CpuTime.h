// CPU time consumed, for the benchmarks' load figures.
#ifndef FPDBENCH_CPUTIME_H
#define FPDBENCH_CPUTIME_H

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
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

// Ids of this process's threads now (from /proc/self/task).
inline std::vector<long> ThreadIds() {
    std::vector<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
        }
        ::closedir(dir);
    }
    return ids;
}

// The ids in `after` that are not in `before`: the threads started between.
inline std::vector<long> NewThreadIds(const std::vector<long>& before, const std::vector<long>& after) {
    std::vector<long> added;
    for (long id : after) {
        bool known = false;
        for (long old : before) known = known || old == id;
        if (!known) added.push_back(id);
    }
    return added;
}

// CPU seconds used so far by the given threads of this process, to the
// nanosecond (the first field of their schedstat); a thread that has ended
// counts nothing.
inline double ThreadsCpuSeconds(const std::vector<long>& ids) {
    double seconds = 0.0;
    for (long id : ids) {
        const std::string path = "/proc/self/task/" + std::to_string(id) + "/schedstat";
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) seconds += static_cast<double>(ns) * 1e-9;
            std::fclose(f);
        }
    }
    return seconds;
}
#endif

}  // namespace fpdbench

#endif
