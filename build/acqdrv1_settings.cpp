// Settings of the ACQDRV1 deliverable: it drives COM1.
#include "host/settings.h"

namespace acqdrv {

extern const int16_t ComPortIndex = 0;
extern const char ModuleName[] = "ACQDRV1";
extern const char ModuleDescription[] = "ACQDRV1.DLL";
extern const char DescriptionText[] = "DLL pour Orphy GTS en Com1:, par Vanterel, le 15 d\xE9" "cembre 99";
extern const char TitleText[] = "Orphy GTS, Com1:";

}  // namespace acqdrv
