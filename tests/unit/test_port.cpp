// Port start-up, settings text, and shutdown through the exit chain.
#include <gtest/gtest.h>

#include "fakes/library_state.h"

namespace acqdrv {
namespace {

using fake::Event;
using fake::Fake;

// Library state such as PortId and ExitProcedure is global and outlasts a test, so every test in
// this fixture begins with a reset.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ResetLibraryState(); }
};

// One OpenPort call and what it should leave behind: device is matched against the Open event,
// settings against the Build event, and why names the row in a failure message.
struct SettingsRow {
    int16_t index, baud;
    char parity;
    uint8_t dataBits;
    int16_t stopBits;
    const char* device;
    const char* settings;
    const char* why;
};

TEST_F(PortTest, OpenPortBuildsTheSettingsText) {
    const SettingsRow rows[] = {
        {0, 96, 'n', 8, 1, "COM1", "com1:96,n,8,1", "first deliverable"},
        {1, 96, 'n', 8, 1, "COM2", "com2:96,n,8,1", "second deliverable"},
        {5, 96, 'n', 8, 1, "COM2", "com2:96,n,8,1", "any index but 0 is COM2"},
        {-1, 96, 'n', 8, 1, "COM2", "com2:96,n,8,1", "negative index is COM2"},
        {1, 96, 'n', 7, 1, "COM2", "com2:96,n,7,1", "7 data bits"},
        {1, 96, 'n', 5, 1, "COM2", "com2:96,n,8,1", "5 data bits read as 8"},
        {1, 96, 'n', 0, 1, "COM2", "com2:96,n,8,1", "0 data bits read as 8"},
        {1, 96, 'n', 8, 0, "COM2", "com2:96,n,8,2", "stop bits other than 1 read as 2"},
        {1, 96, 'n', 8, 3, "COM2", "com2:96,n,8,2", "3 stop bits read as 2"},
        {1, 96, 'e', 8, 1, "COM2", "com2:96,e,8,1", "parity goes in unchanged"},
        {1, 192, 'n', 8, 1, "COM2", "com2:19,n,8,1", "first two digits of 192"},
        {1, 1200, 'n', 8, 1, "COM2", "com2:12,n,8,1", "first two digits of 1200"},
        {1, 3, 'n', 8, 1, "COM2", "com2:3", "one digit: the field's terminator ends the text"},
    };
    for (const SettingsRow& row : rows) {
        SCOPED_TRACE(row.why);
        // SetUp resets only once for the whole test. Without a reset for each row, events would
        // pile up and the checks for exactly one open and one build would fail from the second row
        // on.
        testing::ResetLibraryState();
        OpenPort(row.index, row.baud, row.parity, row.dataBits, row.stopBits);
        auto opens = Fake().EventsOf(Event::Open);
        auto builds = Fake().EventsOf(Event::Build);
        // The size checks are ASSERTs because opens[0] and builds[0] are read next. A failed one
        // ends the test, so the remaining rows do not run.
        ASSERT_EQ(opens.size(), 1u);
        ASSERT_EQ(builds.size(), 1u);
        EXPECT_EQ(opens[0].text, row.device);
        EXPECT_EQ(builds[0].text, row.settings);
        // PortDigit holds a character, not a number: device[3] is the one after "COM", so '2' for
        // "COM2".
        EXPECT_EQ(PortDigit, row.device[3]);
    }
}

TEST_F(PortTest, SettingsStepsRunWithTheCodeOfAFailedOpen) {
    Fake().openResult = platform::COMM_ERR_OPEN;
    OpenPort(1, 96, 'n', 8, 1);
    // The error code is stored where the port id would be, and the settings steps still run with
    // it.
    EXPECT_EQ(PortId, platform::COMM_ERR_OPEN);
    ASSERT_EQ(Fake().states.size(), 1u);
    // The DCB's Id is one byte, so the expected code is cut to its low 8 bits.
    EXPECT_EQ(Fake().states[0].Id, static_cast<uint8_t>(platform::COMM_ERR_OPEN));
    // the order of the platform calls is fixed
    ASSERT_GE(Fake().events.size(), 3u);
    EXPECT_EQ(Fake().events[0].kind, Event::Open);
    EXPECT_EQ(Fake().events[1].kind, Event::Build);
    EXPECT_EQ(Fake().events[2].kind, Event::SetState);
}

TEST_F(PortTest, DcbCarriesThePortIdAndWhatTheTextGave) {
    Fake().openResult = 0x0101;  // only the low 8 bits go into the DCB
    OpenPort(1, 96, 'n', 8, 1);
    ASSERT_EQ(Fake().states.size(), 1u);
    EXPECT_EQ(Fake().states[0].Id, 0x01);
    // The text says 96 and the DCB says 9600: the rate comes from reading the settings text, not
    // from the number passed to OpenPort.
    EXPECT_EQ(Fake().states[0].BaudRate, 9600u);
}

TEST_F(PortTest, DcbIsClearWhenTheTextCannotBeRead) {
    Fake().buildResult = platform::COMM_ERR_DEFAULT;
    OpenPort(1, 3, 'n', 8, 1);
    // A failed build does not stop the sequence. The state is still set once, and with zeros
    // rather than leftover values.
    ASSERT_EQ(Fake().states.size(), 1u);
    EXPECT_EQ(Fake().states[0].BaudRate, 0u);
    EXPECT_EQ(Fake().states[0].ByteSize, 0u);
}

TEST_F(PortTest, StartupHooksShutdownBeforeOpeningAndShutdownClosesOnce) {
    // The run time has to put its procedure on the chain first, since LibraryStartup saves the
    // current head and later hands control back to it.
    RuntimeStartup();
    ExitProc runtimeProcedure = ExitProcedure;
    ASSERT_NE(runtimeProcedure, nullptr);

    // The hooks note the head of the chain in the middle of a call, as it has changed again by the
    // end. They capture these locals by reference, so the locals must live as long as the hooks
    // can fire.
    ExitProc headAtOpen = nullptr;
    Fake().onOpen = [&] { headAtOpen = ExitProcedure; };
    ExitProc headAtClose = nullptr;
    Fake().onClose = [&] { headAtClose = ExitProcedure; };
    Fake().openResult = 1;

    LibraryStartup();
    EXPECT_EQ(headAtOpen, &PortExitProcedure);
    EXPECT_EQ(SavedExitProcedure, runtimeProcedure);
    EXPECT_EQ(Fake().EventsOf(Event::Build)[0].text, "com2:96,n,8,1");

    RunExitChain();
    EXPECT_EQ(Fake().closeCount, 1);
    EXPECT_EQ(headAtClose, runtimeProcedure) << "the previous head is back before the port closes";
    // The Close event's text is the id in decimal, here the 1 that the open returned.
    EXPECT_EQ(Fake().EventsOf(Event::Close)[0].text, "1");
    EXPECT_FALSE(RuntimeActive) << "the run time's own step ran after the library's";
    EXPECT_EQ(ExitProcedure, nullptr);

    // The first run emptied the chain, so a second run finds no procedure to call and the close
    // count stays at 1.
    RunExitChain();
    EXPECT_EQ(Fake().closeCount, 1);
}

TEST_F(PortTest, ShutdownClosesWithTheStoredErrorCode) {
    RuntimeStartup();
    Fake().openResult = platform::COMM_ERR_OPEN;
    LibraryStartup();
    // Shutdown does not ask whether the open succeeded: it passes on whatever PortId holds, an
    // error code included.
    RunExitChain();
    ASSERT_EQ(Fake().closeCount, 1);
    EXPECT_EQ(Fake().EventsOf(Event::Close)[0].text, std::to_string(platform::COMM_ERR_OPEN));
}

}  // namespace
}  // namespace acqdrv
