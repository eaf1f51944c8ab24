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

void StoreTimeOfDay(int64_t localNs, uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths) {
    int64_t hundredth = localNs / NS_PER_HUNDREDTH;
    if (hours != nullptr) *hours = static_cast<uint16_t>(hundredth / 360'000);
    if (minutes != nullptr) *minutes = static_cast<uint16_t>(hundredth / 6'000 % 60);
    if (seconds != nullptr) *seconds = static_cast<uint16_t>(hundredth / 100 % 60);
    if (hundredths != nullptr) *hundredths = static_cast<uint16_t>(hundredth % 100);
}

}  // namespace acqdrv::platform
