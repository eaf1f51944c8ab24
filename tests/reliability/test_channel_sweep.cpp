// Every entry point called with every 16-bit channel value on the fake
// platform: the result its channel rule gives, the exact bytes on the wire
// (or none), the records left alone by refused calls, and names that stay
// inside the 80-character name buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "acqdrv.h"
#include "fakes/library_state.h"
#include "link/extended.h"

using acqdrv::operator""_ext;

namespace acqdrv {
namespace {

using fake::Fake;
using fake::Micros;

constexpr int FIRST_VALUE = -32768;
constexpr int LAST_VALUE = 32767;
constexpr int VALUE_COUNT = LAST_VALUE - FIRST_VALUE + 1;
// One hundredth per clock reading: waits of the fake clock cost a dozen
// readings, so that 65536 rounds of readings run in well under a second.
constexpr Micros SWEEP_CLOCK_STEP = 10'000;
// Mismatches listed in full before the rest are only counted.
constexpr std::size_t MISMATCHES_SHOWN = 20;

// Reply of the fake device: analog input c reads 16 c + 8, binary input b reads b % 2.
int AnalogReading(int channel) { return 16 * channel + 8; }
int BinaryReading(int bit) { return bit % 2; }

// Volts of a reading as the channel's range gives them.
double Volts(int channel, int reading) {
    static const acqdrv::Extended factor[8] = {5, 5, 5, 5, 0.1_ext, 0.1_ext, 1, 2};
    acqdrv::Extended v = reading;
    if (channel != 6) v *= factor[channel];
    return static_cast<double>(v / 255);
}

char ChannelCharacter(int value) { return static_cast<char>((48 + value) & 0xFF); }

// A reading command as it goes on the wire: whole, even for a channel whose
// character is NUL (48 + value a multiple of 256).
std::string ReadingCommand(const char* word, int value) {
    return std::string(word) + ChannelCharacter(value) + "\r";
}

class ChannelSweep : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetLibraryState();
        PortId = 1;
        Fake().stepPerReading = SWEEP_CLOCK_STEP;
        // answers the reading commands of valid channels only, as the device does
        Fake().onWrite = [](const std::string& bytes) {
            Micros at = Fake().now + 2 * SWEEP_CLOCK_STEP;
            if (bytes.size() == 6 && bytes.rfind("XEA ", 0) == 0 && bytes[4] >= '0' && bytes[4] <= '7')
                Fake().Reply(std::to_string(AnalogReading(bytes[4] - '0')) + "\r", at);
            if (bytes.size() == 8 && bytes.rfind("XEBIT ", 0) == 0 && bytes[6] >= '0' && bytes[6] <= '5')
                Fake().Reply(std::to_string(BinaryReading(bytes[6] - '0')) + "\r", at);
        };
    }
    void TearDown() override {
        std::ostringstream shown;
        for (const std::string& m : mismatches) shown << "\n  " << m;
        EXPECT_EQ(mismatchCount, 0u) << "first mismatches:" << shown.str();
    }

    // Collects a mismatch instead of failing at once: a broken rule would
    // otherwise print 65536 failures.
    template <typename A, typename B>
    void Same(const A& actual, const B& expected, int value, const char* what) {
        if (actual == expected) return;
        ++mismatchCount;
        if (mismatches.size() < MISMATCHES_SHOWN) {
            std::ostringstream m;
            m << what << " with " << value << ": got " << actual << ", expected " << expected;
            mismatches.push_back(m.str());
        }
    }
    // The bytes written since the last call of Wire.
    static std::string Wire() {
        std::string w = Fake().written;
        Fake().written.clear();
        Fake().events.clear();
        return w;
    }
    // A name must be terminated inside the name buffer, or be a constant text.
    void NameInBounds(const char* name, int value, const char* what) {
        Same(name != nullptr, true, value, what);
        if (name == NameText) Same(std::memchr(NameText, 0, sizeof NameText) != nullptr, true, value, what);
    }

    std::vector<std::string> mismatches;
    std::size_t mismatchCount = 0;
};

TEST_F(ChannelSweep, ReadingEntryPoints) {
    std::string lastReply;  // the raw line of the last reading that read a reply
    int rounds = 0;
    for (int value = FIRST_VALUE; value <= LAST_VALUE; ++value) {
        const auto ch = static_cast<int16_t>(value);
        const bool analog = value >= 0 && value <= 7;
        const bool binary = value >= 0 && value <= 5;
        const std::string xea = ReadingCommand("XEA ", value);
        const std::string xebit = ReadingCommand("XEBIT ", value);

        Same(::EA(ch), analog ? AnalogReading(value) : -777, value, "EA");
        Same(Wire(), xea, value, "EA wire");
        if (analog) lastReply = std::to_string(AnalogReading(value)) + "\r";

        Micros start = Fake().now;
        Same(::EAD(ch), analog ? Volts(value, AnalogReading(value)) : -777.0, value, "EAD");
        // a refused channel reads no reply: only the pause before the command
        if (!analog) Same(Fake().now - start < 200'000, true, value, "EAD refused without a reply read");
        Same(Wire(), xea, value, "EAD wire");

        double* pead = ::PEAD(ch);
        Same(pead, &PeadResult, value, "PEAD address");
        Same(*pead, analog ? Volts(value, AnalogReading(value)) : -777.0, value, "PEAD");
        Same(Wire(), xea, value, "PEAD wire");

        const char* nea = ::NEA(ch);
        NameInBounds(nea, value, "NEA");
        Same(std::string(nea), analog ? lastReply : "", value, "NEA");
        const char* nead = ::NEAD(ch);
        NameInBounds(nead, value, "NEAD");
        Same(std::string(nead), analog ? "Voie " + std::to_string(value) + " (V)" : "", value, "NEAD");

        Same(::EB(ch), binary ? BinaryReading(value) : -777, value, "EB");
        Same(Wire(), xebit, value, "EB wire");
        if (binary) lastReply = std::to_string(BinaryReading(value)) + "\r";
        const char* neb = ::NEB(ch);
        NameInBounds(neb, value, "NEB");
        Same(std::string(neb), binary ? "Entr\xE9" "e binaire " + std::to_string(value) + lastReply : "", value, "NEB");
        Same(Wire(), "", value, "names send nothing");
        ++rounds;
    }
    EXPECT_EQ(rounds, VALUE_COUNT);
    std::cout << "channel values swept through EA, EAD, PEAD, NEA, NEAD, EB, NEB: " << rounds << "\n";
}

TEST_F(ChannelSweep, OutputAndReadBackEntryPoints) {
    int rounds = 0;
    const double volts = 2.5;
    for (int value = FIRST_VALUE; value <= LAST_VALUE; ++value) {
        const auto ch = static_cast<int16_t>(value);
        const bool binary = value >= 0 && value <= 5;
        const int low8 = value & 0xFF;

        // SA sends and records whatever the channel; only its result tells
        Same(::SA(ch, 100), value == 0 ? 100 : -777, value, "SA");
        Same(Wire(), std::string("XSA 100\r"), value, "SA wire");
        Same(LastAnalogOutput, 100, value, "SA record");

        Same(::SAD(ch, volts), value == 0 ? volts : -777.0, value, "SAD");
        Same(Wire(), std::string(value == 0 ? "XSA 128\r" : ""), value, "SAD wire");
        Same(LastAnalogOutput, value == 0 ? 128 : 100, value, "SAD record");
        double* psad = ::PSAD(ch, &volts);
        Same(psad, &PsadResult, value, "PSAD address");
        Same(*psad, value == 0 ? volts : -777.0, value, "PSAD");
        Same(Wire(), std::string(value == 0 ? "XSA 128\r" : ""), value, "PSAD wire");

        const int16_t recorded = LastAnalogOutput;
        Same(::RSA(ch), value == 0 ? recorded : -777, value, "RSA");
        Same(::RSAD(ch), value == 0 ? static_cast<double>(static_cast<acqdrv::Extended>(recorded * 5) / 255) : -777.0,
             value, "RSAD");
        Same(std::string(::NSA(ch)), value == 0 ? "sortie analogique" : "", value, "NSA");
        Same(std::string(::NSAD(ch)), value == 0 ? "sortie 0-->5V" : "", value, "NSAD");

        // binary outputs: bits of other outputs never move
        const uint8_t before = BinaryOutputBits;
        Same(::SB(ch, 1), binary ? 1 : -777, value, "SB set");
        Same(Wire(), binary ? "XSBIT " + std::to_string(value) + "\r" : "", value, "SB set wire");
        Same(int{BinaryOutputBits}, binary ? (before | (1 << value)) : before, value, "SB set record");
        Same(::RSB(ch), low8 < 6 ? (BinaryOutputBits >> low8) & 1 : -777, value, "RSB after set");
        Same(::SB(ch, 0), binary ? 0 : -777, value, "SB reset");
        Same(Wire(), binary ? "XRBIT " + std::to_string(value) + "\r" : "", value, "SB reset wire");
        Same(int{BinaryOutputBits}, binary ? (before & ~(1 << value)) : before, value, "SB reset record");
        Same(::RSB(ch), low8 < 6 ? (BinaryOutputBits >> low8) & 1 : -777, value, "RSB after reset");
        const char* nsb = ::NSB(ch);
        NameInBounds(nsb, value, "NSB");
        Same(std::string(nsb), binary ? "sortie binaire " + std::to_string(value) : "", value, "NSB");

        // leave outputs 1 and 4 set, so that RSB has both states to report
        if (value == 1 || value == 4) {
            ::SB(ch, 1);
            Wire();
        }
        ++rounds;
    }
    EXPECT_EQ(BinaryOutputBits, 0x12);
    EXPECT_EQ(rounds, VALUE_COUNT);
    std::cout << "channel values swept through SA, SAD, PSAD, RSA, RSAD, NSA, NSAD, SB, RSB, NSB: " << rounds << "\n";
}

TEST_F(ChannelSweep, SecondArgumentsAndArgumentsNeverRead) {
    AcqdrvDirectoryEntry* table = ::DLLFUNCTIONDIRECTORY(0);
    for (int value = FIRST_VALUE; value <= LAST_VALUE; ++value) {
        const auto v = static_cast<int16_t>(value);
        Same(::SA(0, v), value > 0 && value < 255 ? value : -777, value, "SA value");
        Same(Wire(), "XSA " + std::to_string(value) + "\r", value, "SA value wire");
        Same(::RSA(0), value, value, "RSA of the value");
        Same(::RSAD(0), static_cast<double>(static_cast<acqdrv::Extended>(value * 5) / 255), value, "RSAD of the value");

        const uint8_t before = BinaryOutputBits;
        Same(::SB(2, v), value == 0 || value == 1 ? value : -777, value, "SB state");
        const char* word = value == 1 ? "XSBIT 2\r" : "XRBIT 2\r";
        Same(Wire(), std::string(value == 0 || value == 1 ? word : ""), value, "SB state wire");
        if (value != 0 && value != 1) Same(int{BinaryOutputBits}, int{before}, value, "SB refused state record");

        Same(::DLLFUNCTIONDIRECTORY(v), table, value, "DLLFUNCTIONDIRECTORY");
    }
    EXPECT_EQ(Wire().size(), 0u);
}

TEST_F(ChannelSweep, WepWithEveryReasonClosesThePortOnce) {
    RuntimeStartup();
    LibraryStartup();
    for (int value = FIRST_VALUE; value <= LAST_VALUE; ++value) {
        Same(::WEP(static_cast<int16_t>(value)), 1, value, "WEP");
    }
    EXPECT_EQ(Fake().closeCount, 1);
}

}  // namespace
}  // namespace acqdrv
