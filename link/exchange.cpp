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

namespace {

// The reply time-out and the hundredths divisor are single-precision constants.
constexpr float REPLY_TIMEOUT_SECONDS = 1.0f;
constexpr float HUNDREDTHS_PER_SECOND = 100.0f;
// How many drain reads go by between two looks at the clock; the clock may
// pause its caller briefly, a read of a waiting byte does not.
constexpr unsigned DRAIN_CLOCK_EVERY = 64;

// Zero-terminated copy of CommandText handed to the port.
char CommandCopy[COMMAND_CAPACITY + 1];

// now on the clock, moved past midnight when it reads earlier than start.
Extended SecondsSince(Extended start) {
    Extended now = Real6ToReal(SecondsOfDay());
    if (now < start) now += SECONDS_PER_DAY;
    return now;
}

}  // namespace

Real6 SecondsOfDay() {
    uint16_t h = 0, m = 0, s = 0, c = 0;
    platform::GetTimeOfDay(&h, &m, &s, &c);
    int32_t whole = int32_t{h} * 3600 + int32_t{m} * 60 + int32_t{s};
    Extended seconds = static_cast<Extended>(whole) + static_cast<Extended>(c) / static_cast<Extended>(HUNDREDTHS_PER_SECOND);
    return RealToReal6(seconds).value;
}

void WaitSeconds(Extended delay) {
    WaitStartTime = SecondsOfDay();
    Extended start = Real6ToReal(WaitStartTime);
    // strictly greater: a clock that reads exactly start + delay waits on
    while (!(SecondsSince(start) > start + delay)) {
    }
}

int16_t ReadChar(int16_t /*portIndex*/, char* buffer) { return platform::ReadComm(PortId, buffer, 1); }

void DrainInput() {
    Extended start = Real6ToReal(SecondsOfDay());
    for (unsigned reads = 1;; ++reads) {
        // a port error reads again, like a discarded character
        if (ReadChar(ComPortIndex, NameText) == 0) return;
        if (reads >= DRAIN_MAX_READS) return;
        if (reads % DRAIN_CLOCK_EVERY == 0 && SecondsSince(start) > start + DRAIN_MAX_SECONDS) return;
    }
}

int16_t SendCommand(int16_t /*portIndex*/, const char* text, std::size_t count) {
    return platform::WriteComm(PortId, text, static_cast<int16_t>(count));
}

void SendCommandText() {
    CommandText.copyTo(CommandCopy, COMMAND_CAPACITY);
    SendCommand(ComPortIndex, CommandCopy, CommandText.length);
}

Real6 ReadReplyLine() {
    WaitStartTime = SecondsOfDay();
    Extended start = Real6ToReal(WaitStartTime);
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
        if (SecondsSince(start) > start + static_cast<Extended>(REPLY_TIMEOUT_SECONDS)) break;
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
