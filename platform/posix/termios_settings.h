// The line settings of a device control block in termios terms, kept apart
// from any port so that the mapping can be checked without a serial line.
#pragma once

#include <termios.h>

#include "platform/comm.h"

namespace acqdrv::platform::posix {

// Fills all of t with the raw, polled line that the library expects, with
// dcb's baud rate, data bits, parity and stop bits: no echo, no line editing,
// no signals, no translation of input or output bytes, receiver on, modem
// lines ignored (CLOCAL) and dropped at close (HUPCL), no hardware or software
// flow control, parity errors not checked, and reads that never wait (VMIN 0,
// VTIME 0). 1.5 stop bits run as 2.
// Returns 0, or COMM_ERR_BAUD_RATE, COMM_ERR_BYTE_SIZE, or COMM_ERR_DEFAULT
// for an unknown parity or stop-bit code (also mark or space parity where the
// system has no CMSPAR); then t is left as it was.
//   9600, 8, PARITY_NONE, STOP_BITS_1 -> B9600, CS8, no PARENB, no CSTOPB
//   1200, 7, PARITY_EVEN, STOP_BITS_2 -> B1200, CS7, PARENB, CSTOPB
//   110, 5, PARITY_MARK, STOP_BITS_1_5 -> B110, CS5, PARENB|CMSPAR|PARODD, CSTOPB
//   9601 baud -> COMM_ERR_BAUD_RATE;  9 data bits -> COMM_ERR_BYTE_SIZE
int16_t LineSettingsToTermios(const DCB& dcb, termios* t);

}  // namespace acqdrv::platform::posix
