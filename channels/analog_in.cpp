// Analog inputs 0 to 7: raw readings, readings in volts, and their names.
#include <cstring>

#include "channels/channels.h"
#include "link/settings.h"
#include "link/exchange.h"

namespace acqdrv {

const char DigitText[8][2] = {"0", "1", "2", "3", "4", "5", "6", "7"};
const Extended InputScale[ANALOG_INPUT_COUNT] = {5, 5, 5, 5, 0.1_ext, 0.1_ext, 1, 2};
const char EmptyText[] = "";
double PeadResult = 0.0;

namespace {

// Pause before a reading command, and between EA's command and its reading.
constexpr Extended PAUSE_BEFORE_COMMAND = 0.1_ext;
constexpr Extended PAUSE_BEFORE_READING = 0.2_ext;
constexpr Extended FULL_SCALE_COUNTS = 255;

bool IsAnalogInput(int16_t channel) { return static_cast<uint16_t>(channel) < ANALOG_INPUT_COUNT; }

// Pause, drain, and send "XEA " with the channel character, for every
// channel value: the range is tested only afterwards.
void OpenMeasurement(int16_t channel) {
    WaitSeconds(PAUSE_BEFORE_COMMAND);
    DrainInput();
    CommandText.assign("XEA ");
    CommandText.append(static_cast<char>((48 + channel) & 0xFF));
    CommandText.append('\r');
    SendCommandText();
}

}  // namespace

const char* BuildName(const char* prefix, const char* digit, std::string_view suffix) {
    ShortText<MAX_TEXT_LENGTH> name;
    name.assign(prefix);
    name.append(digit);
    name.append(suffix);
    name.copyTo(NameText, NAME_TEXT_CAPACITY);
    return NameText;
}

int16_t EA(int16_t channel) {
    OpenMeasurement(channel);
    if (!IsAnalogInput(channel)) return INVALID_VALUE;
    WaitSeconds(PAUSE_BEFORE_READING);
    return static_cast<int16_t>(RoundHalfEven(Real6ToReal(ReadReplyLine())));
}

double EAD(int16_t channel) {
    OpenMeasurement(channel);
    if (!IsAnalogInput(channel)) return INVALID_REAL;
    Extended volts = Real6ToReal(ReadReplyLine());
    // channel 6 spans 0 to 1 V: its reading is only divided
    if (channel != 6) volts *= InputScale[channel];
    volts /= FULL_SCALE_COUNTS;
    return static_cast<double>(volts);
}

double* PEAD(int16_t channel) {
    PeadResult = EAD(channel);
    return &PeadResult;
}

const char* NEA(int16_t channel) {
    if (!IsAnalogInput(channel)) return EmptyText;
    LastReplyText.copyTo(NameText, NAME_TEXT_CAPACITY);
    return NameText;
}

const char* NEAD(int16_t channel) {
    if (!IsAnalogInput(channel)) return EmptyText;
    return BuildName("Voie ", DigitText[channel], " (V)");
}

}  // namespace acqdrv
