// Linux sleeps with high-resolution timers: nothing to request.
#include "platform/FineTimer.h"

namespace fpd {
namespace platform {

bool BeginFineTimerPeriod() { return true; }
void EndFineTimerPeriod() {}

}  // namespace platform
}  // namespace fpd
