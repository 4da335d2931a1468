// Creating and destroying a connection object: median time, and the
// resident memory one new object adds, beside the object's size and beside
// a bare calloc+free of the same size measured in the same run.
#include "connection/ConnUdpTcp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <unistd.h>

namespace {

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

template <class F>
double MedianMicros(int runs, F&& f) {
    std::vector<double> t;
    t.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const int runs = 200;
    const double objectMiB = sizeof(CConnUdpTcp) / (1024.0 * 1024.0);

    // Warm up allocator and libraries once.
    DestroyFpdConnectionObj(CreateFpdConnectionObj());

    const long before = ResidentBytes();
    IFpdConnection* held = CreateFpdConnectionObj();
    const long added = ResidentBytes() - before;
    DestroyFpdConnectionObj(held);

    const double createDestroy = MedianMicros(runs, [] { DestroyFpdConnectionObj(CreateFpdConnectionObj()); });
    const double bareCalloc = MedianMicros(runs, [] {
        void* volatile p = std::calloc(1, sizeof(CConnUdpTcp));
        std::free(p);
    });

    std::printf("object size                : %.1f MiB\n", objectMiB);
    std::printf("resident added by one object: %.2f MiB  (goal <= 8 MiB; %.3f of the object's size)\n",
                added / (1024.0 * 1024.0), added / static_cast<double>(sizeof(CConnUdpTcp)));
    std::printf("create+destroy median      : %.1f us    (goal <= 2000 us)\n", createDestroy);
    std::printf("calloc+free baseline median: %.1f us    (ratio %.2fx)\n", bareCalloc,
                bareCalloc > 0 ? createDestroy / bareCalloc : 0.0);
    return 0;
}
