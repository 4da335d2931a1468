// CPU time consumed, for the benchmarks' load figures.
#ifndef FPDCONN_PLATFORM_CPUTIME_H
#define FPDCONN_PLATFORM_CPUTIME_H

namespace fpd {
namespace platform {

// CPU seconds (user + system) used so far by the whole process.
double ProcessCpuSeconds();
// CPU seconds used so far by the calling thread.
double ThreadCpuSeconds();

}  // namespace platform
}  // namespace fpd

#endif
