// Settings of the unit-test build: it drives COM2, like the second deliverable.
#include "host/settings.h"

namespace acqdrv {

extern const int16_t ComPortIndex = 1;
extern const char ModuleName[] = "ACQDRV2";
extern const char ModuleDescription[] = "ACQDRV2.DLL";
extern const char DescriptionText[] = "DLL pour Orphy GTS en Com2:, par Vanterel, le 15 d\xE9" "cembre 99";
extern const char TitleText[] = "Orphy GTS, Com2:";

}  // namespace acqdrv
