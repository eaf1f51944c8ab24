// Settings of the unit-test build: it drives COM2, like the second deliverable.
#define ACQDRV_PORT_NUMBER 2
#include "build/settings.cpp"
