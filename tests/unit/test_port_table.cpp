// The port bookkeeping that the POSIX and Win32 backends share, without a
// device: port names, the settings check, which port an id or an error code
// names, and when a port that is down is tried again (times given by hand).
#include <gtest/gtest.h>

#include "platform/port_table.h"

namespace acqdrv::platform {
namespace {

// A name must match in full, with letter case ignored, to give a slot counted from 0; anything
// else gives -1.
TEST(PortTable, SlotForNameMatchesTheExamples) {
    struct Row {
        const char* name;
        int slot;
        const char* why;
    };
    // The 0x11 row guards against folding case by setting bit 0x20 on every character: 0x11 | 0x20
    // is 0x31, the digit '1', so "COM\x11" would pass as COM1.
    const Row rows[] = {
        {"COM1", 0, "the first port"},
        {"com2", 1, "lower case"},
        {"cOm1", 0, "mixed case"},
        {"COM3", -1, "no third port"},
        {"COM1:", -1, "a settings prefix is no name"},
        {"COM", -1, "a name cut short"},
        {"", -1, "empty"},
        {"COM1 ", -1, "a trailing space"},
        {"C\xD6M1", -1, "a letter beyond ASCII is no O"},
        {"COM\x11", -1, "only letters fold: 0x11 is no digit 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(SlotForName(row.name), row.slot) << row.name;
    }
    // A null pointer is answered like an unknown name, not dereferenced.
    EXPECT_EQ(SlotForName(nullptr), -1);
}

TEST(PortTable, CheckSettingsMatchesTheExamples) {
    struct Row {
        DCB settings;
        int16_t code;
        const char* why;
    };
    // Each row lists Id, BaudRate, ByteSize, Parity and StopBits. The last two rows fix the order
    // of the checks: with everything wrong the data bits decide, with those right the framing
    // decides, and the rate is reported only when all else passes.
    const Row rows[] = {
        {{0, 9600, 8, PARITY_NONE, STOP_BITS_1}, 0, "the usual line"},
        {{0, 110, 5, PARITY_SPACE, STOP_BITS_2}, 0, "the last codes and the fewest data bits"},
        {{0, 9600, 9, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BYTE_SIZE, "too many data bits"},
        {{0, 9600, 4, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BYTE_SIZE, "too few data bits"},
        {{0, 9600, 8, 5, STOP_BITS_1}, COMM_ERR_DEFAULT, "no parity code 5"},
        {{0, 9600, 8, PARITY_NONE, 3}, COMM_ERR_DEFAULT, "no stop-bit code 3"},
        {{0, 0, 8, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BAUD_RATE, "a rate of 0"},
        {{0, 0, 9, 5, 3}, COMM_ERR_BYTE_SIZE, "the data bits are checked first"},
        {{0, 0, 8, 5, STOP_BITS_1}, COMM_ERR_DEFAULT, "the framing is checked before the rate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(CheckSettings(row.settings), row.code);
    }
}

// A backend's device state, as the table carries it along untouched.
struct FakeLine {
    // The -1 is only a starting value; a test puts another number here to see whether a claim
    // disturbs the backend's state.
    int device = -1;
};

// GoogleTest builds a new fixture object for each test, so every test starts with a fresh table
// and no port claimed.
class PortTableTest : public ::testing::Test {
protected:
    static constexpr uint16_t QUEUE = 1024;
    static constexpr int64_t T0 = 5'000'000'000;  // any time on the monotonic clock

    PortTable<FakeLine> table;
};

// SlotToOpen only answers whether a port may be opened: a slot from 0 up, or a negative code. It
// claims nothing, so asking for COM2 a second time at the end still gives slot 1.
TEST_F(PortTableTest, SlotToOpenRefusesNamesQueuesAndPortsInUse) {
    EXPECT_EQ(table.SlotToOpen("COM2", QUEUE, QUEUE), 1);
    EXPECT_EQ(table.SlotToOpen("LPT1", QUEUE, QUEUE), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(table.SlotToOpen("LPT1", 0, QUEUE), COMM_ERR_NOT_OPEN) << "the name is checked first";
    EXPECT_EQ(table.SlotToOpen("COM1", 0, QUEUE), COMM_ERR_MEMORY);
    EXPECT_EQ(table.SlotToOpen("COM1", QUEUE, 0), COMM_ERR_MEMORY);

    // a port wanted under an error code is in use as much as an open one
    ASSERT_EQ(table.Claim(0, COMM_ERR_NOT_OPEN, T0), COMM_ERR_NOT_OPEN);
    // COM1 never opened, yet the answer is COMM_ERR_OPEN, because the claim alone marks it as in
    // use.
    EXPECT_EQ(table.SlotToOpen("COM1", QUEUE, QUEUE), COMM_ERR_OPEN);
    EXPECT_EQ(table.SlotToOpen("COM1", 0, QUEUE), COMM_ERR_MEMORY) << "the queues are checked before the port";
    EXPECT_EQ(table.SlotToOpen("COM2", QUEUE, QUEUE), 1);
}

TEST_F(PortTableTest, AnOpenPortIsNamedByItsSlot) {
    // Code 0 means the open succeeded, and Claim then returns the slot itself as the port's id.
    // With any other code it returns that code.
    ASSERT_EQ(table.Claim(1, 0, T0), 1);
    const auto& port = table.ports[1];
    EXPECT_TRUE(port.wanted);
    EXPECT_EQ(port.downCode, 0);
    EXPECT_EQ(port.lastTryNs, T0);
    EXPECT_EQ(table.WithHandle(1), &table.ports[1]);
    EXPECT_EQ(table.WithIdByte(1), &table.ports[1]);
    // Slot 0 is a valid slot, but nobody has claimed it, so its number finds no port.
    EXPECT_EQ(table.WithHandle(0), nullptr);
    EXPECT_EQ(table.SlotOf(port), 1);
}

// After a failed open the caller holds only the error code, so that code has to work as a handle
// and lead back to the port that failed.
TEST_F(PortTableTest, AFailedOpenStillNamesItsPort) {
    ASSERT_EQ(table.Claim(0, COMM_ERR_ACCESS, T0), COMM_ERR_ACCESS);
    EXPECT_TRUE(table.ports[0].wanted);
    EXPECT_EQ(table.ports[0].downCode, COMM_ERR_ACCESS);
    EXPECT_EQ(table.WithHandle(COMM_ERR_ACCESS), &table.ports[0]);
    // DCB.Id carries the low 8 bits of the code: -6 is 0xFA
    EXPECT_EQ(table.WithIdByte(0xFA), &table.ports[0]);
    // 0x06 is the code without its sign, not its low byte. A lookup that compared magnitudes would
    // wrongly find the port here.
    EXPECT_EQ(table.WithIdByte(0x06), nullptr);
    EXPECT_EQ(table.WithHandle(0), nullptr) << "a port that did not open has no id";
}

// Since a code doubles as a handle, two ports down under the same code could not be told apart.
// The first keeps the code; a second claim gets the same return value but leaves its own port
// unclaimed.
TEST_F(PortTableTest, EachCodeNamesOnlyOnePort) {
    // A recognisable value, so that a refused claim that reset the line would show up.
    table.ports[1].line.device = 42;
    ASSERT_EQ(table.Claim(0, COMM_ERR_NOT_OPEN, T0), COMM_ERR_NOT_OPEN);

    EXPECT_EQ(table.Claim(1, COMM_ERR_NOT_OPEN, T0 + 1), COMM_ERR_NOT_OPEN);
    EXPECT_FALSE(table.ports[1].wanted) << "the second port is not taken under a code in use";
    EXPECT_EQ(table.ports[1].line.device, 42) << "nor touched";
    EXPECT_EQ(table.WithHandle(COMM_ERR_NOT_OPEN), &table.ports[0]);
    // The refused claim came at T0 + 1, so an unchanged T0 shows that it did not restart the first
    // port's wait either.
    EXPECT_EQ(table.ports[0].lastTryNs, T0);

    // another code is free, and so is the first once its port is given up
    EXPECT_EQ(table.Claim(1, COMM_ERR_OPEN, T0 + 2), COMM_ERR_OPEN);
    EXPECT_TRUE(table.ports[1].wanted);
    // Clearing wanted is all it takes to give up a port: lookups and claims then pass over it, and
    // its code is free for the other slot.
    table.ports[1].wanted = false;
    table.ports[0].wanted = false;
    EXPECT_EQ(table.Claim(1, COMM_ERR_NOT_OPEN, T0 + 3), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(table.WithHandle(COMM_ERR_NOT_OPEN), &table.ports[1]);
}

TEST_F(PortTableTest, AClaimStartsWithTheOpeningSettings) {
    ASSERT_EQ(table.Claim(0, 0, T0), 0);
    // Settings from an earlier use of the slot must not leak into the next claim, even when that
    // claim is for a failed open. All four line settings are compared below.
    table.ports[0].settings = {0, 1200, 7, PARITY_EVEN, STOP_BITS_2};
    table.ports[0].wanted = false;  // given up, then asked for again
    ASSERT_EQ(table.Claim(0, COMM_ERR_NOT_OPEN, T0 + 1), COMM_ERR_NOT_OPEN);
    const DCB& settings = table.ports[0].settings;
    EXPECT_EQ(settings.BaudRate, OPEN_SETTINGS.BaudRate);
    EXPECT_EQ(settings.ByteSize, OPEN_SETTINGS.ByteSize);
    EXPECT_EQ(settings.Parity, OPEN_SETTINGS.Parity);
    EXPECT_EQ(settings.StopBits, OPEN_SETTINGS.StopBits);
}

// MarkDown starts the wait, NsUntilReopen reads what is left of it, and ReopenDue both answers and
// starts the next wait. The clock is passed in, so the test needs no sleeping.
TEST(PortTable, ReopenTriesAreSpacedByTheInterval) {
    struct Row {
        NextTry next;
        int64_t firstDueAfterNs;  // from the failure
        const char* why;
    };
    const Row rows[] = {
        {NextTry::AtOnce, 0, "a hang-up is followed by a try at once"},
        {NextTry::AfterInterval, REOPEN_INTERVAL_NS, "a failure waits one interval"},
    };
    constexpr int64_t failedAt = 7'000'000'000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        PortEntry port;
        // MarkDown hands back the code it was given as well as storing it in downCode.
        EXPECT_EQ(MarkDown(port, COMM_ERR_HARDWARE, failedAt, row.next), COMM_ERR_HARDWARE);
        EXPECT_EQ(port.downCode, COMM_ERR_HARDWARE);
        EXPECT_EQ(NsUntilReopen(port, failedAt), row.firstDueAfterNs);
        // With a wait of 0 there is no moment between the failure and the first due time to test.
        if (row.firstDueAfterNs > 0) {
            EXPECT_FALSE(ReopenDue(port, failedAt + row.firstDueAfterNs - 1));
        }
        // ReopenDue is not a plain query: when it answers true it records the given time as
        // lastTryNs. Calling it a second time for the same try would answer false, so a caller
        // must act on the first true.
        ASSERT_TRUE(ReopenDue(port, failedAt + row.firstDueAfterNs));
        // a try that failed is not repeated within the interval
        int64_t triedAt = failedAt + row.firstDueAfterNs;
        EXPECT_EQ(port.lastTryNs, triedAt);
        EXPECT_EQ(NsUntilReopen(port, triedAt), REOPEN_INTERVAL_NS);
        EXPECT_EQ(NsUntilReopen(port, triedAt + REOPEN_INTERVAL_NS + 5), 0) << "a try overdue is due now";
        EXPECT_FALSE(ReopenDue(port, triedAt));
        // A refusal must leave lastTryNs alone. If it moved the time forward, frequent polling
        // would put off the next try for ever, and the check one nanosecond later would fail.
        EXPECT_FALSE(ReopenDue(port, triedAt + REOPEN_INTERVAL_NS - 1));
        EXPECT_TRUE(ReopenDue(port, triedAt + REOPEN_INTERVAL_NS));
        EXPECT_EQ(port.downCode, COMM_ERR_HARDWARE) << "the reason stays until the backend learns another";
    }
}

}  // namespace
}  // namespace acqdrv::platform
