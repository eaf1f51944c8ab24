// Serial-port services the library needs from the operating system: open a
// named COM port with its queues, build and apply a device control block from
// a MODE-style settings text, read and write bytes without waiting, wait for
// input until a time of day, discard what was received, close.
// One backend provides these per system (POSIX, Win32); the unit tests link a
// scripted fake instead. The library includes this header and nothing of the OS.
#pragma once

#include <cstdint>

namespace acqdrv::platform {

// Error codes returned by OpenComm (as a negative port id) and by the other
// calls. One line each; a backend maps its OS errors to these in one place.
inline constexpr int16_t COMM_ERR_BAD_ID = -1;     // no open port has this id
inline constexpr int16_t COMM_ERR_OPEN = -2;       // the port is held by another program
inline constexpr int16_t COMM_ERR_NOT_OPEN = -3;   // the device cannot be opened (missing, not a tty)
inline constexpr int16_t COMM_ERR_MEMORY = -4;     // queue sizes cannot be honoured
inline constexpr int16_t COMM_ERR_DEFAULT = -5;    // a settings text that cannot be read
inline constexpr int16_t COMM_ERR_ACCESS = -6;     // permission denied on the device
inline constexpr int16_t COMM_ERR_PATH_TOO_LONG = -7; // the port's path is longer than the system opens (PATH_MAX - 1)
inline constexpr int16_t COMM_ERR_HARDWARE = -10;  // the line failed (hang-up, I/O error)
inline constexpr int16_t COMM_ERR_BYTE_SIZE = -11; // data bits outside 5 to 8
inline constexpr int16_t COMM_ERR_BAUD_RATE = -12; // a baud rate the port cannot run
inline constexpr int16_t COMM_ERR_TX_FULL = -13;   // the line took no byte for too long: output stalled

// Parity codes of the DCB.
inline constexpr uint8_t PARITY_NONE = 0;
inline constexpr uint8_t PARITY_ODD = 1;
inline constexpr uint8_t PARITY_EVEN = 2;
inline constexpr uint8_t PARITY_MARK = 3;
inline constexpr uint8_t PARITY_SPACE = 4;

// Stop-bit codes of the DCB.
inline constexpr uint8_t STOP_BITS_1 = 0;
inline constexpr uint8_t STOP_BITS_1_5 = 1;
inline constexpr uint8_t STOP_BITS_2 = 2;

// Device control block: the line settings of one port. The library clears it,
// lets BuildCommDCB fill it from the settings text, then sets Id.
struct DCB {
    uint8_t Id;         // low 8 bits of the port id the settings are for
    uint32_t BaudRate;  // bits per second
    uint8_t ByteSize;   // data bits, 5 to 8
    uint8_t Parity;     // PARITY_*
    uint8_t StopBits;   // STOP_BITS_*
};

// Opens "COM1" or "COM2" with input and output queues of the given sizes.
// Returns the port id (>= 0) or a negative COMM_ERR_*. Never blocks on the line.
int16_t OpenComm(const char* deviceName, uint16_t inQueueSize, uint16_t outQueueSize);

// Reads a MODE-form settings text ("com1:96,n,8,1") into dcb's line fields
// (BaudRate, ByteSize, Parity, StopBits; Id is the caller's). The form is an
// optional "com1:" or "com2:" (any case), the baud rate, then optional
// ",parity" (n e o m s, any case), ",data bits" (5 to 8), ",stop bits"
// (1, 1.5, 2); a missing or empty field takes no parity, 8 data bits, 1 stop
// bit. Two baud digits are the MODE code of the rate (11 15 30 60 12 24 48 96
// 19); a longer number is the rate itself: one the codes stand for, or 38400,
// 57600, 115200.
// Returns 0, or COMM_ERR_DEFAULT when the text cannot be read; then dcb is
// left as it was. Touches no port.
//   "com1:96,n,8,1"   -> 9600 baud, PARITY_NONE, 8, STOP_BITS_1
//   "COM2:19,E,7,2"   -> 19200 baud, PARITY_EVEN, 7, STOP_BITS_2
//   "com1:11,m,5,1.5" -> 110 baud, PARITY_MARK, 5, STOP_BITS_1_5
//   "12"              -> 1200 baud, PARITY_NONE, 8, STOP_BITS_1
//   "com2:9600,o"     -> 9600 baud, PARITY_ODD, 8, STOP_BITS_1
//   "com1:96,,7"      -> 9600 baud, PARITY_NONE, 7, STOP_BITS_1
//   "com2:3"          -> COMM_ERR_DEFAULT (one baud digit)
//   "com2:"           -> COMM_ERR_DEFAULT (no baud rate)
//   "com1:97,n,8,1"   -> COMM_ERR_DEFAULT (no such rate code)
//   "com3:96,n,8,1"   -> COMM_ERR_DEFAULT (no such port)
int16_t BuildCommDCB(const char* settings, DCB* dcb);

// Applies dcb to the open port whose id has the low 8 bits dcb->Id.
// Returns 0 or a negative COMM_ERR_*: COMM_ERR_BAUD_RATE, COMM_ERR_BYTE_SIZE,
// or COMM_ERR_DEFAULT for a parity or stop-bit code it does not know; then
// the port keeps its settings.
int16_t SetCommState(const DCB* dcb);

// Takes at most count bytes that already wait in the input queue.
// Returns the number taken (0 when nothing waits) or a negative COMM_ERR_*.
// Never waits: a caller that wants a byte waits with WaitComm.
int16_t ReadComm(int16_t id, char* buffer, int16_t count);

// Waits until a byte waits in the input queue or GetTimeOfDay reads
// untilHundredthOfDay, whichever is first, and takes no byte (ReadComm
// does). A byte that arrives meanwhile ends the wait within about 0.1 ms.
// The hundredth is counted as SleepUntilHundredth counts it, and the wait
// is bounded the same way (at most two seconds, a passed hundredth at once);
// it may return early. Returns 1 when a byte waits, 0 when the time came,
// or a negative COMM_ERR_*; a port that is down, or an id of no port, is
// slept on until the hundredth (or the port's next try) and gives its code.
int16_t WaitComm(int16_t id, int32_t untilHundredthOfDay);

// The queue FlushComm discards.
inline constexpr int16_t COMM_RECEIVE_QUEUE = 1;

// Discards everything the port's receive queue holds, the system's buffers
// included (queue COMM_RECEIVE_QUEUE; any other gives COMM_ERR_DEFAULT).
// Returns 0 or a negative COMM_ERR_*. Never waits.
int16_t FlushComm(int16_t id, int16_t queue);

// Queues count bytes for sending. Returns count, or a negative COMM_ERR_*;
// only after COMM_ERR_TX_FULL (a line that stopped taking bytes) may part of
// them have gone out. Waits only while the system queue is full, and gives
// up when it takes nothing for a while (a fraction of a second).
int16_t WriteComm(int16_t id, const char* buffer, int16_t count);

// Closes the port. Returns 0 or a negative COMM_ERR_* (a bad id).
int16_t CloseComm(int16_t id);

}  // namespace acqdrv::platform
