// Channel functions on the fake platform: orders of steps, wire bytes,
// results, records and names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "fakes/library_state.h"

namespace acqdrv {
namespace {

using fake::Event;
using fake::Fake;
using fake::Micros;

// A small device on the fake port: answers reading commands after a delay.
struct FakeDevice {
    // A channel without an entry is never answered. Tests play the silent device with an entry of
    // empty text.
    std::map<char, std::string> analog;  // channel character -> reply line
    std::map<char, std::string> binary;
    // In microseconds, counted from the write. The characters of the reply then follow 1'040
    // apart, one character time each.
    Micros replyDelay = 2'000;

    // The handler keeps a pointer to this device, so the device must outlive its use. It looks the
    // maps up at each write, so a test may change a reply after attaching.
    void Attach() {
        Fake().onWrite = [this](const std::string& bytes) {
            // Four characters of "XEA ", the channel character and the carriage return make 6
            // bytes, with the channel at index 4. For "XEBIT " it is 8 bytes and index 6. A
            // command of another length gets no answer.
            if (bytes.rfind("XEA ", 0) == 0 && bytes.size() == 6 && analog.count(bytes[4]))
                Fake().Reply(analog[bytes[4]], Fake().now + replyDelay, 1'040);
            if (bytes.rfind("XEBIT ", 0) == 0 && bytes.size() == 8 && binary.count(bytes[6]))
                Fake().Reply(binary[bytes[6]], Fake().now + replyDelay, 1'040);
        };
    }
};

// Every test starts from reset library state with port 1 chosen and the device listening. A test
// that resets the state again inside a loop has to choose the port again, and attach the device
// again if it needs replies.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetLibraryState();
        PortId = 1;
        device.Attach();
    }
    FakeDevice device;

    // Time of the latest write, or -1 if nothing was written. Tests compare it with the fake clock
    // to measure the pauses before and after a command.
    static Micros WriteTime() {
        auto writes = Fake().EventsOf(Event::Write);
        return writes.empty() ? -1 : writes.back().at;
    }
};

struct EadRow {
    int16_t channel;
    std::string reply;
    double volts;
    const char* why;
};

// Volts are the reply times the channel's range over 255: 51 on the 0-2 V channel gives 51 * 2 /
// 255 = 0.4. Error codes pass through the same scaling, so on a 5 V channel the time-out -700
// becomes -13.725 and the missing number -771 becomes -15.118.
TEST_F(ChannelTest, EadScalesTheReplyByTheChannelRange) {
    const EadRow rows[] = {
        {0, "255\r", 5.0, "full scale of 0-5 V"},
        {4, "255\r", 0.1, "full scale of 0-0.1 V"},
        {6, "128\r", 0.5019607843137255, "0-1 V: divided only"},
        {7, "51\r", 0.4, "0-2 V"},
        {0, "128\r", 2.5098039215686274, "mid scale"},
        {2, "", -13.72549019607843, "silent device gives the scaled time-out"},
        {3, "abc\r", -15.117647058823529, "reply without a number"},
    };
    for (const EadRow& row : rows) {
        SCOPED_TRACE(row.why);
        // A fresh state for each row leaves only this row's command in the written bytes.
        testing::ResetLibraryState();
        PortId = 1;
        device.Attach();
        device.analog[static_cast<char>('0' + row.channel)] = row.reply;
        EXPECT_EQ(EAD(row.channel), row.volts);
        EXPECT_EQ(Fake().written, "XEA " + std::string(1, static_cast<char>('0' + row.channel)) + "\r");
    }
}

TEST_F(ChannelTest, EadPausesThenDrainsThenSends) {
    device.analog['2'] = "200\r";
    // This line already waits at the port. Without a drain before the command it would be taken
    // for the reply.
    Fake().ReplyNow("stale\r");
    Micros start = Fake().now;
    // Computed in extended precision and rounded once to double, so the comparison can be exact.
    EXPECT_EQ(EAD(2), static_cast<double>(200.0_ext * 5 / 255));
    EXPECT_GT(WriteTime() - start, 100'000) << "the command follows the 0.1 s pause";
    EXPECT_EQ(std::string(LastReplyText.view()), "200\r") << "the stale line was drained";
}

// The channel character is '0' plus the channel, cut to one byte: -1 gives '/', 200 gives 48 + 200
// = 0xF8, and 208 gives 256, which wraps to NUL. That last command needs its length spelled out,
// since a NUL would end a plain literal.
TEST_F(ChannelTest, RejectedAnalogChannelsStillSendTheirCommand) {
    const struct {
        int16_t channel;
        std::string command;
    } rows[] = {{8, "XEA 8\r"}, {-1, "XEA /\r"}, {200, "XEA \xF8\r"}, {208, std::string("XEA \0\r", 6)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.channel);
        testing::ResetLibraryState();
        PortId = 1;
        Fake().Reply("99\r", Fake().now);
        EXPECT_EQ(EAD(row.channel), -777.0);
        EXPECT_EQ(Fake().written, row.command);
        EXPECT_EQ(Fake().input.size(), 0u);  // drained before the command; no reply read after
        Fake().written.clear();
        Micros start = Fake().now;
        EXPECT_EQ(EA(row.channel), -777);
        EXPECT_EQ(Fake().written, row.command);
        // An accepted channel would wait more than 200 ms after its command before reading. A
        // refused one returns at once, though the pause before the command still takes place.
        EXPECT_LT(Fake().now - WriteTime(), 10'000) << "no 0.2 s pause";
        EXPECT_GT(WriteTime() - start, 100'000);
    }
}

TEST_F(ChannelTest, EaReadsTheReplyAfterItsPause) {
    device.analog['1'] = "77\r";
    EXPECT_EQ(EA(1), 77);
    Micros sent = WriteTime();
    EXPECT_GT(Fake().now - sent, 200'000);
    EXPECT_EQ(std::string(LastReplyText.view()), "77\r");

    device.analog['1'] = "";
    // EA returns its error codes unscaled, unlike EAD, so the host sees -700 itself.
    EXPECT_EQ(EA(1), -700) << "silence reaches the host as an integer";
    device.analog['1'] = "x\r";
    EXPECT_EQ(EA(1), -771);
    device.analog['1'] = "12.5\r";
    EXPECT_EQ(EA(1), 12) << "rounded half to even";
}

// PEAD returns the same address each time, so a caller must copy the value before calling it
// again. The replies 51 and 102 stand for 1.0 and 2.0 V, which makes any overwriting visible.
TEST_F(ChannelTest, PeadKeepsItsResultUntilTheNextPead) {
    device.analog['2'] = "51\r";
    double* first = PEAD(2);
    EXPECT_EQ(*first, static_cast<double>(51.0_ext * 5 / 255));
    device.analog['2'] = "102\r";
    double viaEad = EAD(2);
    double volts = 2.0;
    PSAD(0, &volts);
    EXPECT_EQ(*first, static_cast<double>(51.0_ext * 5 / 255)) << "EAD and PSAD leave it alone";
    double* second = PEAD(2);
    EXPECT_EQ(second, first);
    EXPECT_EQ(*second, viaEad);
    EXPECT_EQ(*PEAD(9), -777.0);
}

TEST_F(ChannelTest, AnalogNames) {
    // The name is handed out in a shared buffer, so a later call that fills NameText changes the
    // text behind this pointer.
    EXPECT_EQ(NEA(0), NameText);
    EXPECT_STREQ(NEA(0), "") << "before any reading";
    device.analog['0'] = "128\r";
    EAD(0);
    // The name is the last reply whatever channel is asked: channel 0 was read, yet channel 5
    // shows its text, carriage return included.
    EXPECT_STREQ(NEA(5), "128\r");
    EXPECT_STREQ(NEA(8), "");
    EXPECT_NE(NEA(8), nullptr);
    EXPECT_STREQ(NEAD(0), "Voie 0 (V)");
    EXPECT_STREQ(NEAD(7), "Voie 7 (V)");
    EXPECT_STREQ(NEAD(3), "Voie 3 (V)");
    EXPECT_EQ(NEAD(-1), EmptyText);
    EXPECT_STREQ(NEAD(8), "");
}

TEST_F(ChannelTest, LongReplyNamesAreCutToTheNameBuffer) {
    LastReplyText.assign(std::string(255, 'r'));
    // The capacity counts characters without the ending NUL, as strlen does.
    EXPECT_EQ(std::strlen(NEA(0)), NAME_TEXT_CAPACITY);
    EXPECT_EQ(std::strlen(NEB(1)), NAME_TEXT_CAPACITY);
    // The literal is split after \xE9 because the following e is a hex digit and would be taken
    // into the escape. The fixed text with its number is 16 characters long, so two of the reply's
    // follow within the 18 compared.
    EXPECT_EQ(std::string(NEB(1)).substr(0, 18), "Entr\xE9" "e binaire 1rr");
}

struct SaRow {
    int16_t channel, value;
    const char* command;
    int16_t result;
    const char* why;
};

// SA sends first, records next and checks last, so -777 does not mean that nothing happened.
TEST_F(ChannelTest, SaSendsAndRecordsEveryValueAndTestsAfterwards) {
    const SaRow rows[] = {
        {0, 100, "XSA 100\r", 100, "accepted"},
        {0, 1, "XSA 1\r", 1, "lowest accepted"},
        {0, 254, "XSA 254\r", 254, "highest accepted"},
        {0, 0, "XSA 0\r", -777, "0 is refused but sent"},
        {0, 255, "XSA 255\r", -777, "255 is refused but sent"},
        {1, 100, "XSA 100\r", -777, "other channel: refused, still sent"},
        {0, -32768, "XSA -32768\r", -777, "longest command, 11 characters"},
    };
    for (const SaRow& row : rows) {
        SCOPED_TRACE(row.why);
        testing::ResetLibraryState();
        PortId = 1;
        EXPECT_EQ(SA(row.channel, row.value), row.result);
        EXPECT_EQ(Fake().written, row.command);
        EXPECT_EQ(LastAnalogOutput, row.value);
        // There is one record for the output: the value sent with channel 1 is also what RSA(0)
        // reports.
        EXPECT_EQ(RSA(0), row.value);
        EXPECT_EQ(Fake().clockReadings, 0) << "no pause";
        EXPECT_EQ(Fake().reads, 0) << "no drain, no reply";
    }
}

struct SadRow {
    int16_t channel;
    double volts;
    int16_t recorded;  // -1: rejected
    const char* why;
};

// The raw value is volts * 255 / 5, rounded half to even: 0.01 V gives 0.51 and so 1. Unlike SA,
// SAD checks before it sends, and a refused call leaves both the wire and the record alone.
TEST_F(ChannelTest, SadRecordsTheRawEquivalentAndSendsIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SadRow rows[] = {
        {0, 2.5, 128, "127.5 goes to the even 128"},
        {0, 1.5, 76, "76.5 goes to the even 76"},
        {0, 0.01, 1, "small voltage"},
        {0, 5.0, 255, "upper bound included"},
        {0, 0.0, 0, "lower bound included"},
        {0, 5.0000001, -1, "above 5 V"},
        {0, -0.1, -1, "below 0 V"},
        {0, nan, -1, "not a number"},
        {1, 2.0, -1, "other channel"},
    };
    for (const SadRow& row : rows) {
        SCOPED_TRACE(row.why);
        testing::ResetLibraryState();
        PortId = 1;
        // No row records 42, so a refused call that touched the record would show.
        LastAnalogOutput = 42;
        double result = SAD(row.channel, row.volts);
        if (row.recorded < 0) {
            EXPECT_EQ(result, -777.0);
            EXPECT_EQ(Fake().written, "");
            EXPECT_EQ(LastAnalogOutput, 42);
        } else {
            EXPECT_EQ(result, row.volts);
            EXPECT_EQ(LastAnalogOutput, row.recorded);
            EXPECT_EQ(Fake().written, "XSA " + std::to_string(row.recorded) + "\r");
        }
    }
}

TEST_F(ChannelTest, AnalogOutputReadBack) {
    EXPECT_EQ(RSA(0), 0);
    EXPECT_EQ(RSAD(0), 0.0);
    SAD(0, 2.5);
    EXPECT_EQ(RSAD(0), 2.5098039215686274);
    EXPECT_EQ(RSA(0), 128);
    SA(0, 10000);
    EXPECT_EQ(RSAD(0), 196.07843137254903);
    SA(0, -32768);
    EXPECT_EQ(RSAD(0), static_cast<double>(-163840.0_ext / 255));
    EXPECT_EQ(RSA(1), -777);
    EXPECT_EQ(RSAD(-1), -777.0);
    EXPECT_STREQ(NSA(0), "sortie analogique");
    EXPECT_STREQ(NSAD(0), "sortie 0-->5V");
    EXPECT_STREQ(NSA(1), "");
    EXPECT_STREQ(NSAD(-1), "");
    EXPECT_EQ(Fake().reads, 0);
}

TEST_F(ChannelTest, PsadReadsTheVoltsThroughItsPointer) {
    const double volts = 2.5;
    double* result = PSAD(0, &volts);
    // The result lives in one shared variable, which the next PSAD call overwrites.
    EXPECT_EQ(result, &PsadResult);
    EXPECT_EQ(*result, 2.5);
    EXPECT_EQ(volts, 2.5);
    EXPECT_EQ(LastAnalogOutput, 128);
    const double tooHigh = 6.0;
    EXPECT_EQ(*PSAD(0, &tooHigh), -777.0);
    Fake().written.clear();
    EXPECT_EQ(*PSAD(0, nullptr), -777.0) << "a null pointer is refused, not read";
    EXPECT_EQ(Fake().written, "");
    EXPECT_EQ(LastAnalogOutput, 128);
}

// A time-out gives -700 less the number of characters received, hence -701 for a lone "1". A large
// reply keeps its low 16 bits: 70000 - 65536 = 4464.
TEST_F(ChannelTest, EbReadsTheInputAndRoundsTheReply) {
    const struct {
        std::string reply;
        int16_t result;
        const char* why;
    } rows[] = {
        {"1\r", 1, "set"},
        {"0\r", 0, "reset"},
        {"", -700, "silent device"},
        {"1", -701, "no carriage return"},
        {"?\r", -771, "no number"},
        {"0.5\r", 0, "half goes to even"},
        {"70000\r", 4464, "low 16 bits of a large reply"},
        {std::string(11, '9') + "\r", 0, "beyond 32 bits: x87 indefinite, low 16 bits 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        device.binary['2'] = row.reply;
        Fake().written.clear();
        EXPECT_EQ(EB(2), row.result);
        EXPECT_EQ(Fake().written, "XEBIT 2\r");
    }
}

TEST_F(ChannelTest, EbSendsForRejectedInputsFromTheNameBuffer) {
    Fake().ReplyNow("1\r");
    EXPECT_EQ(EB(6), -777);
    EXPECT_EQ(Fake().written, "XEBIT 6\r");
    // EB builds its command in the buffer that also holds names, so a name fetched earlier is lost
    // once EB runs.
    EXPECT_STREQ(NameText, "XEBIT 6\r");
    Fake().written.clear();
    EXPECT_EQ(EB(-1), -777);
    EXPECT_EQ(Fake().written, "XEBIT /\r");
    // a NUL input character: the line still ends, so the next reading is answered
    Fake().written.clear();
    // '0' is 48, so -48 yields the NUL character.
    EXPECT_EQ(EB(-48), -777);
    EXPECT_EQ(Fake().written, std::string("XEBIT \0\r", 8));
    device.binary['3'] = "1\r";
    EXPECT_EQ(EB(3), 1);
}

// Output n is bit n of BinaryOutputBits: output 3 alone is 0x08, outputs 2 and 3 together 0x0C.
// Setting and resetting use different commands, and RSB answers from these bits without asking the
// device.
TEST_F(ChannelTest, SbSetsAndResetsAndRecords) {
    EXPECT_EQ(SB(3, 1), 1);
    EXPECT_EQ(Fake().written, "XSBIT 3\r");
    EXPECT_EQ(BinaryOutputBits, 0x08);
    EXPECT_EQ(RSB(3), 1);
    EXPECT_EQ(SB(2, 1), 1);
    EXPECT_EQ(BinaryOutputBits, 0x0C) << "output 3 keeps its state";
    EXPECT_EQ(SB(3, 0), 0);
    EXPECT_EQ(Fake().written, "XSBIT 3\rXSBIT 2\rXRBIT 3\r");
    EXPECT_EQ(RSB(3), 0);
    EXPECT_EQ(RSB(2), 1);
    EXPECT_EQ(Fake().reads, 0);
    EXPECT_EQ(Fake().clockReadings, 0);
}

TEST_F(ChannelTest, SbRefusesBeforeSending) {
    // Bits 0, 2 and 4 are set, so a bad state wrongly taken as a reset of output 0 or 2 would
    // change the value.
    BinaryOutputBits = 0x15;
    const struct {
        int16_t number, state;
    } rows[] = {{6, 1}, {-1, 0}, {2, 2}, {0, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.number << "," << row.state);
        EXPECT_EQ(SB(row.number, row.state), -777);
    }
    EXPECT_EQ(Fake().written, "");
    EXPECT_EQ(BinaryOutputBits, 0x15);
}

// Only the low byte of the number is checked and used: 261 is 256 + 5 and reads output 5, while
// 262 becomes 6 and is refused.
TEST_F(ChannelTest, RsbReadsTheLowEightBits) {
    for (int16_t n = 0; n <= 5; ++n) EXPECT_EQ(RSB(n), 0);
    EXPECT_EQ(RSB(6), -777);
    EXPECT_EQ(RSB(-1), -777) << "low bits 255";
    SB(0, 1);
    EXPECT_EQ(RSB(256), 1) << "256 answers as 0";
    EXPECT_EQ(RSB(261), 0);
    EXPECT_EQ(RSB(262), -777);
}

TEST_F(ChannelTest, BinaryNames) {
    EXPECT_STREQ(NEB(2), "Entr\xE9" "e binaire 2") << "before any reading";
    device.binary['2'] = "1\r";
    EB(2);
    // The last reply is appended directly to the number, so "2" followed by "1\r" reads as 21.
    EXPECT_STREQ(NEB(2), "Entr\xE9" "e binaire 21\r");
    EXPECT_STREQ(NSB(0), "sortie binaire 0");
    EXPECT_STREQ(NSB(4), "sortie binaire 4");
    EXPECT_STREQ(NSB(6), "");
    EXPECT_STREQ(NSB(-1), "");
    EXPECT_STREQ(NEB(6), "");
    EXPECT_NE(NEB(-1), nullptr);
}

// 0x24 has bits 2 and 5 set. Clearing bit 5 leaves 0x04, and setting bit 7 then gives 0x84, with
// the other bits untouched.
TEST_F(ChannelTest, BitOperations) {
    for (uint8_t n = 0; n < 8; ++n) EXPECT_EQ(TestBit(0x24, n), (n == 2 || n == 5) ? 1 : 0) << int{n};
    uint8_t bits = 0x24;
    AssignBit(bits, 5, false);
    EXPECT_EQ(bits, 0x04);
    AssignBit(bits, 7, true);
    EXPECT_EQ(bits, 0x84);
    for (uint8_t n = 0; n < 8; ++n) EXPECT_EQ(BitMask[n], 1u << n);
}

// Fails the n-th port read of a whole reading, once or from then on, for
// every n: the reading always ends, sends its command whole and gives either
// the reading or a time-out value.
TEST_F(ChannelTest, FaultSweepOverAReading) {
    device.analog['0'] = "255\r";
    EAD(0);
    // One undisturbed reading shows how many reads there are to fail.
    const int readsPerReading = Fake().reads;
    ASSERT_GT(readsPerReading, 4);
    for (bool keep : {false, true}) {
        // The count runs one past the reads of an undisturbed reading, so the fault is also armed
        // just beyond its last read.
        for (int n = 1; n <= readsPerReading + 1; ++n) {
            SCOPED_TRACE(::testing::Message() << "fail read " << n << (keep ? " and after" : ""));
            Fake().written.clear();
            Fake().readFaults = {n, keep, platform::COMM_ERR_HARDWARE};
            double v = EAD(0);
            EXPECT_EQ(Fake().written, "XEA 0\r");
            bool reading = v == 5.0;
            // -700 is a time-out with nothing received and -955 one after 255 characters, both
            // scaled to the 5 V range.
            bool timeout = v <= -700.0 * 5 / 255 && v >= -955.0 * 5 / 255;
            EXPECT_TRUE(reading || timeout) << v;
            // The fault is lifted before draining, or the drain could meet it. Draining then keeps
            // leftover characters out of the next pass.
            Fake().readFaults = {};
            DrainInput();
        }
    }
}

// Each command goes out as a single write, so failing write n loses exactly the n-th command. The
// fault strikes once, and the commands after it must go out unchanged.
TEST_F(ChannelTest, WriteFaultSweepLosesNoLaterCommand) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Fake().written.clear();
        Fake().writeFaults = {n, false, platform::COMM_ERR_HARDWARE};
        SA(0, 10);
        SB(1, 1);
        SA(0, 20);
        std::string all = "XSA 10\rXSBIT 1\rXSA 20\r";
        std::string lost[] = {"XSA 10\r", "XSBIT 1\r", "XSA 20\r"};
        std::string expected = all;
        expected.erase(expected.find(lost[n - 1]), lost[n - 1].size());
        EXPECT_EQ(Fake().written, expected) << "only the failed write is missing, the rest whole";
    }
}

}  // namespace
}  // namespace acqdrv
