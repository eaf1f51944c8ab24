// The mapping from a device control block to termios. A pseudo-terminal keeps
// only the speed and a few flags, so the flags are checked here, without a port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/comm.h"
#include "platform/posix/termios_settings.h"

namespace acqdrv::platform::posix {
namespace {

struct LineRow {
    DCB dcb;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // the PARENB, PARODD and CMSPAR bits expected
    bool twoStopBits;
    const char* why;
};

// With CMSPAR set, PARODD chooses mark (set) or space (clear), so those two rows differ in parity
// by that bit alone; without CMSPAR it chooses odd or even.
const LineRow LINE_ROWS[] = {
    // the examples of the header comment
    {{0, 9600, 8, PARITY_NONE, STOP_BITS_1}, B9600, CS8, 0, false, "the device's line, 8N1"},
    {{0, 1200, 7, PARITY_EVEN, STOP_BITS_2}, B1200, CS7, PARENB, true, "even parity, 2 stop bits"},
    {{0, 110, 5, PARITY_MARK, STOP_BITS_1_5}, B110, CS5, PARENB | CMSPAR | PARODD, true, "mark parity; 1.5 runs as 2"},
    // the rest
    {{0, 19200, 6, PARITY_ODD, STOP_BITS_1}, B19200, CS6, PARENB | PARODD, false, "odd parity"},
    {{0, 4800, 8, PARITY_SPACE, STOP_BITS_1}, B4800, CS8, PARENB | CMSPAR, false, "space parity"},
    {{0, 115200, 8, PARITY_NONE, STOP_BITS_2}, B115200, CS8, 0, true, "a fast rate"},
};

// Holds whatever the line settings are, so every row runs it after its own checks. Bits outside
// these masks are not checked.
void ExpectRawPolledLine(const termios& t) {
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL)) << "receiver on, modem lines ignored";
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "no hardware flow control";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "no software flow control";
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT | PARMRK | IUCLC), 0u)
        << "input bytes are passed as they came";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output bytes are sent as they are";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u) << "no line editing, echo or signals";
    // With ICANON off, zero in both VMIN and VTIME makes read return at once with what has
    // arrived, possibly nothing. From the 0xFF start both would stay 255 unless the mapping writes
    // them.
    EXPECT_EQ(t.c_cc[VMIN], 0) << "a read never waits for a byte";
    EXPECT_EQ(t.c_cc[VTIME], 0) << "a read never waits for a time";
}

// The two starting fills prove different halves: from 0x00 a flag that must be on, such as CREAD,
// has to be set; from 0xFF one that must be off, such as ECHO, has to be cleared.
TEST(LineSettingsToTermios, MapsEveryLineSetting) {
    // a tty left in any state: every bit set
    for (int fill : {0x00, 0xFF}) {
        for (const LineRow& row : LINE_ROWS) {
            SCOPED_TRACE(row.why);
            SCOPED_TRACE("starting from bytes " + std::to_string(fill));
            termios t;
            std::memset(&t, fill, sizeof t);
            ASSERT_EQ(LineSettingsToTermios(row.dcb, &t), 0);
            EXPECT_EQ(cfgetispeed(&t), row.speed);
            EXPECT_EQ(cfgetospeed(&t), row.speed);
            // CSIZE is a field of several bits, not a flag: OR-ing CS7 into the 0xFF start without
            // clearing the field first would still read as CS8.
            EXPECT_EQ(t.c_cflag & CSIZE, row.size);
            EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), row.parity);
            EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.twoStopBits);
            ExpectRawPolledLine(t);
        }
    }
}

struct RefusedRow {
    DCB dcb;
    int16_t error;
    const char* why;
};

// Each row spoils one field and keeps the others valid, so the error can only come from that
// field. 4 and 9 sit just outside the 5 to 8 data bits accepted above.
const RefusedRow REFUSED_ROWS[] = {
    {{0, 9601, 8, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BAUD_RATE, "9601 baud, from the header comment"},
    {{0, 0, 8, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BAUD_RATE, "0 baud: a block BuildCommDCB did not fill"},
    {{0, 9600, 9, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BYTE_SIZE, "9 data bits, from the header comment"},
    {{0, 9600, 4, PARITY_NONE, STOP_BITS_1}, COMM_ERR_BYTE_SIZE, "4 data bits"},
    {{0, 9600, 8, 5, STOP_BITS_1}, COMM_ERR_DEFAULT, "an unknown parity code"},
    {{0, 9600, 8, PARITY_NONE, 3}, COMM_ERR_DEFAULT, "an unknown stop-bit code"},
};

TEST(LineSettingsToTermios, RefusesWhatNoLineRunsAndLeavesTermios) {
    for (const RefusedRow& row : REFUSED_ROWS) {
        SCOPED_TRACE(row.why);
        termios t;
        // Mixed ones and zeros make a partial write visible: a speed stored before parity code 5
        // is refused would fail the comparison.
        std::memset(&t, 0xAB, sizeof t);
        termios before = t;
        EXPECT_EQ(LineSettingsToTermios(row.dcb, &t), row.error);
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << "termios was changed";
    }
}

// Whatever rate a settings text can name, the port can run.
TEST(LineSettingsToTermios, RunsEveryRateASettingsTextNames) {
    const char* rates[] = {"11",  "15",  "30",  "60",   "12",   "24",   "48",    "96",    "19",    "110",   "150",
                           "300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
    for (const char* rate : rates) {
        SCOPED_TRACE(rate);
        DCB dcb{};
        // Stop here if the text is not parsed: a block still at 0 baud would be refused below and
        // blame the wrong function.
        ASSERT_EQ(BuildCommDCB((std::string("com1:") + rate).c_str(), &dcb), 0);
        termios t{};
        EXPECT_EQ(LineSettingsToTermios(dcb, &t), 0);
    }
}

}  // namespace
}  // namespace acqdrv::platform::posix
