// The channel functions behind the exported entry points: analog inputs,
// the analog output, binary inputs and outputs. They run unlocked; the
// exported wrappers serialise them.
#pragma once

#include <cstdint>

#include "link/numtext.h"

namespace acqdrv {

inline constexpr int16_t INVALID_VALUE = -777;
inline constexpr double INVALID_REAL = -777.0;

inline constexpr int16_t ANALOG_INPUT_COUNT = 8;
inline constexpr int16_t BINARY_LINE_COUNT = 6;

// One-character texts "0" to "7" from which channel names take their digit.
extern const char DigitText[8][2];
// Volts per reading of 255, per analog input.
extern const Extended InputScale[ANALOG_INPUT_COUNT];
// Bit n set: 2 to the power n.
extern const uint8_t BitMask[8];
// The empty text returned for a rejected name request.
extern const char EmptyText[];

// Raw value of the last analog output command.
extern int16_t LastAnalogOutput;
// Bit n: binary output n was last set.
extern uint8_t BinaryOutputBits;
extern double PeadResult;
extern double PsadResult;

int16_t EA(int16_t channel);
double EAD(int16_t channel);
double* PEAD(int16_t channel);
const char* NEA(int16_t channel);
const char* NEAD(int16_t channel);

int16_t SA(int16_t channel, int16_t value);
double SAD(int16_t channel, double volts);
double* PSAD(int16_t channel, const double* volts);
int16_t RSA(int16_t channel);
double RSAD(int16_t channel);
const char* NSA(int16_t channel);
const char* NSAD(int16_t channel);

int16_t EB(int16_t channel);
int16_t SB(int16_t channel, int16_t state);
int16_t RSB(int16_t channel);
const char* NEB(int16_t channel);
const char* NSB(int16_t channel);

// 1 when bit n of value is set.
//   TestBit(0x24, 2) -> 1    TestBit(0x24, 3) -> 0
uint8_t TestBit(uint16_t value, uint8_t n);
// Sets or clears bit n of bits, leaving the others.
//   AssignBit(0x24, 5, false) -> 0x04
void AssignBit(uint8_t& bits, uint8_t n, bool state);

// Puts "<prefix><digit><suffix>" into NameText, cut to its 80 characters.
const char* BuildName(const char* prefix, const char* digit, std::string_view suffix);

}  // namespace acqdrv
