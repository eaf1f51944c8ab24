// The public header's helpers read the results that the exported readings
// really give: each reply a device may send, through EA, EAD, PEAD and EB on
// the fake platform, then the helper with the text NEA hands back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "acqdrv.h"
#include "fakes/library_state.h"

namespace acqdrv {
namespace {

using fake::Fake;

// Answers every reading command with one scripted line ("" stays silent).
void AnswerWith(const std::string& reply) {
    testing::ResetLibraryState();
    PortId = 1;
    // The reply is captured by value because the lambda stays in the fake and runs on later
    // writes, when the caller's string may be gone.
    Fake().onWrite = [reply](const std::string& bytes) {
        // Six bytes is the length of the shortest reading command, such as "XEA 4\r". An output
        // command such as "XSA 100\r" fails the second-letter test and gets no answer.
        if (!reply.empty() && bytes.size() >= 6 && bytes[0] == 'X' && bytes[1] == 'E')
            Fake().Reply(reply, Fake().now + 2'000, 1'040);
    };
}

struct Row {
    int16_t channel;
    std::string reply;
    AcqdrvReading expected;
    const char* why;
};

TEST(HeaderHelpers, AnalogReadingsInVoltsAndCounts) {
    const Row rows[] = {
        {0, "128\r", ACQDRV_READING_OK, "mid scale"},
        {4, "255\r", ACQDRV_READING_OK, "top of the 0-0.1 V range"},
        {7, "0\r", ACQDRV_READING_OK, "bottom of the 0-2 V range"},
        {4, "", ACQDRV_READING_NO_REPLY, "silent device on input 4: -0.2745 V, above any -1 V threshold"},
        {5, "12", ACQDRV_READING_NO_REPLY, "two characters and no end of line"},
        {6, "", ACQDRV_READING_NO_REPLY, "silent device on the 0-1 V input"},
        {0, "ab?c\r", ACQDRV_READING_BAD_REPLY, "a reply without a number"},
        {0, "128329\r", ACQDRV_READING_BAD_REPLY, "garbage digits: 2516 V on a 0-5 V input"},
        {4, "-800\r", ACQDRV_READING_BAD_REPLY, "a whole line of -800 is no time-out"},
        {2, "-3\r", ACQDRV_READING_BAD_REPLY, "a negative count"},
        {8, "128\r", ACQDRV_READING_REFUSED, "no input 8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        AnswerWith(row.reply);
        // The reading has its own statement because C++ does not fix the order in which arguments
        // are evaluated, and NEA must run after it. For "128" on input 0 the value is 128 * 5 /
        // 255, about 2.51 V.
        double volts = ::EAD(row.channel);
        EXPECT_EQ(acqdrv_ead_check(row.channel, volts, ::NEA(row.channel)), row.expected) << volts;
        AnswerWith(row.reply);
        // The pointer is followed at once, before the next AnswerWith resets the library state.
        double by_address = *::PEAD(row.channel);
        EXPECT_EQ(acqdrv_ead_check(row.channel, by_address, ::NEA(row.channel)), row.expected);
        AnswerWith(row.reply);
        int16_t count = ::EA(row.channel);
        EXPECT_EQ(acqdrv_ea_check(row.channel, count, ::NEA(row.channel)), row.expected) << count;
    }
}

TEST(HeaderHelpers, BinaryStates) {
    const Row rows[] = {
        {0, "0\r", ACQDRV_READING_OK, "reset"},
        {5, "1\r", ACQDRV_READING_OK, "set"},
        {2, "", ACQDRV_READING_NO_REPLY, "silent device: -700"},
        {2, "x\r", ACQDRV_READING_BAD_REPLY, "no number: -771"},
        {2, "-2762\r", ACQDRV_READING_BAD_REPLY, "a number that is no state"},
        {6, "1\r", ACQDRV_READING_REFUSED, "no input 6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        AnswerWith(row.reply);
        int16_t state = ::EB(row.channel);
        // NEA gets 0 in every row, so the result must hold without NEA knowing the binary input's
        // number.
        EXPECT_EQ(acqdrv_eb_check(row.channel, state, ::NEA(0)), row.expected) << state;
    }
}

TEST(HeaderHelpers, WithoutTheReplyTextTheValueDecides) {
    struct ValueRow {
        int16_t channel;
        double volts;
        AcqdrvReading expected;
        const char* why;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Silence counts as -700, less one for each character received, so -700 to -955 are time-outs.
    // -771 lies inside that span but means "no number" and must still be a bad reply. -0.5 V on
    // input 0 would be count -25.5, which no reading can give.
    const ValueRow rows[] = {
        {4, -700 * 0.1 / 255, ACQDRV_READING_NO_REPLY, "the scaled time-out"},
        {0, -955 * 5.0 / 255, ACQDRV_READING_NO_REPLY, "255 characters without an end of line"},
        {0, -956 * 5.0 / 255, ACQDRV_READING_BAD_REPLY, "beyond every time-out"},
        {0, -771 * 5.0 / 255, ACQDRV_READING_BAD_REPLY, "no number"},
        {0, -0.5, ACQDRV_READING_BAD_REPLY, "not a scaled whole number"},
        {0, 5.0000001, ACQDRV_READING_BAD_REPLY, "just above the range"},
        {0, nan, ACQDRV_READING_BAD_REPLY, "not a number"},
        {0, -1e300, ACQDRV_READING_BAD_REPLY, "far out of any range"},
        {-1, -777.0, ACQDRV_READING_REFUSED, "no input -1"},
    };
    for (const ValueRow& row : rows) {
        SCOPED_TRACE(row.why);
        // The null text leaves the helper only the channel and the voltage to judge by.
        EXPECT_EQ(acqdrv_ead_check(row.channel, row.volts, nullptr), row.expected);
    }
    EXPECT_STREQ(acqdrv_reading_text(ACQDRV_READING_NO_REPLY), "no reply");
    // Exact comparison is intended: the full scale must be the same double as the literal 0.1. An
    // input that does not exist gives 0.0.
    EXPECT_EQ(acqdrv_input_full_scale(4), 0.1);
    EXPECT_EQ(acqdrv_input_full_scale(8), 0.0);
}

}  // namespace
}  // namespace acqdrv
