// The OS-neutral planning of the backends' waits.
#include "platform/wait_plan.h"

namespace acqdrv::platform {

int64_t NsUntilHundredth(int64_t localNs, int32_t target) {
    int64_t targetNs = int64_t{target} * NS_PER_HUNDREDTH;
    int64_t ahead = ((targetNs - localNs) % NS_PER_DAY + NS_PER_DAY) % NS_PER_DAY;
    // inside the target hundredth already, or past it
    if (NS_PER_DAY - ahead < NS_PER_HUNDREDTH || ahead == 0) return 0;
    if (ahead > PASSED_AHEAD_NS) return 0;
    return ahead < MAX_WAIT_NS ? ahead : MAX_WAIT_NS;
}

int64_t PlanTimerNs(int64_t leftNs, int64_t overrunNs) {
    if (leftNs <= 0) return 0;
    // the latest the timer may be set for and still wake inside the target hundredth
    int64_t latest = leftNs + NS_PER_HUNDREDTH - TIMER_MARGIN_NS - overrunNs;
    int64_t plan = leftNs < latest ? leftNs : latest;
    return plan > 0 ? plan : 0;
}

}  // namespace acqdrv::platform
