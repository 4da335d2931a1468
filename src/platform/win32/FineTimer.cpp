// The multimedia timer's period: 1 ms while a connection is open. The system
// keeps the finest period any process asks for, and counts the requests.
#include "platform/FineTimer.h"

#include <windows.h>
#include <timeapi.h>

namespace fpd {
namespace platform {

namespace {
constexpr UINT kPeriodMs = 1;
}

bool BeginFineTimerPeriod() { return timeBeginPeriod(kPeriodMs) == TIMERR_NOERROR; }

void EndFineTimerPeriod() { timeEndPeriod(kPeriodMs); }

}  // namespace platform
}  // namespace fpd
