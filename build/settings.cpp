// Settings of one deliverable, compiled once per deliverable with
// ACQDRV_PORT_NUMBER 1 (ACQDRV1, COM1) or 2 (ACQDRV2, COM2).
#include "link/settings.h"

#if !defined(ACQDRV_PORT_NUMBER) || (ACQDRV_PORT_NUMBER != 1 && ACQDRV_PORT_NUMBER != 2)
#error "ACQDRV_PORT_NUMBER must be 1 or 2"
#endif

#define ACQDRV_TEXT_(x) #x
#define ACQDRV_TEXT(x) ACQDRV_TEXT_(x)
#define ACQDRV_PORT_DIGIT ACQDRV_TEXT(ACQDRV_PORT_NUMBER)

namespace acqdrv {

extern const int16_t ComPortIndex = ACQDRV_PORT_NUMBER - 1;
// Windows-1252: the e acute of "décembre" is the byte 0xE9
extern const char DescriptionText[] = "DLL pour Orphy GTS en Com" ACQDRV_PORT_DIGIT ":, par Vanterel, le 15 d\xE9" "cembre 99";
extern const char TitleText[] = "Orphy GTS, Com" ACQDRV_PORT_DIGIT ":";

}  // namespace acqdrv
