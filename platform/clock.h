// The local time of day, in the units the library times its waits with.
#pragma once

#include <cstdint>

namespace acqdrv::platform {

// Stores the local time of day: hours 0-23, minutes 0-59, seconds 0-59,
// hundredths 0-99. Called in tight loops: a backend may pause a caller that
// reads the same hundredth again, for at most about a millisecond, so that a
// wait costs next to no CPU; it never pauses longer than that.
void GetTimeOfDay(uint16_t* hours, uint16_t* minutes, uint16_t* seconds, uint16_t* hundredths);

}  // namespace acqdrv::platform
