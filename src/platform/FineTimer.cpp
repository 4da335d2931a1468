/*
 * Keeps at most one fine-timer request per object and a process-wide count of them; the exchange
 * on m_held filters out repeated calls.
 */
#include "platform/FineTimer.h"

namespace fpd {
namespace platform {

namespace {
std::atomic<int> g_requests{0};
}

bool CFineTimer::Acquire() {
    if (m_held.exchange(true)) return true;
    // Counted before the system answers, so a refused request counts too, until Release.
    g_requests.fetch_add(1);
    m_granted = BeginFineTimerPeriod();
    return m_granted;
}

void CFineTimer::Release() {
    if (!m_held.exchange(false)) return;
    if (m_granted) EndFineTimerPeriod();
    m_granted = false;
    g_requests.fetch_sub(1);
}

int FineTimerRequests() { return g_requests.load(); }

}  // namespace platform
}  // namespace fpd
