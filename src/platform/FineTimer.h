// Sleep granularity for the life of an open connection.
//
// The dispatch jobs pause 2 ms and the I/O thread 1-5 ms; Windows rounds
// such sleeps up to its scheduler tick (15.6 ms by default) unless the
// process asks for a finer timer, so each open connection holds one request
// for 1 ms resolution. Elsewhere sleeps are fine already and the request
// only counts.
#ifndef FPDCONN_PLATFORM_FINETIMER_H
#define FPDCONN_PLATFORM_FINETIMER_H

#include <atomic>

namespace fpd {
namespace platform {

class CFineTimer {
public:
    CFineTimer() = default;
    ~CFineTimer() { Release(); }
    CFineTimer(const CFineTimer&) = delete;
    CFineTimer& operator=(const CFineTimer&) = delete;

    // Idempotent: a held request is not taken twice, nor released twice.
    // Acquire is false when the system refused the finer resolution.
    bool Acquire();
    void Release();

private:
    std::atomic<bool> m_held{false};
    bool m_granted = false;  // written only by the thread that changes m_held
};

// Requests held in this process (for tests).
int FineTimerRequests();

// The system calls behind CFineTimer: Begin is true when the finer
// resolution was granted; only a granted request is ended.
bool BeginFineTimerPeriod();
void EndFineTimerPeriod();

}  // namespace platform
}  // namespace fpd

#endif
