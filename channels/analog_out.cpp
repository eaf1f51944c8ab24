// The analog output, channel 0: set raw or in volts, read back from the
// library's record, and its names.
#include "channels/channels.h"
#include "link/settings.h"
#include "link/exchange.h"
#include "link/fpu.h"

namespace acqdrv {

int16_t LastAnalogOutput = 0;
double PsadResult = 0.0;

namespace {

// Longest value text in an output command: "-32768" fits with room.
constexpr uint16_t VALUE_TEXT_LENGTH = 10;
constexpr double MAX_OUTPUT_VOLTS = 5.0;
constexpr int32_t OUTPUT_FULL_SCALE = 255;
constexpr int32_t OUTPUT_FULL_VOLTS = 5;

// "XSA " with the raw value in decimal and a carriage return.
void SendOutputCommand(int16_t raw) {
    ShortText<VALUE_TEXT_LENGTH> valueText;
    IntToText(raw, 0, VALUE_TEXT_LENGTH, valueText.ref());
    CommandText.assign("XSA ");
    CommandText.append(valueText.view());
    CommandText.append('\r');
    SendCommandText();
}

}  // namespace

int16_t SA(int16_t channel, int16_t value) {
    // the command goes out and is recorded whatever the arguments
    LastAnalogOutput = value;
    SendOutputCommand(value);
    if (channel == 0 && value > 0 && value < 255) return value;
    return INVALID_VALUE;
}

double SAD(int16_t channel, double volts) {
    if (channel != 0) return INVALID_REAL;
    // a NaN goes by its bits: a compare would load it, and a signalling
    // one is an invalid operation there
    if (fpu::IsNotANumber(volts)) return INVALID_REAL;
    if (!(volts >= 0.0 && volts <= MAX_OUTPUT_VOLTS)) return INVALID_REAL;
    Extended raw = static_cast<Extended>(volts) * OUTPUT_FULL_SCALE / OUTPUT_FULL_VOLTS;
    LastAnalogOutput = static_cast<int16_t>(RoundHalfEven(raw));
    // the device's "XSA " takes the raw value, as SA sends it
    SendOutputCommand(LastAnalogOutput);
    return volts;
}

double* PSAD(int16_t channel, const double* volts) {
    PsadResult = volts == nullptr ? INVALID_REAL : SAD(channel, *volts);
    return &PsadResult;
}

int16_t RSA(int16_t channel) { return channel == 0 ? LastAnalogOutput : INVALID_VALUE; }

double RSAD(int16_t channel) {
    if (channel != 0) return INVALID_REAL;
    int32_t scaled = int32_t{LastAnalogOutput} * OUTPUT_FULL_VOLTS;
    return static_cast<double>(static_cast<Extended>(scaled) / OUTPUT_FULL_SCALE);
}

const char* NSA(int16_t channel) { return channel == 0 ? "sortie analogique" : EmptyText; }

const char* NSAD(int16_t channel) { return channel == 0 ? "sortie 0-->5V" : EmptyText; }

}  // namespace acqdrv
