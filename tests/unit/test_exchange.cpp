// Clock, waits, drain, send and reply reading on the fake platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/library_state.h"

namespace acqdrv {
namespace {

using fake::At;
using fake::Event;
using fake::Fake;
using fake::Micros;

// The tests run the library's real clock, wait, drain and reply code against one shared fake
// platform. Time there is a number the fake moves on, so waits of seconds cost nothing and end
// times can be compared exactly.
class ExchangeTest : public ::testing::Test {
protected:
    // The reset comes first and the port is set after it. Tests that go through several rows
    // repeat both steps in this order before they read, so that no text, queued byte or clock
    // value passes from one row to the next.
    void SetUp() override {
        testing::ResetLibraryState();
        PortId = 1;
    }
    // Widens the six-byte result to Extended, so that it can be compared with plain numbers and
    // with the negative codes.
    static Extended Read() { return Real6ToReal(ReadReplyLine()); }
};

// The value and the raw text are checked apart: characters dropped before the number is read still
// stand in lastReply.
struct ReplyRow {
    std::string bytes;
    Extended value;
    std::string lastReply;
    const char* why;
};

// The codes come out of the rows: -771 is a finished line that gives no number, and a time-out
// gives -700 less the characters received, so silence is -700 and "12" without its carriage return
// is -702. Strings with an embedded NUL need the explicit length, and the split literals keep a
// following digit out of the escape: "\0" "2" would otherwise be one octal character.
TEST_F(ExchangeTest, ReplyLines) {
    const ReplyRow rows[] = {
        {"123\r", 123, "123\r", "plain reading"},
        {" -4.5\r", -4.5_ext, " -4.5\r", "sign and point"},
        {"\r", -771, "\r", "empty line holds no number"},
        {"1E3\r", 13, "1E3\r", "letters are dropped"},
        {"12,5\r", 125, "12,5\r", "comma is dropped"},
        {"1/2\r", -771, "1/2\r", "slash is kept and fails"},
        {std::string("1\0" "2\r", 4), 12, "12\r", "a NUL appends nothing"},
        {"", -700, "", "silence"},
        {"12", -702, "12", "no carriage return within the second"},
        {"7\r99\r", 7, "7\r", "the line ends at its carriage return"},
        {std::string(39, '9') + "\r", -771, std::string(39, '9') + "\r", "too large for a Real6"},
        {std::string("\xE9" "5\r"), 5, "\xE9" "5\r", "bytes above 127 are dropped"},
    };
    for (const ReplyRow& row : rows) {
        SCOPED_TRACE(row.why);
        testing::ResetLibraryState();
        PortId = 1;
        Fake().ReplyNow(row.bytes);
        EXPECT_EQ(Read(), row.value);
        // The text is compared as received, apart from the NUL that is not appended: "12,5\r"
        // keeps its comma here although the value was read as 125.
        EXPECT_EQ(std::string(LastReplyText.view()), row.lastReply);
    }
}

// The read stops at the first carriage return and leaves "99\r", three bytes, in the queue. Left
// there, they would be taken for the answer to the next command, which is why a drain has to come
// before a send.
TEST_F(ExchangeTest, WhatFollowsTheCarriageReturnStaysQueuedUntilTheDrain) {
    Fake().ReplyNow("7\r99\r");
    EXPECT_EQ(Read(), 7);
    EXPECT_EQ(Fake().input.size(), 3u);
    DrainInput();
    EXPECT_TRUE(Fake().input.empty());
}

// The carriage return arrives as character 301, when the text is already full, so it is never
// stored and the line never counts as finished. The result is the time-out code for 255
// characters: -700 - 255 = -955.
TEST_F(ExchangeTest, OverlongReplyKeepsTheFirst255AndTimesOut) {
    Fake().ReplyNow(std::string(300, '1') + "\r");
    EXPECT_EQ(Read(), -955);
    EXPECT_EQ(LastReplyText.length, 255);
}

// The fill is eight bytes of 0xE0 and a NUL; byte 9 must keep its 'x', so the fill may not run
// further. The cast is needed because char may be signed, and 0xE0 would then compare as a
// negative number.
TEST_F(ExchangeTest, ReplyReadFillsTheReceiveBufferFirst) {
    std::memset(NameText, 'x', sizeof NameText);
    Read();  // silence: nothing overwrites the fill
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(NameText[i]), 0xE0) << i;
    EXPECT_EQ(NameText[8], '\0');
    EXPECT_EQ(NameText[9], 'x');
}

// The clock counts in hundredths and must be strictly past one second, so the end falls up to one
// hundredth late. The two extra steps allow for the time that reading the fake clock itself takes.
TEST_F(ExchangeTest, SilentReplyEndsJustAfterOneSecond) {
    Micros start = Fake().now;
    EXPECT_EQ(Read(), -700);
    Micros took = Fake().now - start;
    EXPECT_GT(took, 1'000'000);
    EXPECT_LE(took, 1'010'000 + 2 * Fake().stepPerReading);
}

// Every clock reading moves the fake on by 0.6 s, so two readings bring it to 1.2 s and the
// carriage return due at 1.1 s is there for pass 2. The reply completes only because a pass reads
// the port before it tests the time.
TEST_F(ExchangeTest, CarriageReturnInThePassWhereTheSecondRunsOutCompletesTheReply) {
    Fake().stepPerReading = 600'000;
    Micros start = Fake().now;
    Fake().Reply("5", start);
    Fake().Reply("\r", start + 1'100'000);
    // pass 1 reads "5" and sees 0.6 s; pass 2 reads the CR, then would see 1.2 s
    EXPECT_EQ(Read(), 5);
}

// One clock reading costs two seconds here, so the first test of the time already fails. The
// result -771 means an empty line was received; a loop that tested the time before reading would
// give -700.
TEST_F(ExchangeTest, ReplyReadsAtLeastOnceWhenTheSecondIsAlreadyOver) {
    Fake().stepPerReading = 2'000'000;
    Fake().ReplyNow("\r");
    EXPECT_EQ(Read(), -771) << "the one read took the carriage return";
}

// A port error neither ends the read nor comes out as its result. After a passing fault the reply
// is read in full, and under a lasting one the read runs to its time-out and reports silence.
TEST_F(ExchangeTest, PortErrorsReadAsNoCharacter) {
    Fake().ReplyNow("42\r");
    Fake().readFaults = {1, false, platform::COMM_ERR_HARDWARE};
    EXPECT_EQ(Read(), 42);
    Fake().readFaults = {1, true, platform::COMM_ERR_HARDWARE};
    EXPECT_EQ(Read(), -700);
}

// The reply comes 0.7 s after 23:59:59.50, which is 0.2 s into the next day, when the seconds of
// the day have started again from 0. The read must carry its one-second limit across that jump in
// both directions: not give up early, and not wait for a time the new day reaches only at its end.
TEST_F(ExchangeTest, ReplyReadAcrossMidnight) {
    Fake().now = At(23, 59, 59, 50);
    Fake().Reply("8\r", At(23, 59, 59, 50) + 700'000);
    EXPECT_EQ(Read(), 8);
    Fake().now = At(23, 59, 59, 50);
    Micros start = Fake().now;
    EXPECT_EQ(Read(), -700);
    EXPECT_LT(Fake().now - start, 1'100'000) << "the time-out does not run on into the next day";
}

struct ClockRow {
    Micros at;
    Extended seconds;
    const char* why;
};

// 0, 68400 and 45296.5 are exact in binary, but 86399.99 is not, so its expected value takes the
// same trip through Real6 as the reading does.
TEST_F(ExchangeTest, SecondsOfDay) {
    const ClockRow rows[] = {
        {At(0, 0, 0, 0), 0, "midnight"},
        {At(19, 0, 0, 0), 68400, "evening"},
        {At(23, 59, 59, 99), Real6ToReal(RealToReal6(86399.99_ext).value), "last hundredth of the day"},
        {At(12, 34, 56, 50), 45296.5_ext, "half second"},
    };
    for (const ClockRow& row : rows) {
        SCOPED_TRACE(row.why);
        Fake().now = row.at;
        EXPECT_EQ(Real6ToReal(SecondsOfDay()), row.seconds);
    }
    // Two neighbouring hundredths at the largest values of the day must still differ after
    // rounding to Real6, or a wait near midnight could not tell them apart.
    Fake().now = At(23, 59, 59, 98);
    Extended a = Real6ToReal(SecondsOfDay());
    Fake().now = At(23, 59, 59, 99);
    EXPECT_GT(Real6ToReal(SecondsOfDay()), a) << "keeps growing up to midnight";
}

// The hundredth of the clock's last reading.
int64_t LastReadHundredth() { return (Fake().now - Fake().stepPerReading) % fake::MICROS_PER_DAY / 10'000; }

// Where a wait of delay that starts at `at` ends when it spins on the clock,
// reading every hundredth in turn: the hundredth a sleeping wait must end on.
// Leaves the fake as it found it.
int64_t SpinningWaitEnds(Micros at, Extended delay) {
    // The whole fake is copied, not just its time, because the loop below also changes its
    // counters and trace. Both ways out put the copy back.
    fake::FakePlatform saved = Fake();
    Fake().now = at;
    Extended start = Real6ToReal(SecondsOfDay());
    int64_t u = at % fake::MICROS_PER_DAY / 10'000;
    // A thousand hundredths are 10 s, far more than the longest delay the tests ask for. If none
    // of them ends the wait the function returns -1, which matches no hundredth of the day.
    for (int k = 1; k < 1000; ++k) {
        Fake().now = (u + k) * 10'000;
        Extended now = Real6ToReal(SecondsOfDay());
        // A reading below the start means midnight has passed. From 23:59:59.95, the reading 0.05
        // counts as 86400.05 and can be compared with start + delay.
        if (now < start) now += SECONDS_PER_DAY;
        if (now > start + delay) {
            Fake() = saved;
            return (u + k) % (fake::MICROS_PER_DAY / 10'000);
        }
    }
    Fake() = saved;
    return -1;
}

TEST_F(ExchangeTest, WaitEndsOnTheHundredthASpinningWaitEndsOnWhateverTheTimerTick) {
    // start times spread over the day, with the ones where the Real6 rounding
    // of the reading makes 0.1 s last ten or eleven hundredths, and midnight
    std::vector<Micros> starts = {At(0, 0, 0, 0), At(12, 0, 0, 0), At(19, 0, 0, 0), At(23, 59, 59, 95),
                                  At(23, 59, 59, 99), At(23, 59, 59, 80)};
    // The step is one hour less one hundredth, so the starts go 00:00:01.37, 01:00:01.36,
    // 02:00:01.35 and so on. They differ in size and in their last digits, and so in how Real6
    // rounds them.
    for (Micros t = At(0, 0, 1, 37); t < fake::MICROS_PER_DAY; t += 3'599'990'000) starts.push_back(t);
    const Micros ticks[] = {0, fake::WINDOWS_TICK};
    const Micros into[] = {0, 3'000, 9'990};  // how far into its hundredth the wait starts
    for (Extended delay : {0.1_ext, 0.2_ext, 0.5_ext}) {
        for (Micros start : starts) {
            // The expected hundredth is worked out from the start without its offset. The clock
            // shows whole hundredths, so a start 9.99 ms into one must end on the same hundredth
            // as a start at its beginning.
            int64_t expected = SpinningWaitEnds(start, delay);
            for (Micros tick : ticks) {
                for (Micros offset : into) {
                    SCOPED_TRACE(::testing::Message() << "start " << start << " +" << offset << " us, delay "
                                                      << static_cast<double>(delay) << ", tick " << tick << " us");
                    testing::ResetLibraryState();
                    Fake().now = start + offset;
                    Fake().timerTick = tick;
                    WaitSeconds(delay);
                    EXPECT_EQ(LastReadHundredth(), expected);
                    // A wait with one sleep needs three readings: the start, a test that goes on
                    // and the test that ends it. The limit leaves room for one more, whereas
                    // polling through the delay would need far more.
                    EXPECT_LE(Fake().clockReadings, 4) << "the wait sleeps instead of polling the clock";
                }
            }
        }
    }
}

// Both the start and 0.5 are exact in Real6, so the reading at .50 equals the limit and does not
// end the wait. The one sleep is aimed at .51, which is hundredth 4320051 of the day, and not at
// .50 with a second sleep after it.
TEST_F(ExchangeTest, WaitEndsOnlyWhenTheClockIsStrictlyPast) {
    // 12:00:00.50 reads exactly start + 0.5: the wait goes on to .51
    Fake().now = At(12, 0, 0, 0);
    WaitSeconds(0.5_ext);
    EXPECT_EQ(LastReadHundredth(), At(12, 0, 0, 51) / 10'000);
    EXPECT_EQ(Real6ToReal(WaitStartTime), 43200);
    EXPECT_EQ(Fake().sleepTargets, std::vector<int32_t>{At(12, 0, 0, 51) / 10'000});
}

// The clock falls back to 0 during the wait, so the end has to be found at 0.05 or 0.06 of the new
// day. Ten or eleven hundredths are both accepted, as that depends on how Real6 rounds the start.
TEST_F(ExchangeTest, WaitThroughMidnight) {
    Fake().now = At(23, 59, 59, 95);
    WaitSeconds(0.1_ext);
    Micros ended = Fake().now - Fake().stepPerReading;  // time of the last reading
    EXPECT_GE(ended, At(24, 0, 0, 5));
    EXPECT_LE(ended, At(24, 0, 0, 6)) << "ended by the first reading of 00:00:00.06";
}

struct SequenceRow {
    int earlyWakes;
    const char* trace;
    const char* why;
};

// The clock is read again after each sleep, so a sleep is never trusted to have lasted its full
// time. Each early wake adds one "sc" to the trace: "ccsc" with none, "ccscsc" with one.
TEST_F(ExchangeTest, WaitReadsTheClockThenSleepsUntilItsHundredth) {
    // c clock reading, s sleep: the start, a test that goes on, a sleep, the test that ends
    const SequenceRow rows[] = {
        {0, "ccsc", "one sleep to the hundredth that ends the wait"},
        {1, "ccscsc", "a sleep that ends early is followed by a reading and another sleep"},
        {3, "ccscscscsc", "however often it wakes early"},
    };
    for (const SequenceRow& row : rows) {
        SCOPED_TRACE(row.why);
        testing::ResetLibraryState();
        Fake().now = At(12, 0, 0, 0) + 3'000;
        Fake().earlyWakes = row.earlyWakes;
        WaitSeconds(0.1_ext);
        EXPECT_EQ(Fake().trace, row.trace);
        EXPECT_EQ(LastReadHundredth(), SpinningWaitEnds(At(12, 0, 0, 0), 0.1_ext));
    }
}

// In the trace, "c" is the starting time; then "-cwr" is an empty read, a test of the time, a wait
// on the port and the byte that ended it. After a byte the loop tests the time and reads again
// without waiting, so bytes already queued are taken in a row. The trace ends on "r": the carriage
// return ends the read with no further look at the clock.
TEST_F(ExchangeTest, ReplyReadWaitsOnThePortAfterAPassThatReadNothing) {
    // - empty read, r read that took a byte, w port wait: each byte is taken when it arrives
    Micros start = Fake().now;
    Fake().Reply("12\r", start + 5'000, 1'040);
    EXPECT_EQ(Read(), 12);
    EXPECT_EQ(Fake().trace, "c-cwrc-cwrc-cwr");
    const std::vector<Micros> arrivals = {start + 5'000, start + 6'040, start + 7'080};
    EXPECT_EQ(Fake().takenAt, arrivals);
    EXPECT_EQ(Fake().now, start + 7'080) << "the reply ends on its carriage return";
}

// The wait is given the hundredth on which the second ends, so one wait is enough on a fine or a
// coarse timer. The empty read after it is the last chance for a byte before the closing test of
// the time.
TEST_F(ExchangeTest, SilentReplyWaitsOnThePortUntilTheHundredthTheSecondEndsOn) {
    for (Micros tick : {Micros{0}, fake::WINDOWS_TICK}) {
        SCOPED_TRACE(tick);
        testing::ResetLibraryState();
        PortId = 1;
        Micros start = At(12, 0, 0, 0) + 4'000;
        Fake().now = start;
        Fake().timerTick = tick;
        EXPECT_EQ(Read(), -700);
        EXPECT_EQ(LastReadHundredth(), SpinningWaitEnds(start, 1.0_ext));
        EXPECT_EQ(Fake().trace, "c-cw-c") << "one wait covers the whole second";
    }
}

TEST_F(ExchangeTest, ReplyReadKeepsUpWithTheLineOnACoarseTimer) {
    // Windows' default tick: a timer sleep lasts whole 15.625 ms ticks, but a
    // byte wakes the port wait when it arrives
    Fake().timerTick = fake::WINDOWS_TICK;
    Micros start = Fake().now;
    const Micros byte = 1'040;  // 9600 baud
    Fake().Reply(std::string(300, '1') + "\r", start + 2'000, byte);
    EXPECT_EQ(Read(), -955) << "no carriage return finds room among 255 characters";
    // This stops the test before the rate below reads element 254 of a shorter list.
    ASSERT_GE(Fake().takenAt.size(), 255u);
    for (std::size_t i = 0; i < Fake().takenAt.size(); ++i) {
        ASSERT_EQ(Fake().takenAt[i], start + 2'000 + static_cast<Micros>(i) * byte) << "byte " << i << " taken late";
    }
    // From the first byte to the 255th there are 254 gaps of 1040 us, about 0.264 s, so the rate
    // comes to about 961 characters a second. A loop that took one byte per 15.625 ms tick would
    // reach 64.
    double seconds = static_cast<double>(Fake().takenAt[254] - Fake().takenAt[0]) / 1e6;
    double perSecond = 254 / seconds;
    RecordProperty("reply_chars_per_second", std::to_string(perSecond));
    std::printf("reply read on a 15.625 ms timer tick: %.0f characters a second\n", perSecond);
    EXPECT_GE(perSecond, 900);

    testing::ResetLibraryState();
    PortId = 1;
    Fake().timerTick = fake::WINDOWS_TICK;
    start = Fake().now;
    Fake().Reply("128\r", start + 3'000, byte);
    EXPECT_EQ(Read(), 128);
    // The fourth and last byte of "128\r" comes three byte times after the first, and the read may
    // not go on past it.
    EXPECT_EQ(Fake().now, start + 3'000 + 3 * byte) << "a normal reply ends on its last byte";
}

// "later" is due in a second and so is still to come: its five characters stay in the input, and
// the first empty read ends the drain. The trace shows one clock reading, three bytes and that
// empty read.
TEST_F(ExchangeTest, DrainDiscardsWhatWaitsAndEndsOnTheFirstEmptyRead) {
    Fake().ReplyNow("abc");
    Fake().Reply("later", Fake().now + 1'000'000);
    DrainInput();
    EXPECT_EQ(Fake().input.size(), 5u);
    EXPECT_EQ(Fake().readsWithNothing, 1);
    EXPECT_EQ(Fake().trace, "crrr-") << "a drain neither sleeps nor waits on the port";
}

// An error is not an empty read, so without a limit on failures a dead port would hold the drain
// until its time ran out. The same limit serves a port that fails while open and an id that never
// stood for an open port.
TEST_F(ExchangeTest, DrainEndsOnAPortThatKeepsFailing) {
    Fake().readFaults = {1, true, platform::COMM_ERR_HARDWARE};
    DrainInput();
    EXPECT_EQ(Fake().reads, static_cast<int>(DRAIN_MAX_FAILURES));
    Fake().readFaults = {};
    Fake().reads = 0;
    PortId = platform::COMM_ERR_NOT_OPEN;  // the port never opened
    DrainInput();
    EXPECT_EQ(Fake().reads, static_cast<int>(DRAIN_MAX_FAILURES));
    // errors among bytes are read past
    PortId = 1;
    Fake().ReplyNow(std::string(100, 'q'));
    Fake().readFaults = {10, false, platform::COMM_ERR_HARDWARE};
    DrainInput();
    EXPECT_EQ(Fake().Waiting(), 0u);
}

struct BacklogRow {
    std::string bytes;
    const char* why;
};

// A stale "999\r" would be read as the answer to the command sent after the drain. The silent
// device shows that nothing old is left, since its reply must time out with no characters, and the
// live one shows that the new answer is not lost along with the backlog.
TEST_F(ExchangeTest, AfterTheDrainNothingIsLeftOfAnyBacklog) {
    std::string replies;
    for (int i = 0; i < 4000; ++i) replies += "999\r";
    const BacklogRow rows[] = {
        {replies, "4000 replies left by a flood, more than a pty's 11 KiB"},
        {std::string(64 * 1024, 'z'), "64 KiB, a tty's flip buffers full"},
        {std::string(1'000'000, 'n'), "more than the drain reads in its time: the rest is flushed"},
    };
    for (const BacklogRow& row : rows) {
        for (bool live : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.why << (live ? ", live device" : ", silent device"));
            testing::ResetLibraryState();
            PortId = 1;
            Fake().ReplyNow(row.bytes);
            // a live device answers its command 2 ms later
            if (live) Fake().onWrite = [](const std::string&) { Fake().Reply("128\r", Fake().now + 2'000, 1'040); };
            Micros start = Fake().now;
            DrainInput();
            EXPECT_EQ(Fake().Waiting(), 0u);
            // The extra 10 ms is one hundredth, the finest step in which the drain can see its
            // time run out.
            EXPECT_LE(Fake().now - start, static_cast<Micros>(static_cast<double>(DRAIN_MAX_SECONDS) * 1e6) + 10'000);
            CommandText.assign("XEA 0\r");
            SendCommandText();
            EXPECT_EQ(Read(), live ? 128 : -700);
            EXPECT_EQ(std::string(LastReplyText.view()), live ? "128\r" : "");
        }
    }
}

// There is always another byte here, so no empty read can end the drain and only its time bound
// does. The flush has to be the last step, the closing 'f' of the trace, or bytes that came after
// the last read would be left. The lower limit on the time shows that it does not give up early.
TEST_F(ExchangeTest, DrainUnderALiveFloodEndsAfterItsTimeBoundAndFlushes) {
    // a byte every microsecond for two seconds: more than the drain can read
    Micros start = Fake().now;
    Fake().Reply(std::string(2'000'000, 'z'), start, 1);
    DrainInput();
    EXPECT_EQ(Fake().flushes, 1);
    EXPECT_EQ(Fake().Waiting(), 0u) << "nothing received before the drain ended is left";
    Micros took = Fake().now - start;
    EXPECT_GE(took, static_cast<Micros>(static_cast<double>(DRAIN_MAX_SECONDS) * 1e6));
    EXPECT_LE(took, static_cast<Micros>(static_cast<double>(DRAIN_MAX_SECONDS) * 1e6) + 10'000 + 2 * Fake().stepPerReading);
    EXPECT_EQ(Fake().trace.back(), 'f');
}

// A port just taken: what a host before this one may have left on its way.
struct TakenRow {
    const char* why;
    Micros drainAt;                                   // after the taking
    std::vector<std::pair<Micros, std::string>> late; // bytes and when they come, after the taking
    Micros quietFrom;                                 // after the taking: the drain ends TAKEN_QUIET_SECONDS later
    bool flushed;                                     // the line kept talking
};

// A port taken over may still receive the answer to a command of its previous user. The first
// drain therefore goes on until the line has been silent for the quiet time, counted from the
// taking or from the last byte, whichever is later. A line that never falls silent is cut off at a
// longest time and flushed.
TEST_F(ExchangeTest, TheFirstDrainAfterTheTakingWaitsForTheLineToBeQuiet) {
    const Micros quiet = static_cast<Micros>(static_cast<double>(TAKEN_QUIET_SECONDS) * 1e6);
    const Micros most = static_cast<Micros>(static_cast<double>(TAKEN_DRAIN_MAX_SECONDS) * 1e6);
    std::vector<std::pair<Micros, std::string>> chatter;
    for (Micros t = 50'000; t < 3'000'000; t += 50'000) chatter.push_back({t, "z"});
    const TakenRow rows[] = {
        {"a killed host's answer 0.25 s after the taking, during the drain's wait", 100'000, {{250'000, "56\r"}}, 250'000, false},
        {"nothing comes: the drain ends the quiet time after the taking", 100'000, {}, 0, false},
        {"an answer that waits already when the drain begins", 200'000, {{150'000, "56\r"}}, 200'000, false},
        {"two answers, the second 0.25 s after the first", 100'000, {{120'000, "56\r"}, {370'000, "57\r"}}, 370'000, false},
        {"the first call comes long after the taking: no wait", 2'000'000, {}, 0, false},
        {"a line that keeps talking: cut off, then flushed", 100'000, chatter, 100'000 + most - quiet, true},
    };
    for (const TakenRow& row : rows) {
        SCOPED_TRACE(row.why);
        testing::ResetLibraryState();
        PortId = 1;
        const Micros taken = Fake().now;
        // The taking is noted before the clock is moved to the start of the drain, because the
        // quiet time counts from here: with no bytes at all, a drain begun at 0.1 s still ends one
        // quiet time after the taking.
        NotePortTaken();
        for (const auto& [at, bytes] : row.late) Fake().Reply(bytes, taken + at, 1'040);
        Fake().now = taken + row.drainAt;
        DrainInput();
        const Micros ended = Fake().now - taken;
        // A drain cannot end before it starts, so a first call 2 s after the taking ends at once.
        // The chatter row has the quiet time subtracted in its quietFrom, and adding it here
        // leaves the longest time counted from the start of the drain.
        const Micros expected = std::max(row.drainAt, row.quietFrom + quiet);
        EXPECT_GE(ended, expected);
        EXPECT_LE(ended, expected + 20'000) << "within a hundredth or two";
        EXPECT_EQ(Fake().flushes, row.flushed ? 1 : 0);
        // no stale byte is left for the reply to the first command
        for (const auto& [at, bytes] : row.late) {
            if (taken + at <= Fake().now) EXPECT_EQ(Fake().Waiting(), 0u);
        }
        // The flag is cleared even when the drain was cut off, so a line that keeps talking costs
        // this long wait once and not at each command.
        EXPECT_FALSE(PortAwaitsQuiet);
        // the next drain never waits
        Fake().input.clear();
        Fake().trace.clear();
        DrainInput();
        EXPECT_EQ(Fake().trace, "c-") << "a later drain neither sleeps nor waits on the port";
    }
}

// A port that cannot be opened because it is held has not been taken yet, so the first drain sets
// the flag and returns without waiting. The quiet time starts when the port first answers: the
// stale reply comes 0.2 s later and starts it afresh, so the second drain ends 0.2 s plus one
// quiet time after the release.
TEST_F(ExchangeTest, APortHeldByAnotherProgramIsTakenWhenItFirstAnswers) {
    const Micros quiet = static_cast<Micros>(static_cast<double>(TAKEN_QUIET_SECONDS) * 1e6);
    // the port was held when a reading came, and let go 2 s later
    Fake().readFaults = {1, true, platform::COMM_ERR_OPEN};
    DrainInput();
    EXPECT_TRUE(PortAwaitsQuiet);
    EXPECT_EQ(Fake().portWaits, 0) << "a held port is not waited on";
    Fake().readFaults = {};
    Fake().now += 2'000'000;
    const Micros letGo = Fake().now;
    // the other program's last command is answered 0.2 s after it let go
    Fake().Reply("56\r", letGo + 200'000, 1'040);
    DrainInput();
    EXPECT_EQ(Fake().Waiting(), 0u);
    EXPECT_GE(Fake().now - letGo, 200'000 + quiet);
    EXPECT_LE(Fake().now - letGo, 200'000 + quiet + 20'000);
    EXPECT_FALSE(PortAwaitsQuiet);
}

// A failing port cannot show that its line is quiet. The drain ends within its longest time but
// leaves the flag set, so the wait is put off until a later drain and not skipped.
TEST_F(ExchangeTest, AWaitForTheQuietLineEndsOnAPortThatFails) {
    NotePortTaken();
    Fake().now += 100'000;
    const Micros start = Fake().now;
    Fake().Reply("5", start + 50'000);
    Fake().readFaults = {2, true, platform::COMM_ERR_HARDWARE};
    DrainInput();
    EXPECT_LE(Fake().now - start, static_cast<Micros>(static_cast<double>(TAKEN_DRAIN_MAX_SECONDS) * 1e6));
    EXPECT_TRUE(PortAwaitsQuiet) << "the line is waited on again once the port answers";
}

// The length decides what is written, not a terminator: "XEA \0\r" goes out as six characters, NUL
// included. The fake adds up what is written, so the second check sees both commands, and an error
// from the port is handed back as the result.
TEST_F(ExchangeTest, SendCommandWritesExactlyTheCommandsCharacters) {
    EXPECT_EQ(SendCommand(7, "XEA 3\r", 6), 6);
    EXPECT_EQ(Fake().written, "XEA 3\r");
    CommandText.assign("XSA -32768\r");
    SendCommandText();
    EXPECT_EQ(Fake().written, "XEA 3\rXSA -32768\r");
    // a NUL channel character does not cut the command before its carriage return
    Fake().written.clear();
    CommandText.assign(std::string("XEA \0\r", 6));
    SendCommandText();
    EXPECT_EQ(Fake().written, std::string("XEA \0\r", 6));
    Fake().writeFaults = {1, false, platform::COMM_ERR_HARDWARE};
    EXPECT_EQ(SendCommand(1, "X\r", 2), platform::COMM_ERR_HARDWARE);
}

struct FilterRow {
    std::string in, out;
    const char* why;
};

// In ASCII the kept characters run from '+' to '9' with the comma as the only gap, which is why
// the comma has rows of its own. The text is filtered in place and may end up empty. Dropping is
// not parsing: an 'E' vanishes, and so "1E3" becomes 13 in the reply test above.
TEST_F(ExchangeTest, KeepNumericChars) {
    const FilterRow rows[] = {
        {" 12,5\r ", "125", "blanks, comma, carriage return"},
        {"+-./0123456789", "+-./0123456789", "every kept character"},
        {"\t\n,*Ee\x7F\xFF", "", "everything else"},
        {"", "", "empty"},
    };
    for (const FilterRow& row : rows) {
        SCOPED_TRACE(row.why);
        ShortText<255> t;
        t.assign(row.in);
        KeepNumericChars(t.ref());
        EXPECT_EQ(std::string(t.view()), row.out);
    }
}

}  // namespace
}  // namespace acqdrv
