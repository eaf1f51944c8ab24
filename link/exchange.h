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
// A drain takes at most this many reads: twice the largest input queue a
// port may have (the 1024 bytes asked for, but 4096 in a Linux tty), so a
// full queue always empties; beyond it the line is flooding or failing.
inline constexpr unsigned DRAIN_MAX_READS = 8192;
// ...and ends after this long on the clock whatever it still reads.
inline constexpr Extended DRAIN_MAX_SECONDS = 0.5_ext;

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

// Returns once the clock has moved strictly more than delay seconds past its
// reading at the start, also across midnight. Never returns earlier.
void WaitSeconds(Extended delay);

// One character from the port into buffer[0]: 1 when stored, 0 when none
// waits, negative on a port error. portIndex is unused.
int16_t ReadChar(int16_t portIndex, char* buffer);

// Discards what waits in the input queue. Always ends: after a read that
// finds nothing, or after DRAIN_MAX_READS reads, or DRAIN_MAX_SECONDS.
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
// and converts its number. Returns -(700 + characters received) without a
// carriage return, -771 when the line holds no number (or one too large for
// a Real6). Keeps the raw line in LastReplyText.
Real6 ReadReplyLine();

// Keeps only + - . / and the digits, in their order.
//   KeepNumericChars(" 12,5\r ") -> "125"
void KeepNumericChars(TextRef text);

}  // namespace acqdrv
