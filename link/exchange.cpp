// The device exchange over the port opened at start-up.
#include "link/exchange.h"

#include <cstring>
#include <string_view>

#include "link/settings.h"
#include "link/port.h"
#include "platform/clock.h"
#include "platform/comm.h"

namespace acqdrv {

ShortText<COMMAND_CAPACITY> CommandText;
char NameText[NAME_TEXT_CAPACITY + 1] = {};
ShortText<MAX_TEXT_LENGTH> ReplyAccumulator;
ShortText<MAX_TEXT_LENGTH> LastReplyText;
Real6 WaitStartTime = {};
bool PortAwaitsQuiet = false;
Real6 PortTakenTime = {};
bool PortTakenTimePending = false;

namespace {

// The reply time-out and the hundredths divisor are single-precision constants.
constexpr float REPLY_TIMEOUT_SECONDS = 1.0f;
constexpr float HUNDREDTHS_PER_SECOND = 100.0f;
// How many drain reads go by between two looks at the clock: a read of a
// waiting byte costs far less than a reading of the clock.
constexpr unsigned DRAIN_CLOCK_EVERY = 64;

// Zero-terminated copy of CommandText handed to the port.
char CommandCopy[COMMAND_CAPACITY + 1];

// A reading, moved past midnight when it is earlier than start.
Extended SinceStart(Extended reading, Extended start) {
    if (reading < start) reading += SECONDS_PER_DAY;
    return reading;
}

// now on the clock, moved past midnight when it reads earlier than start.
Extended SecondsSince(Extended start) { return SinceStart(Real6ToReal(SecondsOfDay()), start); }

// The clock's reading as hundredths since midnight.
int32_t HundredthOfDayNow() {
    uint16_t h = 0, m = 0, s = 0, c = 0;
    platform::GetTimeOfDay(&h, &m, &s, &c);
    return ((int32_t{h} * 60 + int32_t{m}) * 60 + int32_t{s}) * 100 + int32_t{c};
}

}  // namespace

Real6 SecondsAt(int32_t hundredthOfDay) {
    int32_t whole = hundredthOfDay / 100;
    auto c = static_cast<uint16_t>(hundredthOfDay % 100);
    Extended seconds = static_cast<Extended>(whole) + static_cast<Extended>(c) / static_cast<Extended>(HUNDREDTHS_PER_SECOND);
    return RealToReal6(seconds).value;
}

Real6 SecondsOfDay() { return SecondsAt(HundredthOfDayNow()); }

int32_t FirstHundredthPast(int32_t from, Extended start, Extended limit) {
    // no hundredth two or more before the delay's nearest whole hundredths can be past
    Extended hundredths = (limit - start) * 100;
    int32_t first = 1;
    if (hundredths > 3 && hundredths < MAX_PLANNED_HUNDREDTHS) first = RoundHalfEven(hundredths) - 2;
    for (int32_t k = first; k < MAX_PLANNED_HUNDREDTHS; ++k) {
        int32_t u = (from + k) % platform::HUNDREDTHS_PER_DAY;
        if (SinceStart(Real6ToReal(SecondsAt(u)), start) > limit) return u;
    }
    return (from + MAX_PLANNED_HUNDREDTHS) % platform::HUNDREDTHS_PER_DAY;
}

void WaitSeconds(Extended delay) {
    int32_t from = HundredthOfDayNow();
    WaitStartTime = SecondsAt(from);
    Extended start = Real6ToReal(WaitStartTime);
    int32_t end = FirstHundredthPast(from, start, start + delay);
    // strictly greater: a clock that reads exactly start + delay waits on
    while (!(SecondsSince(start) > start + delay)) {
        // nothing to read meanwhile: sleep until the hundredth that ends the wait
        platform::SleepUntilHundredth(end);
    }
}

namespace {

// Notes what a port call's result says of the taking of the port: held by
// another program, it is taken anew when it next answers.
void NoteResult(int16_t result) {
    if (result == platform::COMM_ERR_OPEN) {
        PortAwaitsQuiet = true;
        PortTakenTimePending = true;
    } else if (result >= 0 && PortTakenTimePending) {
        PortTakenTime = SecondsOfDay();
        PortTakenTimePending = false;
    }
}

// What a pass over the input queue found.
enum class Drained { Nothing, Discarded, PortFailing };

// Reads the queue until it is empty (DrainInput's bounds).
Drained DrainQueue() {
    Extended start = Real6ToReal(SecondsOfDay());
    unsigned failures = 0;
    bool discarded = false;
    for (unsigned reads = 1;; ++reads) {
        int16_t n = ReadChar(ComPortIndex, NameText);
        // the queue is empty
        if (n == 0) return discarded ? Drained::Discarded : Drained::Nothing;
        if (n > 0) discarded = true;
        // a port error reads again, like a discarded character, unless errors are all it gives
        failures = n < 0 ? failures + 1 : 0;
        if (failures >= DRAIN_MAX_FAILURES) return Drained::PortFailing;
        // a line flooding faster than it is read: the system discards the rest
        if (reads % DRAIN_CLOCK_EVERY == 0 && SecondsSince(start) > start + DRAIN_MAX_SECONDS) {
            platform::FlushComm(PortId, platform::COMM_RECEIVE_QUEUE);
            return Drained::Discarded;
        }
    }
}

// Waits on the port until the line has been quiet for TAKEN_QUIET_SECONDS
// since quietFrom (seconds on start's day, maybe before start), discarding
// what comes, until start + TAKEN_DRAIN_MAX_SECONDS at most. Returns false
// when the port failed meanwhile.
bool AwaitQuietLine(Extended start, Extended quietFrom) {
    Extended quietEnd = quietFrom + TAKEN_QUIET_SECONDS;
    const Extended giveUp = start + TAKEN_DRAIN_MAX_SECONDS;
    for (;;) {
        int32_t from = HundredthOfDayNow();
        Extended reading = Real6ToReal(SecondsAt(from));
        Extended now = SinceStart(reading, start);
        if (now > quietEnd) return true;
        // a line that keeps talking: the system discards the rest
        if (now > giveUp) {
            platform::FlushComm(PortId, platform::COMM_RECEIVE_QUEUE);
            return true;
        }
        // the wait is planned from this reading on
        Extended left = (quietEnd < giveUp ? quietEnd : giveUp) - now;
        int32_t until = FirstHundredthPast(from, reading, reading + left);
        int16_t woken = platform::WaitComm(PortId, until);
        if (woken < 0) return false;
        if (woken == 0) continue;
        // a byte came: it is stale, and the quiet starts again after it
        if (DrainQueue() == Drained::PortFailing) return false;
        quietEnd = SecondsSince(start) + TAKEN_QUIET_SECONDS;
    }
}

}  // namespace

void NotePortTaken() {
    PortAwaitsQuiet = true;
    PortTakenTime = SecondsOfDay();
    PortTakenTimePending = false;
}

int16_t ReadChar(int16_t /*portIndex*/, char* buffer) {
    int16_t n = platform::ReadComm(PortId, buffer, 1);
    NoteResult(n);
    return n;
}

void DrainInput() {
    Drained found = DrainQueue();
    if (!PortAwaitsQuiet || found == Drained::PortFailing || PortTakenTimePending) return;
    Extended start = Real6ToReal(SecondsOfDay());
    // the taking was earlier the same day, or before midnight
    Extended taken = Real6ToReal(PortTakenTime);
    if (taken > start) taken -= SECONDS_PER_DAY;
    // what was discarded may have come just now
    Extended quietFrom = found == Drained::Discarded ? start : taken;
    if (AwaitQuietLine(start, quietFrom)) PortAwaitsQuiet = false;
}

int16_t SendCommand(int16_t /*portIndex*/, const char* text, std::size_t count) {
    int16_t written = platform::WriteComm(PortId, text, static_cast<int16_t>(count));
    NoteResult(written);
    return written;
}

void SendCommandText() {
    CommandText.copyTo(CommandCopy, COMMAND_CAPACITY);
    SendCommand(ComPortIndex, CommandCopy, CommandText.length);
}

Real6 ReadReplyLine() {
    int32_t from = HundredthOfDayNow();
    WaitStartTime = SecondsAt(from);
    Extended start = Real6ToReal(WaitStartTime);
    Extended limit = start + static_cast<Extended>(REPLY_TIMEOUT_SECONDS);
    int32_t timeUp = FirstHundredthPast(from, start, limit);
    ReplyAccumulator.clear();
    std::memset(NameText, 0xE0, RECEIVE_FILL_LENGTH);
    NameText[RECEIVE_FILL_LENGTH] = '\0';

    for (;;) {
        int16_t n = ReadChar(ComPortIndex, NameText);
        if (n > 0) {
            // the received character as a text: a NUL makes it empty
            std::size_t available = std::strlen(NameText);
            std::size_t take = static_cast<std::size_t>(n) < available ? static_cast<std::size_t>(n) : available;
            ReplyAccumulator.append(std::string_view(NameText, take));
        }
        // a carriage return ends the reply, even in the pass where the second runs out
        if (ReplyAccumulator.contains('\r')) break;
        if (SecondsSince(start) > limit) break;
        // nothing came in this pass: wait for the next byte, or the end of the second
        if (n <= 0) platform::WaitComm(PortId, timeUp);
    }

    LastReplyText = ReplyAccumulator;
    if (!ReplyAccumulator.contains('\r')) {
        return IntToReal6(REPLY_TIMEOUT_BASE - static_cast<int32_t>(ReplyAccumulator.length));
    }

    ShortText<MAX_TEXT_LENGTH> padded;
    padded.append(' ');
    padded.append(ReplyAccumulator.view());
    padded.append(' ');
    ReplyAccumulator = padded;
    KeepNumericChars(ReplyAccumulator.ref());

    RealConversion number = TextToReal(ReplyAccumulator.view());
    if (number.errorPos != 0) return IntToReal6(REPLY_NOT_NUMERIC);
    Real6Conversion reply = RealToReal6(number.value);
    // a number beyond the Real6 range has no faithful value: report it as not numeric
    if (!reply.inRange) return IntToReal6(REPLY_NOT_NUMERIC);
    return reply.value;
}

void KeepNumericChars(TextRef text) {
    uint8_t kept = 0;
    for (uint8_t i = 0; i < *text.length; ++i) {
        char c = text.chars[i];
        if (c == '+' || (c >= '-' && c <= '9')) text.chars[kept++] = c;
    }
    *text.length = kept;
}

}  // namespace acqdrv
