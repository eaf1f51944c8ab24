// Clock, waits, drain, send and reply reading on the fake platform.
#include <gtest/gtest.h>

#include <string>

#include "fakes/library_state.h"

namespace acqdrv {
namespace {

using fake::At;
using fake::Event;
using fake::Fake;
using fake::Micros;

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetLibraryState();
        PortId = 1;
    }
    static Extended Read() { return Real6ToReal(ReadReplyLine()); }
};

struct ReplyRow {
    std::string bytes;
    Extended value;
    std::string lastReply;
    const char* why;
};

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
        EXPECT_EQ(std::string(LastReplyText.view()), row.lastReply);
    }
}

TEST_F(ExchangeTest, WhatFollowsTheCarriageReturnStaysQueuedUntilTheDrain) {
    Fake().ReplyNow("7\r99\r");
    EXPECT_EQ(Read(), 7);
    EXPECT_EQ(Fake().input.size(), 3u);
    DrainInput();
    EXPECT_TRUE(Fake().input.empty());
}

TEST_F(ExchangeTest, OverlongReplyKeepsTheFirst255AndTimesOut) {
    Fake().ReplyNow(std::string(300, '1') + "\r");
    EXPECT_EQ(Read(), -955);
    EXPECT_EQ(LastReplyText.length, 255);
}

TEST_F(ExchangeTest, ReplyReadFillsTheReceiveBufferFirst) {
    std::memset(NameText, 'x', sizeof NameText);
    Read();  // silence: nothing overwrites the fill
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(NameText[i]), 0xE0) << i;
    EXPECT_EQ(NameText[8], '\0');
    EXPECT_EQ(NameText[9], 'x');
}

TEST_F(ExchangeTest, SilentReplyEndsJustAfterOneSecond) {
    Micros start = Fake().now;
    EXPECT_EQ(Read(), -700);
    Micros took = Fake().now - start;
    EXPECT_GT(took, 1'000'000);
    EXPECT_LE(took, 1'010'000 + 2 * Fake().stepPerReading);
}

TEST_F(ExchangeTest, CarriageReturnInThePassWhereTheSecondRunsOutCompletesTheReply) {
    Fake().stepPerReading = 600'000;
    Micros start = Fake().now;
    Fake().Reply("5", start);
    Fake().Reply("\r", start + 1'100'000);
    // pass 1 reads "5" and sees 0.6 s; pass 2 reads the CR, then would see 1.2 s
    EXPECT_EQ(Read(), 5);
}

TEST_F(ExchangeTest, ReplyReadsAtLeastOnceWhenTheSecondIsAlreadyOver) {
    Fake().stepPerReading = 2'000'000;
    Fake().ReplyNow("\r");
    EXPECT_EQ(Read(), -771) << "the one read took the carriage return";
}

TEST_F(ExchangeTest, PortErrorsReadAsNoCharacter) {
    Fake().ReplyNow("42\r");
    Fake().readFaults = {1, false, platform::COMM_ERR_HARDWARE};
    EXPECT_EQ(Read(), 42);
    Fake().readFaults = {1, true, platform::COMM_ERR_HARDWARE};
    EXPECT_EQ(Read(), -700);
}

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
    Fake().now = At(23, 59, 59, 98);
    Extended a = Real6ToReal(SecondsOfDay());
    Fake().now = At(23, 59, 59, 99);
    EXPECT_GT(Real6ToReal(SecondsOfDay()), a) << "keeps growing up to midnight";
}

TEST_F(ExchangeTest, WaitEndsOnlyWhenTheClockIsStrictlyPast) {
    Fake().now = At(12, 0, 0, 0);
    Fake().stepPerReading = 10'000;  // one hundredth per reading
    WaitSeconds(0.5_ext);
    // readings .00 (start), .01 ... .50 (equal, waits on), .51 ends
    EXPECT_EQ(Fake().clockReadings, 52);
    EXPECT_EQ(Real6ToReal(WaitStartTime), 43200);
}

TEST_F(ExchangeTest, WaitThroughMidnight) {
    Fake().now = At(23, 59, 59, 95);
    Fake().stepPerReading = 10'000;
    WaitSeconds(0.1_ext);
    Micros ended = Fake().now - Fake().stepPerReading;  // time of the last reading
    EXPECT_GE(ended, At(24, 0, 0, 5));
    EXPECT_LE(ended, At(24, 0, 0, 6)) << "ended by the first reading of 00:00:00.06";
}

TEST_F(ExchangeTest, DrainDiscardsWhatWaitsAndEndsOnTheFirstEmptyRead) {
    Fake().ReplyNow("abc");
    Fake().Reply("later", Fake().now + 1'000'000);
    DrainInput();
    EXPECT_EQ(Fake().input.size(), 5u);
    EXPECT_EQ(Fake().readsWithNothing, 1);
}

TEST_F(ExchangeTest, DrainEndsOnAPortThatKeepsFailing) {
    Fake().readFaults = {1, true, platform::COMM_ERR_HARDWARE};
    DrainInput();
    EXPECT_EQ(Fake().reads, static_cast<int>(DRAIN_MAX_READS));
    Fake().readFaults = {};
    Fake().reads = 0;
    PortId = platform::COMM_ERR_NOT_OPEN;  // the port never opened
    DrainInput();
    EXPECT_EQ(Fake().reads, static_cast<int>(DRAIN_MAX_READS));
}

TEST_F(ExchangeTest, DrainEmptiesAFullSystemQueueAndEndsOnAFloodAfterItsReadBound) {
    Fake().ReplyNow(std::string(4096, 'q'));
    DrainInput();
    EXPECT_TRUE(Fake().input.empty()) << "a full 4096-byte tty queue";
    Fake().ReplyNow(std::string(10000, 'z'));
    DrainInput();
    EXPECT_EQ(Fake().input.size(), 10000u - DRAIN_MAX_READS);
}

TEST_F(ExchangeTest, DrainEndsAfterItsTimeBound) {
    // every clock reading lets a second pass; reads always find a byte
    Fake().stepPerReading = 300'000;
    Fake().ReplyNow(std::string(10000, 'z'));
    DrainInput();
    std::size_t taken = 10000u - Fake().input.size();
    EXPECT_LT(taken, DRAIN_MAX_READS);
    EXPECT_GE(taken, 64u);
}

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
