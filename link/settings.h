// What distinguishes one deliverable from the other, defined once per
// deliverable in build/ (and by the unit tests for their own build).
#pragma once

#include <cstdint>

namespace acqdrv {

extern const int16_t ComPortIndex;       // 0 drives COM1, anything else COM2
extern const char DescriptionText[];     // returned by DETAIL, Windows-1252
extern const char TitleText[];           // returned by TITRE

}  // namespace acqdrv
