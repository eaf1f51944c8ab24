// Device exchange: the clock and waits, draining stale input, sending a
// command line and collecting a reply line with its one-second time-out.
// Everything is polled on the caller's thread; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/numtext.h"
#include "link/real6.h"
#include "link/text.h"

namespace acqdrv {

// Longest command: "XSA " + a 23-character real text + carriage return, with room to spare.
inline constexpr std::size_t COMMAND_CAPACITY = 32;
// Names handed to the host hold at most 80 characters and a terminator.
inline constexpr std::size_t NAME_TEXT_CAPACITY = 80;
// Bytes of NameText filled with 0xE0 before a reply read: the receive slot and seven behind it.
inline constexpr std::size_t RECEIVE_FILL_LENGTH = 8;
// A drain reads until the queue is empty, for this long at most: the largest
// backlog a system holds (tens of KiB in a tty's buffers) is read in a few
// milliseconds; a line that floods faster than it is read is cut off here, and
// the system discards what it still holds, so nothing received before the
// drain is left behind.
inline constexpr Extended DRAIN_MAX_SECONDS = 0.1_ext;
// ...and gives up on a port that gives only errors after this many in a row
// (a port that is down or failing answers every read at once).
inline constexpr unsigned DRAIN_MAX_FAILURES = 16;
// Once the library has taken its port (at load, or when a program that held
// it let it go), the program before it may have left a command whose answer
// is still on its way: the next drain reads on until the line has been quiet
// this long, counted from the taking or from the last byte that came. The
// device answers within EA's 0.2 s pause; the rest is room for a network hop.
// An answer later than this can still reach the next reading: the replies
// carry nothing that tells whose command they answer.
inline constexpr Extended TAKEN_QUIET_SECONDS = 0.3_ext;
// ...and for this long at most, then the port's receive queue is flushed: a
// line that keeps talking cannot hold the first reading for longer.
inline constexpr Extended TAKEN_DRAIN_MAX_SECONDS = 1.0_ext;

inline constexpr int32_t REPLY_TIMEOUT_BASE = -700;
inline constexpr int32_t REPLY_NOT_NUMERIC = -771;
inline constexpr Extended SECONDS_PER_DAY = 86400;

extern ShortText<COMMAND_CAPACITY> CommandText;
extern char NameText[NAME_TEXT_CAPACITY + 1];
extern ShortText<MAX_TEXT_LENGTH> ReplyAccumulator;
extern ShortText<MAX_TEXT_LENGTH> LastReplyText;
extern Real6 WaitStartTime;

// Seconds since midnight with hundredths, 0 to 86399.99, as a Real6.
Real6 SecondsOfDay();

// The same for a reading given as hundredths since midnight
// (0 to 8'639'999), by the same arithmetic.
//   SecondsAt(6'840'000) -> 68400.0;  SecondsAt(8'639'999) -> 86399.99 as a Real6
Real6 SecondsAt(int32_t hundredthOfDay);

// The first hundredth of the day after from at which a wait that started on
// from's reading, start, ends: the clock's reading, moved past midnight when
// it is smaller than start, is strictly greater than limit. So a wait knows
// the hundredth it sleeps for. At most MAX_PLANNED_HUNDREDTHS ahead.
//   from 12:00:00.00, limit start + 0.1 -> 12:00:00.10 or .11 (by the Real6 rounding)
int32_t FirstHundredthPast(int32_t from, Extended start, Extended limit);

// Longest wait planned: far beyond the one-second reply time.
inline constexpr int32_t MAX_PLANNED_HUNDREDTHS = 1000;

// Returns once the clock has moved strictly more than delay seconds past its
// reading at the start, also across midnight. Never returns earlier. Between
// two readings it sleeps until the hundredth on which the wait ends.
void WaitSeconds(Extended delay);

// True from the taking of the port until a drain has found its line quiet.
extern bool PortAwaitsQuiet;
// When the port was taken (a time of day), once it answers after the taking.
extern Real6 PortTakenTime;
// True while a port found held by another program has not answered since.
extern bool PortTakenTimePending;

// Records that the library has just taken its port: the next drain waits for
// the line to be quiet (TAKEN_QUIET_SECONDS). OpenPort calls it.
void NotePortTaken();

// One character from the port into buffer[0]: 1 when stored, 0 when none
// waits, negative on a port error. portIndex is unused. A port found held by
// another program is taken anew once it answers (NotePortTaken's rule).
int16_t ReadChar(int16_t portIndex, char* buffer);

// Discards what waits in the input queue: after it nothing is left of what
// the port held when it began. Always ends: after a read that finds nothing,
// after DRAIN_MAX_FAILURES failed reads in a row, or after DRAIN_MAX_SECONDS,
// when the port's receive queue is flushed instead. After the port was
// taken it then waits on the port until the line has been quiet for
// TAKEN_QUIET_SECONDS, discarding what comes, for TAKEN_DRAIN_MAX_SECONDS at
// most (then flushing); later drains never wait.
void DrainInput();

// Writes the first count bytes of text, a zero-terminated copy of a
// command, and nothing else. count is the command's own length, so a
// command whose channel character is NUL still goes out whole, carriage
// return included. Returns the count written or a negative port error.
// portIndex is unused.
int16_t SendCommand(int16_t portIndex, const char* text, std::size_t count);

// Sends CommandText as exactly its characters, from a zero-terminated copy.
void SendCommandText();

// Collects one reply line, ending at a carriage return or after one second,
// and converts its number. After a pass that read nothing it waits on the
// port until a byte comes or the second ends. Returns -(700 + characters received) without a
// carriage return, -771 when the line holds no number (or one too large for
// a Real6). Keeps the raw line in LastReplyText.
Real6 ReadReplyLine();

// Keeps only + - . / and the digits, in their order.
//   KeepNumericChars(" 12,5\r ") -> "125"
void KeepNumericChars(TextRef text);

}  // namespace acqdrv
