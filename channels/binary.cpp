// Binary inputs and outputs 0 to 5: readings, set and reset, the record of
// the outputs, and their names.
#include "channels/channels.h"
#include "link/settings.h"
#include "link/exchange.h"

namespace acqdrv {

// Turns binary line requests into short text commands and keeps the commanded outputs as bits of
// one byte. EB asks the device and parses its reply, while SB sends a set or reset and then
// updates the byte. RSB answers from that byte alone, so it reports the last command and not a
// measured state.
const uint8_t BitMask[8] = {1, 2, 4, 8, 16, 32, 64, 128};
uint8_t BinaryOutputBits = 0;

namespace {

constexpr Extended PAUSE_BEFORE_COMMAND = 0.1_ext;

bool IsBinaryLine(int16_t number) { return number >= 0 && number < BINARY_LINE_COUNT; }

// "<word><line character>" and a carriage return in CommandText.
void BuildLineCommand(const char* word, int16_t number) {
    CommandText.assign(word);
    // 48 is the character '0', so 3 becomes '3'. EB also passes numbers outside 0 to 5, and the
    // mask keeps just the low byte of the sum.
    CommandText.append(static_cast<char>((48 + number) & 0xFF));
    CommandText.append('\r');
}

}  // namespace

uint8_t TestBit(uint16_t value, uint8_t n) { return static_cast<uint8_t>((value >> n) & 1u); }

void AssignBit(uint8_t& bits, uint8_t n, bool state) {
    if (state)
        bits = static_cast<uint8_t>(bits | BitMask[n]);
    else
        bits = static_cast<uint8_t>(bits & ~BitMask[n]);
}

int16_t EB(int16_t number) {
    WaitSeconds(PAUSE_BEFORE_COMMAND);
    DrainInput();
    BuildLineCommand("XEBIT ", number);
    // the command is sent from a zero-terminated copy in NameText
    CommandText.copyTo(NameText, NAME_TEXT_CAPACITY);
    SendCommand(ComPortIndex, NameText, CommandText.length);
    // An out-of-range number is refused only after its command has gone out, and no reply is read
    // for it.
    if (!IsBinaryLine(number)) return INVALID_VALUE;
    return static_cast<int16_t>(RoundHalfEven(Real6ToReal(ReadReplyLine())));
}

int16_t SB(int16_t number, int16_t state) {
    if (!IsBinaryLine(number)) return INVALID_VALUE;
    if (state != 0 && state != 1) return INVALID_VALUE;
    BuildLineCommand(state == 1 ? "XSBIT " : "XRBIT ", number);
    SendCommandText();
    AssignBit(BinaryOutputBits, static_cast<uint8_t>(number), state == 1);
    return state;
}

int16_t RSB(int16_t number) {
    uint8_t line = static_cast<uint8_t>(number & 0xFF);
    if (line >= BINARY_LINE_COUNT) return INVALID_VALUE;
    return TestBit(BinaryOutputBits, line);
}

const char* NEB(int16_t number) {
    if (!IsBinaryLine(number)) return EmptyText;
    return BuildName("Entr\xE9" "e binaire ", DigitText[number], LastReplyText.view());
}

const char* NSB(int16_t number) {
    if (!IsBinaryLine(number)) return EmptyText;
    return BuildName("sortie binaire ", DigitText[number], {});
}

}  // namespace acqdrv
