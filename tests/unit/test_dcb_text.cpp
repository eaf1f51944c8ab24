// The settings-text reader: every field of the MODE form, the defaults of the
// fields left out, and the texts it refuses without touching the block.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/comm.h"

namespace acqdrv::platform {
namespace {

// One text that must be accepted, with the four fields it must produce. Id has no column, because
// the test expects it to stay the same whatever the text says.
struct GoodText {
    const char* text;
    uint32_t baud;
    uint8_t byteSize;
    uint8_t parity;
    uint8_t stopBits;
    const char* why;
};

// The test loops over the table, so a new accepted form needs only a new row. A two-digit code is
// not simply a tenth or a hundredth of its rate: 11 gives 110, 96 gives 9600 and 19 gives 19200,
// which is why the codes have a row apiece. Fields left out or empty fall back to no parity, 8
// data bits and 1 stop bit, wherever the gap is: "com1:96,,,2" changes the stop bits alone.
const GoodText GOOD_TEXTS[] = {
    // the examples of the header comment
    {"com1:96,n,8,1", 9600, 8, PARITY_NONE, STOP_BITS_1, "the text ACQDRV1 builds"},
    {"COM2:19,E,7,2", 19200, 7, PARITY_EVEN, STOP_BITS_2, "upper-case device and parity"},
    {"com1:11,m,5,1.5", 110, 5, PARITY_MARK, STOP_BITS_1_5, "mark parity, 1.5 stop bits"},
    {"12", 1200, 8, PARITY_NONE, STOP_BITS_1, "no device name; all fields left out"},
    {"com2:9600,o", 9600, 8, PARITY_ODD, STOP_BITS_1, "a rate in full; trailing fields left out"},
    {"com1:96,,7", 9600, 7, PARITY_NONE, STOP_BITS_1, "an empty parity field takes none"},
    // every two-digit rate code
    {"com2:11", 110, 8, PARITY_NONE, STOP_BITS_1, "code 11"},
    {"com2:15", 150, 8, PARITY_NONE, STOP_BITS_1, "code 15"},
    {"com2:30", 300, 8, PARITY_NONE, STOP_BITS_1, "code 30"},
    {"com2:60", 600, 8, PARITY_NONE, STOP_BITS_1, "code 60"},
    {"com2:12", 1200, 8, PARITY_NONE, STOP_BITS_1, "code 12"},
    {"com2:24", 2400, 8, PARITY_NONE, STOP_BITS_1, "code 24"},
    {"com2:48", 4800, 8, PARITY_NONE, STOP_BITS_1, "code 48"},
    {"com2:96", 9600, 8, PARITY_NONE, STOP_BITS_1, "code 96"},
    {"com2:19", 19200, 8, PARITY_NONE, STOP_BITS_1, "code 19"},
    // rates in full
    {"com1:110", 110, 8, PARITY_NONE, STOP_BITS_1, "three digits are a rate, not a code"},
    {"com1:300", 300, 8, PARITY_NONE, STOP_BITS_1, "300 in full"},
    {"com1:1200", 1200, 8, PARITY_NONE, STOP_BITS_1, "1200 in full"},
    {"com1:19200,n,8,1", 19200, 8, PARITY_NONE, STOP_BITS_1, "19200 in full"},
    {"com1:38400", 38400, 8, PARITY_NONE, STOP_BITS_1, "a rate beyond the codes"},
    {"com1:115200", 115200, 8, PARITY_NONE, STOP_BITS_1, "six digits"},
    // parity letters, both cases
    {"com1:96,N", 9600, 8, PARITY_NONE, STOP_BITS_1, "N"},
    {"com1:96,e", 9600, 8, PARITY_EVEN, STOP_BITS_1, "e"},
    {"com1:96,o", 9600, 8, PARITY_ODD, STOP_BITS_1, "o"},
    {"com1:96,O", 9600, 8, PARITY_ODD, STOP_BITS_1, "O"},
    {"com1:96,M", 9600, 8, PARITY_MARK, STOP_BITS_1, "M"},
    {"com1:96,s", 9600, 8, PARITY_SPACE, STOP_BITS_1, "s"},
    {"com1:96,S", 9600, 8, PARITY_SPACE, STOP_BITS_1, "S"},
    // data bits and stop bits
    {"com1:96,n,5", 9600, 5, PARITY_NONE, STOP_BITS_1, "5 data bits"},
    {"com1:96,n,6", 9600, 6, PARITY_NONE, STOP_BITS_1, "6 data bits"},
    {"com1:96,n,7,1", 9600, 7, PARITY_NONE, STOP_BITS_1, "7 data bits"},
    {"com1:96,n,8,2", 9600, 8, PARITY_NONE, STOP_BITS_2, "2 stop bits"},
    {"com1:96,,,2", 9600, 8, PARITY_NONE, STOP_BITS_2, "only the stop bits given"},
    {"com1:96,", 9600, 8, PARITY_NONE, STOP_BITS_1, "a trailing comma leaves an empty field"},
    // device names
    {"Com2:96,n,8,1", 9600, 8, PARITY_NONE, STOP_BITS_1, "mixed-case device name"},
    {"96,n,8,1", 9600, 8, PARITY_NONE, STOP_BITS_1, "no device name"},
    {"com1: 96,n,8,1", 9600, 8, PARITY_NONE, STOP_BITS_1, "a blank after the colon, as MODE allowed"},
};

// The block starts out zeroed, so the default of 8 data bits is seen only if the reader writes it;
// a field skipped for being absent from the text would stay 0.
TEST(BuildCommDCB, ReadsEveryField) {
    for (const GoodText& row : GOOD_TEXTS) {
        SCOPED_TRACE(row.why);
        SCOPED_TRACE(row.text);
        DCB dcb{};
        // A value other than zero shows up a reader that clears or replaces the whole block
        // instead of setting its four fields.
        dcb.Id = 0x5A;
        // A refused text ends the test here, since comparing fields that were not filled in would
        // only add noise. The comparisons below carry on after a mismatch, so one run shows which
        // fields of a row differ.
        ASSERT_EQ(BuildCommDCB(row.text, &dcb), 0);
        EXPECT_EQ(dcb.BaudRate, row.baud);
        EXPECT_EQ(dcb.ByteSize, row.byteSize);
        EXPECT_EQ(dcb.Parity, row.parity);
        EXPECT_EQ(dcb.StopBits, row.stopBits);
        EXPECT_EQ(dcb.Id, 0x5A) << "Id is the caller's";
    }
}

// One text that must be refused. There is no column for the result, as the rows share one error
// code and one rule: the block stays as it was.
struct BadText {
    const char* text;
    const char* why;
};

// Many rows differ from an accepted text in a single place, so that only one rule can refuse them.
// A blank after the colon is accepted in the table above, for example, while a blank after the
// baud rate or at the end is not.
const BadText BAD_TEXTS[] = {
    // the examples of the header comment
    {"com2:3", "one baud digit: the library's text for a one-digit baud number"},
    {"com2:", "no baud rate"},
    {"com1:97,n,8,1", "no such rate code"},
    {"com3:96,n,8,1", "no such port"},
    // the rest
    {"", "an empty text"},
    {"com1", "a device name without its colon"},
    {"com", "a device name cut short"},
    {":96,n,8,1", "a colon without a device"},
    {"com1:96;n,8,1", "a wrong separator"},
    {"com1:96,x,8,1", "an unknown parity letter"},
    {"com1:96,nn,8,1", "a two-letter parity"},
    {"com1:96,n,4,1", "4 data bits"},
    {"com1:96,n,9,1", "9 data bits"},
    {"com1:96,n,88,1", "two data-bit digits"},
    {"com1:96,n,8,3", "3 stop bits"},
    {"com1:96,n,8,1.0", "1.0 is not a stop-bit setting"},
    {"com1:96,n,8,1,p", "a fifth field"},
    {"com1:9601", "a rate that is neither a code nor a known rate"},
    {"com1:096", "a leading zero"},
    {"com1:1152000", "seven digits"},
    {"com1:96 ,n,8,1", "a blank after the baud rate"},
    {"com1:96,n,8,1 ", "a trailing blank"},
    {"com1:-96", "a sign"},
};

// A text may be good up to its last field, as "com1:96,n,8,3" is, so the reader has to check the
// whole text before it stores anything.
TEST(BuildCommDCB, RefusesUnreadableTextsAndLeavesTheBlock) {
    for (const BadText& row : BAD_TEXTS) {
        SCOPED_TRACE(row.why);
        SCOPED_TRACE(row.text);
        DCB dcb;
        // The fill reaches padding bytes too, and memcpy copies them, which a plain assignment
        // need not do. Without both, the memcmp over the whole block could differ for reasons
        // unrelated to the reader.
        std::memset(&dcb, 0xAB, sizeof dcb);
        DCB before;
        std::memcpy(&before, &dcb, sizeof dcb);
        EXPECT_EQ(BuildCommDCB(row.text, &dcb), COMM_ERR_DEFAULT);
        EXPECT_EQ(std::memcmp(&dcb, &before, sizeof dcb), 0) << "the block was changed";
    }
}

// Each call has one null argument and one usable one, so each refusal can come only from the null.
TEST(BuildCommDCB, RefusesNullArguments) {
    DCB dcb{};
    EXPECT_EQ(BuildCommDCB(nullptr, &dcb), COMM_ERR_DEFAULT);
    EXPECT_EQ(BuildCommDCB("com1:96,n,8,1", nullptr), COMM_ERR_DEFAULT);
}

}  // namespace
}  // namespace acqdrv::platform
