// The COM door's rules on the scripted backend (fakes/fake_line.h): when a
// port whose line failed is tried again, which settings a port keeps, how
// long a wait on a port that is down sleeps, and that a write waits for no
// line that cannot take its bytes, on a device line and a network line
// alike. The fake clock moves only when the door sleeps or waits.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_line.h"
#include "platform/comm.h"
#include "platform/device_line.h"
#include "platform/port_table.h"
#include "platform/wait_plan.h"

namespace acqdrv::platform {
namespace {

using fakeline::Device;
using fakeline::Fake;
using fakeline::Server;

constexpr int64_t MS = 1'000'000;

class CommDoor : public ::testing::Test {
protected:
    void SetUp() override { fakeline::Reset(); }
    void TearDown() override {
        // the door's table is the process's: give up every port a test left wanted
        for (int16_t id = COMM_ERR_TX_FULL; id <= 1; ++id) CloseComm(id);
    }
    // COM1 mapped to a device of the given name, opened.
    int16_t OpenDevice(const std::string& name = "tty-a") {
        Fake().environment["ACQDRV_COM1"] = name;
        Fake().devices[name];
        return OpenComm("COM1", 1024, 1024);
    }
    Device& device(const std::string& name = "tty-a") { return Fake().devices[name]; }
    static DCB Rate(uint32_t baud) { return DCB{0, baud, 8, PARITY_NONE, STOP_BITS_1}; }
};

TEST_F(CommDoor, AFailedLineIsTriedAgainByTheNextCallThenOncePerInterval) {
    int16_t id = OpenDevice();
    ASSERT_EQ(id, 0);
    device().hungUp = true;
    char c = 0;
    EXPECT_EQ(ReadComm(id, &c, 1), COMM_ERR_HARDWARE);
    EXPECT_EQ(device().releases, 1) << "a failed line is let go";

    // replugged before anyone looked: the very next call opens it, with no time gone
    int opensBefore = Fake().opens;
    device().input.push_back('7');
    EXPECT_EQ(ReadComm(id, &c, 1), 1);
    EXPECT_EQ(c, '7');
    EXPECT_EQ(Fake().opens, opensBefore + 1);
    EXPECT_EQ(Fake().sleptNs, 0);

    // pulled for good: one try at once, then none until the interval has passed
    device().hungUp = true;
    EXPECT_EQ(ReadComm(id, &c, 1), COMM_ERR_HARDWARE);
    device().present = false;
    opensBefore = Fake().opens;
    EXPECT_EQ(ReadComm(id, &c, 1), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(ReadComm(id, &c, 1), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(Fake().opens, opensBefore + 1) << "tried more than once within the interval";
    Fake().Pass(REOPEN_INTERVAL_NS);
    EXPECT_EQ(ReadComm(id, &c, 1), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(Fake().opens, opensBefore + 2);
}

TEST_F(CommDoor, AWriteThatFindsTheLineFailedGoesWholeToTheReopenedPort) {
    int16_t id = OpenDevice();
    device().hungUp = true;
    EXPECT_EQ(WriteComm(id, "XEA 1\r", 6), 6);
    EXPECT_EQ(device().written, "XEA 1\r");
    EXPECT_EQ(device().openedWith.size(), 2u);
}

TEST_F(CommDoor, SettingsTheSystemRefusesAreNotKeptForLaterOpenings) {
    struct Row {
        bool openWhenSet;
        int16_t expected;
        uint32_t rateAtReopen;
        const char* why;
    } rows[] = {
        {true, COMM_ERR_BAUD_RATE, 4800, "the driver refuses the rate of an open port: the port runs as before"},
        {false, COMM_ERR_BAUD_RATE, 4800, "the reopen of a port that is down refuses it: it opens as it ran"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fakeline::Reset();
        int16_t id = OpenDevice();
        ASSERT_EQ(id, 0);
        DCB runs = Rate(4800);
        ASSERT_EQ(SetCommState(&runs), 0);
        device().refusedRate = 19200;
        if (!row.openWhenSet) {
            device().hungUp = true;
            char c = 0;
            ASSERT_EQ(ReadComm(id, &c, 1), COMM_ERR_HARDWARE);
        }
        DCB refused = Rate(19200);
        EXPECT_EQ(SetCommState(&refused), row.expected);
        // the next opening runs the line as it ran
        device().hungUp = true;
        char c = 0;
        ReadComm(id, &c, 1);
        Fake().Pass(REOPEN_INTERVAL_NS);
        EXPECT_EQ(ReadComm(id, &c, 1), 0);
        ASSERT_FALSE(device().openedWith.empty());
        EXPECT_EQ(device().openedWith.back().BaudRate, row.rateAtReopen);
        CloseComm(id);
    }
}

TEST_F(CommDoor, SettingsGivenWhileThePortIsDownAreKeptForItsOpening) {
    Fake().environment["ACQDRV_COM1"] = "tty-late";
    int16_t id = OpenComm("COM1", 1024, 1024);
    ASSERT_EQ(id, COMM_ERR_NOT_OPEN);
    DCB later = Rate(2400);
    later.Id = static_cast<uint8_t>(id);
    EXPECT_EQ(SetCommState(&later), COMM_ERR_NOT_OPEN);
    // the adapter is plugged in
    Fake().devices["tty-late"];
    Fake().Pass(REOPEN_INTERVAL_NS);
    char c = 0;
    EXPECT_EQ(ReadComm(id, &c, 1), 0);
    ASSERT_EQ(device("tty-late").openedWith.size(), 1u);
    EXPECT_EQ(device("tty-late").openedWith[0].BaudRate, 2400u);
}

TEST_F(CommDoor, AWaitOnAPortThatIsDownSleepsUntilItsNextTryOrItsTime) {
    struct Row {
        int64_t untilNs;  // from now
        int64_t sleeps;
        const char* why;
    } rows[] = {
        {1000 * MS, REOPEN_INTERVAL_NS, "the next try comes before the reply time ends"},
        {30 * MS, 30 * MS, "the time comes before the next try"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fakeline::Reset();
        Fake().environment["ACQDRV_COM1"] = "nothing-there";
        int16_t id = OpenComm("COM1", 1024, 1024);
        ASSERT_EQ(id, COMM_ERR_NOT_OPEN);
        int32_t until = static_cast<int32_t>((Fake().nowNs + row.untilNs) % NS_PER_DAY / NS_PER_HUNDREDTH);
        EXPECT_EQ(WaitComm(id, until), COMM_ERR_NOT_OPEN);
        EXPECT_EQ(Fake().sleptNs, row.sleeps);
        CloseComm(id);
    }
}

TEST_F(CommDoor, ANameOfNoDeviceAndAnOverlongEntryAreTheirOwnCodes) {
    Fake().environment["ACQDRV_COM2"] = std::string(PORT_NAME_CAPACITY + 1, 'x');
    EXPECT_EQ(OpenComm("COM2", 1024, 1024), COMM_ERR_PATH_TOO_LONG);
    Fake().Pass(REOPEN_INTERVAL_NS);
    char c = 0;
    int opens = Fake().opens;
    EXPECT_EQ(ReadComm(COMM_ERR_PATH_TOO_LONG, &c, 1), COMM_ERR_PATH_TOO_LONG);
    EXPECT_EQ(Fake().opens, opens) << "a name too long to open is never tried";
    CloseComm(COMM_ERR_PATH_TOO_LONG);
    // unset: the system's default device
    Fake().environment.erase("ACQDRV_COM2");
    Fake().devices["default2"];
    EXPECT_EQ(OpenComm("COM2", 1024, 1024), 1);
}

// A write never waits for a line that cannot take its bytes now: the call
// ends with no time gone, and what the line took is none of the command.
TEST_F(CommDoor, AWriteWaitsForNoLineThatCannotTakeItsBytes) {
    struct Row {
        const char* entry;
        Server::Accepts accepts;
        bool serverReads;
        int deviceRoom;
        const char* why;
    } rows[] = {
        {"tty-a", Server::Accepts::AtOnce, true, 0, "a tty whose output queue is full"},
        {"socket://127.0.0.1:4001", Server::Accepts::Never, true, -1, "a connection that never completes (a full accept queue)"},
        {"socket://127.0.0.1:4001", Server::Accepts::AtOnce, false, -1, "a server that stopped reading"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fakeline::Reset();
        Fake().environment["ACQDRV_COM1"] = row.entry;
        Fake().devices["tty-a"].writeRoom = row.deviceRoom;
        Server& server = Fake().servers[4001];
        server.accepts = row.accepts;
        server.reads = row.serverReads;
        int16_t id = OpenComm("COM1", 1024, 1024);
        ASSERT_EQ(id, 0);
        // a made connection settles before it carries data
        Fake().Pass(500 * MS);
        char c = 0;
        ReadComm(id, &c, 1);
        const int64_t before = Fake().sleptNs;
        EXPECT_EQ(WriteComm(id, "XSA 128\r", 8), COMM_ERR_TX_FULL);
        EXPECT_EQ(Fake().sleptNs - before, 0) << "the write waited";
        EXPECT_EQ(Fake().devices["tty-a"].written, "");
        EXPECT_EQ(server.received, "");
        CloseComm(id);
    }
}

// A line that takes only the start of a command: the call ends at once,
// the rest goes first at the next call, and no other command goes in between.
TEST_F(CommDoor, ACommandTheLineTookOnlyTheStartOfReachesItWholeBeforeTheNext) {
    struct Row {
        const char* entry;
        const char* why;
    } rows[] = {
        {"tty-a", "a tty whose queue had room for three bytes"},
        {"socket://127.0.0.1:4004", "a socket whose queue had room for three bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fakeline::Reset();
        Fake().environment["ACQDRV_COM1"] = row.entry;
        Fake().servers[4004];
        Fake().devices["tty-a"];
        int16_t id = OpenComm("COM1", 1024, 1024);
        ASSERT_EQ(id, 0);
        Fake().Pass(500 * MS);
        char c = 0;
        ReadComm(id, &c, 1);
        Fake().devices["tty-a"].writeRoom = 3;
        Fake().servers[4004].room = 3;
        auto wire = [] { return Fake().devices["tty-a"].written + Fake().servers[4004].received; };
        const int64_t before = Fake().sleptNs;

        EXPECT_EQ(WriteComm(id, "XSA 128\r", 8), 8);
        EXPECT_EQ(wire(), "XSA");
        EXPECT_EQ(WriteComm(id, "XSB 1\r", 6), COMM_ERR_TX_FULL) << "a command went in before the rest of the last";
        EXPECT_EQ(wire(), "XSA");
        EXPECT_EQ(Fake().sleptNs - before, 0) << "a write waited";

        // the line moves again: the next call sends the rest first
        Fake().devices["tty-a"].writeRoom = -1;
        Fake().servers[4004].room = -1;
        ReadComm(id, &c, 1);
        EXPECT_EQ(wire(), "XSA 128\r");
        EXPECT_EQ(WriteComm(id, "XEA 0\r", 6), 6);
        EXPECT_EQ(wire(), "XSA 128\rXEA 0\r");
        CloseComm(id);
    }
}

TEST_F(CommDoor, AFirstWriteWaitsOnlyForTheSettlingOfAMadeConnection) {
    Fake().environment["ACQDRV_COM1"] = "socket://127.0.0.1:4002";
    Fake().servers[4002];
    int16_t id = OpenComm("COM1", 1024, 1024);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(WriteComm(id, "XEA 0\r", 6), 6);
    EXPECT_EQ(Fake().servers[4002].received, "XEA 0\r");
    // the shortest settling: the connect took no time
    EXPECT_EQ(Fake().sleptNs, 40 * MS);
    // and later writes none at all
    EXPECT_EQ(WriteComm(id, "XEA 1\r", 6), 6);
    EXPECT_EQ(Fake().sleptNs, 40 * MS);
}

TEST_F(CommDoor, BadIdsAndNullArgumentsAreRefusedAlikeOnBothLines) {
    for (const char* entry : {"tty-a", "socket://127.0.0.1:4003"}) {
        SCOPED_TRACE(entry);
        fakeline::Reset();
        Fake().servers[4003];
        int16_t id = OpenDevice(entry);
        ASSERT_EQ(id, 0);
        char c = 0;
        EXPECT_EQ(ReadComm(1, &c, 1), COMM_ERR_BAD_ID);
        EXPECT_EQ(WriteComm(1, "x", 1), COMM_ERR_BAD_ID);
        EXPECT_EQ(FlushComm(1, COMM_RECEIVE_QUEUE), COMM_ERR_BAD_ID);
        EXPECT_EQ(CloseComm(1), COMM_ERR_BAD_ID);
        EXPECT_EQ(ReadComm(id, nullptr, 1), 0);
        EXPECT_EQ(WriteComm(id, nullptr, 1), 0);
        EXPECT_EQ(FlushComm(id, 2), COMM_ERR_DEFAULT);
        EXPECT_EQ(SetCommState(nullptr), COMM_ERR_DEFAULT);
        EXPECT_EQ(OpenComm("COM1", 1024, 1024), COMM_ERR_OPEN) << "a wanted port is wanted once";
        EXPECT_EQ(CloseComm(id), 0);
        EXPECT_EQ(CloseComm(id), COMM_ERR_BAD_ID);
    }
}

}  // namespace
}  // namespace acqdrv::platform
