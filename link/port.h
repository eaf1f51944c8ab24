// The one serial port of the library: opened and configured at start-up,
// closed by the library's step in the exit chain.
#pragma once

#include <cstdint>

#include "link/runtime.h"

namespace acqdrv {

// Id that OpenComm returned, or its negative error code. Written only by OpenPort.
extern int16_t PortId;

// "1" or "2": the digit of the settings text.
extern char PortDigit;

// MODE-form settings text with the port digit, baud, parity, data and stop
// bits still to fill in.
inline constexpr char PortSettingsTemplate[] = "com?:??,?,?,?";
inline constexpr unsigned PORT_SETTINGS_LENGTH = sizeof(PortSettingsTemplate) - 1;
static_assert(PORT_SETTINGS_LENGTH == 13);

// Queue sizes asked of OpenComm.
inline constexpr uint16_t PORT_QUEUE_SIZE = 1024;

// The head of the exit chain as the library's start-up found it.
extern ExitProc SavedExitProcedure;

// Opens COM1 (portIndex 0) or COM2 (any other index), builds the settings
// text and applies it. Never fails: a failed open leaves its code in PortId
// and the settings steps still run with it.
//   OpenPort(1, 96, 'n', 8, 1)  -> "COM2", "com2:96,n,8,1"
//   OpenPort(-1, 192, 'e', 7, 2) -> "COM2", "com2:19,e,7,2"
//   OpenPort(1, 3, 'n', 8, 1)   -> "com2:3" (the baud field's end cuts the text)
void OpenPort(int16_t portIndex, int16_t baudNumber, char parity, uint8_t dataBits, int16_t stopBits);

// Closes the port named by PortId (even a failed open's code); portIndex is unused.
void ClosePort(int16_t portIndex);

// The library's step of the exit chain: puts the previous head back, then
// closes the port.
void PortExitProcedure();

// The library's own start-up: hooks PortExitProcedure into the exit chain,
// then opens the port with ComPortIndex at 9600 baud, n, 8, 1. Never fails.
void LibraryStartup();

}  // namespace acqdrv
