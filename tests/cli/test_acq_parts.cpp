// The pieces of acq that stand on their own: the code page, the signature
// texts and the calls built from them, channel lists, reading values, the
// output forms, the run's CSV lines, the rule that takes a device as gone, and
// the plot's ticks, panels and traces. Each header's examples are checked here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "channels.h"
#include "cp1252.h"
#include "device_silence.h"
#include "errors.h"
#include "format.h"
#include "option_text.h"
#include "port_check.h"
#include "run_record.h"
#include "sensor.h"
#include "signature.h"
#include "svg_plot.h"
#include "trigger.h"

namespace acq {
namespace {

// Writes bytes as upper-case hex pairs with one blank between them, so that a failed comparison
// shows which byte differs: "\xC5\xB8" gives "C5 B8". The blank goes in front of a pair once out
// holds something, which leaves no trailing blank; an empty text gives an empty result.
std::string Hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        // Plain char may be signed: 0xE9 would then be -23, and -23 >> 4 a negative index into
        // DIGITS. As unsigned it splits into 14 and 9, "E9".
        auto b = static_cast<unsigned char>(c);
        if (!out.empty()) out += ' ';
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// ---- Windows-1252 ----------------------------------------------------------

TEST(AcqCp1252, HeaderExamples) {
    struct Row {
        std::string in, utf8Hex, why;
    };
    // The literal is cut after \xE9 because a hex escape takes in whatever hex digits follow it:
    // "\xE9c" would be read as one escape, too large for a char. The same cut appears wherever a
    // letter from a to f follows an escaped byte.
    const Row rows[] = {
        {"d\xE9" "cembre", "64 C3 A9 63 65 6D 62 72 65", "the e acute of the description texts"},
        {"\x80", "E2 82 AC", "euro sign, three bytes"},
        {"\x9F", "C5 B8", "last of the 0x80 row"},
        {"\x81", "C2 81", "a free byte keeps its value as a C1 control"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(Hex(Cp1252ToUtf8(row.in)), row.utf8Hex);
    }
    // The display form differs from plain UTF-8 in its controls: a carriage return is spelled out
    // as \r and others as \x and two digits. The free byte 0x81, which Cp1252ToUtf8 turns into C2
    // 81, comes out here as the four characters \x81, while printable high bytes still become
    // UTF-8.
    EXPECT_EQ(Cp1252ToDisplay("128\r"), "128\\r");
    EXPECT_EQ(Cp1252ToDisplay("\xE9" "1\xFF"), "\xC3\xA9" "1\xC3\xBF");
    EXPECT_EQ(Cp1252ToDisplay(std::string("a\x01" "b\x81")), "a\\x01b\\x81");
}

// The 0x80 row, written from the code page's published chart.
TEST(AcqCp1252, EveryByteOfTheHighControlsRow) {
    // Indexed by byte minus 0x80. Five entries, 0x81, 0x8D, 0x8F, 0x90 and 0x9D, are the free
    // bytes, and stand for themselves; the other 27 move to code points elsewhere in Unicode.
    const char32_t chart[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    for (int b = 0x80; b < 0xA0; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(Cp1252CodePoint(static_cast<unsigned char>(b)), chart[b - 0x80]);
    }
}

// Covers the 224 bytes that the chart above leaves out. It starts at 0, so a NUL has to come
// through as a one-character string, not as an end of text.
TEST(AcqCp1252, AsciiAndLatin1HalvesKeepTheirCodePoints) {
    for (int b = 0; b < 256; ++b) {
        if (b >= 0x80 && b < 0xA0) continue;
        SCOPED_TRACE(b);
        std::string utf8 = Cp1252ToUtf8(std::string(1, static_cast<char>(b)));
        if (b < 0x80) {
            EXPECT_EQ(utf8, std::string(1, static_cast<char>(b)));
        } else {
            // Fatal, since the next line reads both bytes.
            ASSERT_EQ(utf8.size(), 2u);
            // Decodes the two-byte form by hand, five low bits of the first byte and six of the
            // second. For 0xE9 the bytes are C3 A9: 3 << 6 is 0xC0, and with 0x29 that makes 0xE9
            // again.
            EXPECT_EQ(((static_cast<unsigned char>(utf8[0]) & 0x1F) << 6) | (static_cast<unsigned char>(utf8[1]) & 0x3F), b);
        }
    }
}

// ---- signature texts ---------------------------------------------------------

TEST(AcqSignature, HeaderExamplesAndTheDirectoryTexts) {
    struct Row {
        std::string text, described, why;
    };
    const Row rows[] = {
        {"PURE PASCAL int EA(int)", "int EA(int)", "one integer argument"},
        {"PURE PASCAL double SAD(int,double)", "double SAD(int,double)", "mixed arguments"},
        {"PURE PASCAL asciiz Detail()", "asciiz Detail()", "no arguments; the name keeps its case"},
        {"PURE PASCAL DOUBLE RSAD(INT)", "double RSAD(int)", "upper-case type words"},
        {"PURE PASCAL INT SB(int,int)", "int SB(int,int)", "upper-case result, lower-case arguments"},
        {"PURE PASCAL double SA(int,int)", "double SA(int,int)", "a real result announced for SA is read as such"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::string why;
        auto s = ParseSignature(row.text, &why);
        // An assertion that ends the test here keeps the next line from dereferencing an empty
        // result; the parser's reason goes into the failure message.
        ASSERT_TRUE(s) << why;
        // Parsing and describing again is the check: the convention words drop out and type words
        // come back in lower case, while the name keeps its letters, so "PURE PASCAL DOUBLE
        // RSAD(INT)" gives "double RSAD(int)".
        EXPECT_EQ(DescribeSignature(*s), row.described);
    }
}

TEST(AcqSignature, MalformedTextsAreRefusedWithAReason) {
    struct Row {
        std::string text, reason, why;
    };
    // The reasons are compared whole, so a change of wording in the parser has to be made here
    // too. The quoted part shows exactly what was read: after "int," the next type starts with the
    // blank, hence "unknown argument type \" int\"".
    const Row rows[] = {
        {"PASCAL int EA(int)", "does not start with \"PURE PASCAL \"", "convention word missing"},
        {"PURE PASCAL long EA(int)", "unknown result type \"long\"", "a type the directory never uses"},
        {"PURE PASCAL int EA(int", "the argument list does not end with ')'", "cut short"},
        {"PURE PASCAL int (int)", "no function name", "no name"},
        {"PURE PASCAL int EA(int,)", "empty argument type after ','", "trailing comma"},
        {"PURE PASCAL int EA(int, int)", "unknown argument type \" int\"", "blanks are not allowed in the list"},
        {"PURE PASCAL int E-A(int)", "bad character in the name \"E-A\"", "not a name"},
        {"PURE PASCAL int", "no blank after the result type", "nothing after the result"},
        {"", "does not start with \"PURE PASCAL \"", "empty text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::string why;
        EXPECT_FALSE(ParseSignature(row.text, &why));
        EXPECT_EQ(why, row.reason);
    }
}

extern "C" {
// The functions that CallEntry calls below. It gets an address without a type and trusts the
// signature text, so each definition has to match the text it is listed with: int is int16_t,
// double is double, asciiz is a const char*. A mismatch would be undefined behaviour, not a failed
// check.
int16_t Twice(int16_t n) { return static_cast<int16_t>(2 * n); }
double Scale(int16_t n, double x) { return n * x; }
int16_t Sum(int16_t a, int16_t b) { return static_cast<int16_t>(a + b); }
// Subtracts so that the order of the arguments shows: Mix(2.5, 1) is 1.5, and swapped values would
// give another number.
double Mix(double x, int16_t n) { return x - n; }
const char* Hello() { return "hello"; }
}

TEST(AcqSignature, CallsFollowTheTypesOfTheText) {
    struct Row {
        void* entry;
        std::string text;
        // Arguments are handed over as doubles whatever the signature says; those declared int are
        // converted for the call. 2.6 becomes 3, so Twice returns 6; cutting off the fraction
        // would give 4.
        std::vector<double> arguments;
        ValueType type;
        double number;
        std::string why;
    };
    const Row rows[] = {
        {reinterpret_cast<void*>(&Twice), "PURE PASCAL int Twice(int)", {21}, ValueType::Integer, 42, "integer in, integer out"},
        {reinterpret_cast<void*>(&Twice), "PURE PASCAL int Twice(int)", {2.6}, ValueType::Integer, 6, "an integer argument is rounded"},
        {reinterpret_cast<void*>(&Scale), "PURE PASCAL double Scale(int,double)", {3, 0.5}, ValueType::Real, 1.5, "integer then real"},
        {reinterpret_cast<void*>(&Sum), "PURE PASCAL INT Sum(int,int)", {-700, -77}, ValueType::Integer, -777, "two integers"},
        {reinterpret_cast<void*>(&Mix), "PURE PASCAL double Mix(double,int)", {2.5, 1}, ValueType::Real, 1.5, "real then integer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        auto s = ParseSignature(row.text, nullptr);
        ASSERT_TRUE(s);
        auto value = CallEntry(row.entry, *s, row.arguments);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, row.type);
        // Exact comparison is fine here: 42, 6, 1.5 and -777 have exact binary forms, and so do
        // the inputs they are computed from.
        EXPECT_EQ(value->Number(), row.number);
    }
    // A text result is read from the value's text pointer instead of Number(). Hello returns a
    // literal, which lives as long as the program, so the pointer is still good at the comparison.
    auto hello = CallEntry(reinterpret_cast<void*>(&Hello), *ParseSignature("PURE PASCAL asciiz Hello()", nullptr), {});
    ASSERT_TRUE(hello);
    EXPECT_STREQ(hello->text, "hello");
}

TEST(AcqSignature, CallsThatCannotBeMadeAreRefused) {
    // One argument, just what the two signatures it is used with ask for, so that the refusal
    // there comes from the asciiz type or the null entry and not from a wrong count.
    const double one[] = {1};
    EXPECT_FALSE(CallEntry(reinterpret_cast<void*>(&Twice), *ParseSignature("PURE PASCAL int Twice(int)", nullptr), {}))
        << "too few arguments";
    EXPECT_FALSE(CallEntry(reinterpret_cast<void*>(&Twice), *ParseSignature("PURE PASCAL int T(asciiz)", nullptr), one))
        << "text arguments";
    EXPECT_FALSE(CallEntry(nullptr, *ParseSignature("PURE PASCAL int T(int)", nullptr), one)) << "no entry point";
    // Judged on the signature alone, before there is an entry point or an argument.
    EXPECT_FALSE(CanCall(*ParseSignature("PURE PASCAL int T(int,int,int)", nullptr))) << "three arguments";
}

// ---- channel lists -------------------------------------------------------------

std::string Ids(const std::vector<Channel>& list) {
    // Joins the channels' names with single blanks in list order, so that one string comparison
    // checks members, order and duplicates together.
    std::string out;
    for (const Channel& c : list) out += (out.empty() ? "" : " ") + c.Id();
    return out;
}

TEST(AcqChannels, ListsAndTheirErrors) {
    struct Row {
        std::vector<std::string> words;
        std::string ids;  // empty: a usage error
        std::string why;
    };
    // A digit without a letter means an analog input, and in a range the second end may leave its
    // letter out, taking that of the first: "b0-5" is b0 to b5. A channel named twice stays where
    // it first appeared, so "3", "A3", "0-3" gives a3 and then a0, a1, a2.
    const Row rows[] = {
        {{"0", "a2-a3", "b5"}, "a0 a2 a3 b5", "header example"},
        {{"all"}, "a0 a1 a2 a3 a4 a5 a6 a7 b0 b1 b2 b3 b4 b5", "everything"},
        {{}, "a0 a1 a2 a3 a4 a5 a6 a7", "nothing given: the fallback"},
        {{"0,1", "b0-5"}, "a0 a1 b0 b1 b2 b3 b4 b5", "commas, and a range with its letter once"},
        {{"3", "A3", "0-3"}, "a3 a0 a1 a2", "duplicates dropped, first order kept, case ignored"},
        {{"binary", "7"}, "b0 b1 b2 b3 b4 b5 a7", "group words"},
        {{"a8"}, "", "no analog input 8"},
        {{"b6"}, "", "no binary input 6"},
        {{"3-1"}, "", "a range backwards"},
        {{"a1-b2"}, "", "a range across kinds"},
        {{"0,,1"}, "", "an empty item"},
        {{"x"}, "", "not a channel"},
        {{"-1"}, "", "negative"},
        {{"10"}, "", "two digits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // An empty ids marks a row that must throw, so this table has no way to ask for an empty
        // list. The second parameter is the list taken when no words are given.
        if (row.ids.empty()) {
            EXPECT_THROW(ParseChannels(row.words, AllAnalogInputs()), UsageError);
        } else {
            EXPECT_EQ(Ids(ParseChannels(row.words, AllAnalogInputs())), row.ids);
        }
    }
}

// ---- reading values -----------------------------------------------------------

TEST(AcqReadings, ErrorValuesAreToldApart) {
    struct Row {
        Reading reading;
        ReadingStatus status;
        int received;
        std::string why;
    };
    // In counts, -700 - n is a time-out after n characters, so -703 has 3 and -955 has 255; -771
    // is a bad reply and -777 a refusal. Volts carry the same codes scaled by the input's range
    // over 255: on a 5 V input -700 becomes -700 * 5 / 255 = -13.7255, and -771 becomes -15.1176.
    // A refusal comes unscaled, so a scaled -777 is read as -700 - 77, a time-out after 77
    // characters.
    const Row rows[] = {
        {ReadingFromCounts(128), ReadingStatus::Ok, 0, "a reading"},
        {ReadingFromCounts(0), ReadingStatus::Ok, 0, "zero is a reading"},
        {ReadingFromCounts(-700), ReadingStatus::NoReply, 0, "time-out, nothing came"},
        {ReadingFromCounts(-703), ReadingStatus::NoReply, 3, "time-out after three characters"},
        {ReadingFromCounts(-955), ReadingStatus::NoReply, 255, "time-out after a full line"},
        {ReadingFromCounts(-771), ReadingStatus::BadReply, 0, "reply without a number"},
        {ReadingFromCounts(-777), ReadingStatus::Refused, 0, "refused channel"},
        {ReadingFromCounts(-699), ReadingStatus::Ok, 0, "just above the time-out values"},
        {ReadingFromVolts(0, -13.72549019607843), ReadingStatus::NoReply, 0, "EAD on 0 to 3 with no device"},
        {ReadingFromVolts(4, -0.27450980392156865), ReadingStatus::NoReply, 0, "EAD on a 0.1 V input with no device"},
        {ReadingFromVolts(6, -700.0 / 255), ReadingStatus::NoReply, 0, "channel 6 is only divided"},
        {ReadingFromVolts(7, -771.0 * 2 / 255), ReadingStatus::BadReply, 0, "bad reply scaled on input 7"},
        {ReadingFromVolts(0, -15.117647058823529), ReadingStatus::BadReply, 0, "bad reply scaled on input 0"},
        {ReadingFromVolts(0, -777.0 * 5 / 255), ReadingStatus::NoReply, 77, "scaled -777 is a time-out"},
        {ReadingFromVolts(3, -777.0), ReadingStatus::Refused, 0, "a refused channel is not scaled"},
        {ReadingFromVolts(0, 2.5098039215686274), ReadingStatus::Ok, 0, "128 counts"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(row.reading.status, row.status);
        EXPECT_EQ(row.reading.received, row.received);
    }
    // The volts have to pass through without being rebuilt from counts, so this is an exact
    // comparison.
    EXPECT_EQ(ReadingFromVolts(0, 2.5098039215686274).value, 2.5098039215686274) << "volts kept as read";

    // with the input's range and the reply text that NEA gave
    const std::string cut(REPLY_TEXT_SHOWN, '7');
    // With a reply text, its carriage return decides: "-800\r" is a complete line holding an
    // impossible number, so a bad reply, where the bare value -800 would mean a time-out after 100
    // characters. The range then catches numbers that no input can give, such as 256 counts, or
    // 128311 * 5 / 255 = 2515.88 V. The text of sevens fills the shown length without a carriage
    // return, so there -780 is still 80 characters.
    const Row told[] = {
        {ReadingFromCounts(-800, MOST_COUNTS, "-800\r"), ReadingStatus::BadReply, 0,
         "a complete reply is no time-out after 100 characters"},
        {ReadingFromCounts(-800, MOST_COUNTS), ReadingStatus::NoReply, 100, "without its text the value says time-out"},
        {ReadingFromCounts(-2762, MOST_STATE, "-2762\r"), ReadingStatus::BadReply, 0, "no binary input reads -2762"},
        {ReadingFromCounts(2, MOST_STATE, "2\r"), ReadingStatus::BadReply, 0, "a binary input is 0 or 1"},
        {ReadingFromCounts(256, MOST_COUNTS), ReadingStatus::BadReply, 0, "above the range, even without the text"},
        {ReadingFromCounts(-699, MOST_COUNTS), ReadingStatus::BadReply, 0, "no input reads below 0"},
        {ReadingFromCounts(-703, MOST_COUNTS, "128"), ReadingStatus::NoReply, 3, "no carriage return"},
        {ReadingFromCounts(-771, MOST_COUNTS, "ab?c\r"), ReadingStatus::BadReply, 0, "a reply without a number"},
        {ReadingFromCounts(-777, MOST_COUNTS, "-777\r"), ReadingStatus::BadReply, 0,
         "a valid channel is never refused: -777 came from the device"},
        {ReadingFromCounts(128, MOST_COUNTS, "128\r"), ReadingStatus::Ok, 0, "a good reading"},
        {ReadingFromCounts(-780, MOST_COUNTS, cut), ReadingStatus::NoReply, 80, "a text that NEA cut: the value decides"},
        {ReadingFromVolts(0, 2515.8823529411766, "128311\r"), ReadingStatus::BadReply, 0, "2515.88 V on a 0-5 V input"},
        {ReadingFromVolts(4, -0.27450980392156865, ""), ReadingStatus::NoReply, 0, "EAD on input 4, no device"},
        {ReadingFromVolts(0, 5.0, "255\r"), ReadingStatus::Ok, 0, "the top of the range"},
    };
    for (const Row& row : told) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(row.reading.status, row.status);
        EXPECT_EQ(row.reading.received, row.received);
    }
    // A failed reading shows words in place of a number, and the digit count then has no effect.
    EXPECT_EQ(ShowReading(ReadingFromCounts(-700), 3), "no reply");
    EXPECT_EQ(ShowReading(ReadingFromVolts(0, 2.5098039215686274), 4), "2.5098");
}

// ---- output forms --------------------------------------------------------------

TEST(AcqFormat, HeaderExamples) {
    // Gives enough digits for the same double to be read back, and no more: 5.0 is "5", without a
    // point. FixedReal below rounds to the number of decimals asked for instead.
    EXPECT_EQ(ShortestReal(2.5098039215686274), "2.5098039215686274");
    EXPECT_EQ(ShortestReal(5.0), "5");
    EXPECT_EQ(FixedReal(2.50980392, 4), "2.5098");
    EXPECT_EQ(JsonString("Entr\xC3\xA9" "e \"1\"\r"), "\"Entr\xC3\xA9" "e \\\"1\\\"\\r\"");
    EXPECT_EQ(JsonString(std::string("\x01", 1)), "\"\\u0001\"");
    EXPECT_EQ(CsvField("Voie 0 (V)"), "Voie 0 (V)");
    // A CSV field gets quotes when it holds a separator or a quote, and quotes inside it are
    // doubled. "Voie 0 (V)" above has neither and stays bare, blanks and brackets included.
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(PadRight("Entr\xC3\xA9" "e", 8), "Entr\xC3\xA9" "e  ") << "width counts characters, not bytes";
    EXPECT_EQ(Counted(1, "row", "rows"), "1 row");
    // Zero takes the plural, so a test for "more than one" would be wrong.
    EXPECT_EQ(Counted(0, "row", "rows"), "0 rows");
    EXPECT_EQ(Counted(2, "row", "rows"), "2 rows");
}

TEST(AcqPorts, PathsAreShownQuotedAndPlainTtysRefused) {
    EXPECT_EQ(QuotedPath("/dev/ttyUSB0 "), "\"/dev/ttyUSB0 \"") << "a trailing blank shows";
    EXPECT_EQ(QuotedPath("/dev/a\tb"), "\"/dev/a\\x09b\"") << "a control is escaped";
    // The cut is made after 64 characters of the path, and the three dots stand inside the closing
    // quote.
    EXPECT_EQ(QuotedPath(std::string(100, 'x')), "\"" + std::string(64, 'x') + "...\"") << "a long path is cut";
    struct Row {
        const char* path;
        PortState state;
        const char* says;
        const char* why;
    };
    // These are looked up on the machine that runs the test, so they are names a Linux system has
    // in any case, and one that it does not have. A device that exists but is no serial line is
    // NotSerial; Missing is kept for names that lead nowhere.
    const Row rows[] = {
        {"/dev/ptmx", PortState::NotSerial, "pseudo-terminal multiplexer", "the multiplexer"},
        {"/dev/tty", PortState::NotSerial, "terminal alias", "the controlling terminal's alias"},
        {"/dev/null", PortState::NotSerial, "is not a serial device", "no tty at all"},
        {"/nonexistent/tty", PortState::Missing, "does not exist", "missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        PortStatus status = CheckPort(row.path);
        EXPECT_EQ(status.state, row.state);
        EXPECT_NE(status.detail.find(row.says), std::string::npos) << status.detail;
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // "starts with" test that does not search the rest of the sentence.
        EXPECT_EQ(status.detail.rfind(QuotedPath(row.path), 0), 0u) << "the detail starts with the quoted path";
    }
    // "/dev/" and 5000 letters are 5005 characters, past Linux's limit of 4096 for a path, so the
    // system refuses the name itself. That still counts as Missing, and the detail gives the
    // length because the path is shown cut.
    PortStatus tooLong = CheckPort("/dev/" + std::string(5000, 'x'));
    EXPECT_EQ(tooLong.state, PortState::Missing);
    EXPECT_NE(tooLong.detail.find("5005 characters long"), std::string::npos) << tooLong.detail;
}

// The table that the Python package's tests run through its binding: each
// kind of port, the state and the sentence.
TEST(AcqPorts, EveryCaseOfTheSharedTable) {
    std::ifstream table(PORT_CASES);
    // A table that cannot be opened would otherwise give a loop without a single row.
    ASSERT_TRUE(table.good()) << PORT_CASES;
    // mkdtemp writes the folder's real name over the six X, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/acq_port_casesXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Named like a USB adapter on purpose: the name must not be enough to pass a plain file off as
    // a port.
    const std::string regular = std::string(folder) + "/ttyUSB0";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first row looks at it.
    std::ofstream(regular) << "not a tty\n";
    // Both ends stay open until the loop is over; the pty's path is good for as long as they are.
    int master = -1, pty = -1;
    ASSERT_EQ(openpty(&master, &pty, nullptr, nullptr, nullptr), 0);
    // ttyname returns a buffer that its next call may overwrite, so the name is copied at once.
    const std::string ptyPath = ttyname(pty);
    // Paths for the kinds of port that the table cannot name in advance, as they differ from run
    // to run, or that are too long to write out. "missing" lies in the new folder, where nothing
    // of that name was made. "pty" and "locked-pty" are one device; the lock taken in the loop is
    // what tells them apart.
    const std::map<std::string, std::string> paths = {
        {"missing", std::string(folder) + "/ttyUSB9"}, {"regular", regular}, {"null", "/dev/null"},
        {"ptmx", "/dev/ptmx"}, {"alias", "/dev/tty"}, {"long", "/dev/" + std::string(5000, 'x')},
        {"pty", ptyPath}, {"locked-pty", ptyPath}, {"empty", ""}};
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        // Splits at tabs and keeps empty fields, so the columns stay in place: "a", tab, tab, "b"
        // gives three fields, the middle one empty. The last field has no tab behind it, and runs
        // to the end of the line.
        for (std::size_t start = 0;;) {
            std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // The columns are the kind, the path, the state's word, the expected sentence and the
        // reason for the row. A line with another count is a broken table, and ends the test
        // before the fields are read by number.
        ASSERT_EQ(fields.size(), 5u) << line;
        const std::string& kind = fields[0];
        if (kind.rfind("win-", 0) == 0) continue;  // Windows' own rows, run under Wine
        SCOPED_TRACE(fields[4]);
        auto known = paths.find(kind);
        // A kind without an entry in the map brings its path in the second column.
        const std::string path = known != paths.end() ? known->second : fields[1];
        int holder = -1;
        if (kind == "locked-pty") {
            // A flock belongs to the open file description, so this needs an open of its own: the
            // lock then stands against other opens of the device, even in the same process.
            // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
            holder = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // LOCK_NB makes a lock that cannot be had an error at once, not a test that hangs. A
            // failed open is caught here as well, since flock fails on -1.
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        PortStatus status = CheckPort(path);
        // Closing drops the lock. It has to come after CheckPort, which is meant to meet the lock,
        // and before the next row, which may use the same pty unlocked.
        if (holder >= 0) close(holder);
        EXPECT_EQ(PortStateWord(status.state), fields[2]) << status.detail;
        std::string sentence = fields[3];
        // The table writes {shown} where the quoted path goes, and 7 is the length of that mark.
        // The search starts again after each replacement, so the mark may occur more than once.
        for (std::size_t at; (at = sentence.find("{shown}")) != std::string::npos;) sentence.replace(at, 7, QuotedPath(path));
        // The process that holds the locked pty is this test itself, so its own number is the one
        // to expect. 5 is the length of "{pid}".
        for (std::size_t at; (at = sentence.find("{pid}")) != std::string::npos;) sentence.replace(at, 5, std::to_string(getpid()));
        EXPECT_NE(status.detail.find(sentence), std::string::npos) << status.detail;
        ++rows;
    }
    // Rows for Windows are skipped and not counted, so a table cut short, or one with little else
    // in it, fails here instead of passing without checks.
    EXPECT_GE(rows, 10);
    close(pty);
    close(master);
    // rmdir removes an empty folder and no other, so the file goes first.
    unlink(regular.c_str());
    rmdir(folder);
}

TEST(AcqPorts, APermissionHintNamesWhoMayOpenTheDevice) {
    struct Row {
        DeviceAccess access;
        const char* says;
        const char* why;
    };
    // The modes are octal, as chmod takes them. Joining a group is suggested where the group may
    // both read and write, as in 0660. With 0620 the group may write but not read, and with 0600
    // it has no rights, so the hint names the owner, the group and the mode instead. The fourth
    // value marks the device's owner, the fifth a user who was added to the group after this
    // session began.
    const Row rows[] = {
        {{"root", "dialout", 0660, false, false, false},
         "the group dialout may open it: sudo usermod -aG dialout $USER, then log in again", "a serial adapter"},
        {{"root", "uucp", 0660, false, false, false}, "the group uucp may open it: sudo usermod -aG uucp", "the group as it is named"},
        {{"root", "dialout", 0660, false, true, false},
         "you are in the group dialout, but this session is not yet: log in again", "added, not yet logged in again"},
        {{"root", "root", 0600, false, false, false}, "owner root, group root, mode 0600: only root may open it",
         "a root-only pty is no question of a group"},
        {{"lab", "tty", 0620, false, false, false}, "owner lab, group tty, mode 0620: only lab and root may open it",
         "another user's terminal"},
        {{"me", "tty", 0000, true, false, false}, "owner me, group tty, mode 0000: not even its owner may open it",
         "the owner's own rights taken away"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_NE(PermissionHint(row.access).find(row.says), std::string::npos) << PermissionHint(row.access);
    }
}

TEST(AcqPorts, AnEmptyVariableIsTheDefaultAsTheLibraryTakesIt) {
    struct Row {
        // Null and "" are different rows: both lead to the default device, but the source text
        // tells the user when the variable is there and empty.
        const char* value;  // nullptr: unset
        const char* given;
        const char* device;
        const char* source;
        const char* why;
    };
    const Row rows[] = {
        {nullptr, "", "/dev/ttyS1", "the default", "unset"},
        {"", "", "/dev/ttyS1", "the default, as ACQDRV_COM2 is empty", "empty"},
        {"socket://127.0.0.1:9", "", "socket://127.0.0.1:9", "ACQDRV_COM2", "a URL"},
        {"/dev/x", "/dev/y", "/dev/y", "--port", "the option before the variable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The environment belongs to the whole process, so the null row has to remove the variable
        // rather than leave it alone: it may be set where the tests are run.
        if (row.value != nullptr) setenv("ACQDRV_COM2", row.value, 1); else unsetenv("ACQDRV_COM2");
        MappedPort port = LocateMappedPort(2, row.given, "--port");
        EXPECT_EQ(port.device, row.device);
        EXPECT_EQ(MapSourceText(port), row.source);
    }
    // Tests that run later in this process must not find the last row's /dev/x.
    unsetenv("ACQDRV_COM2");
}

TEST(AcqPorts, WhatTheServerMadeOfTheSettingsIsToldInWords) {
    using namespace acqdrv::platform;
    // Com Port Control's coding of 9600 8N1 without flow control, in setting order
    const uint32_t sent[LINE_SETTING_COUNT] = {9600, 8, 1, 1, 1};
    struct Row {
        NetKind kind;
        bool binary;
        // In setting order, like the sent values above; the fourth is the stop size, the setting
        // that the missing and refused rows are about.
        SettingState states[LINE_SETTING_COUNT];
        uint32_t answeredStopSize;
        // Coded as Com Port Control does it, not as a number of stop bits: 1 is one, 2 is two and
        // 3 is one and a half. The row that sends 3 therefore expects "1.5 stop bits" in its
        // sentences.
        uint32_t sentStopSize;
        const char* note;
        const char* warning;  // "" for none
        const char* why;
    };
    using S = SettingState;
    const Row rows[] = {
        {NetKind::Raw, false, {S::NotSent, S::NotSent, S::NotSent, S::NotSent, S::NotSent}, 0, 1,
         "raw TCP: no settings are sent, the server's own line settings apply", "", "raw TCP sends nothing"},
        {NetKind::Rfc2217, true, {S::Accepted, S::Accepted, S::Accepted, S::Accepted, S::Accepted}, 1, 1,
         "Telnet with Com Port Control; 9600 8N1 accepted", "", "the header's free ser2net"},
        {NetKind::Rfc2217, true, {S::Accepted, S::Accepted, S::Accepted, S::Missing, S::Accepted}, 0, 3,
         "Telnet with Com Port Control; the server did not answer 1.5 stop bits",
         "the server did not answer 1.5 stop bits: the port works with the server's own settings",
         "ser2net leaves 1.5 stop bits unanswered"},
        {NetKind::Rfc2217, true, {S::Accepted, S::Accepted, S::Accepted, S::Refused, S::Accepted}, 2, 1,
         "Telnet with Com Port Control; the server refused 1 stop bit (it answered 2 stop bits)",
         "the server refused 1 stop bit (it answered 2 stop bits): the port works with the server's own settings",
         "a server that answers another value"},
        {NetKind::Rfc2217, true, {S::NotSent, S::NotSent, S::NotSent, S::NotSent, S::NotSent}, 0, 1,
         "Telnet without Com Port Control: the server's own line settings apply",
         "the server at 127.0.0.1:2217 did not take Com Port Control: 9600 8N1 is not set, its own line settings apply",
         "a plain Telnet server"},
        {NetKind::Rfc2217, false, {S::Accepted, S::Accepted, S::Accepted, S::Accepted, S::Accepted}, 1, 1,
         "Telnet with Com Port Control, binary not agreed; 9600 8N1 accepted",
         "the server at 127.0.0.1:2217 did not agree to binary transmission: a carriage return may reach the device "
         "changed",
         "no binary transmission"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        NetProbeReport report;
        report.kind = row.kind;
        report.code = 0;
        report.binary = row.binary;
        for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
            // A setting that was sent starts out answered with its own value, and one that was not
            // sent with 0. This is the plain case; the stop size is put right below.
            report.settings[i] = {row.states[i], sent[i], row.states[i] == S::NotSent ? 0 : sent[i]};
        }
        const auto stop = static_cast<std::size_t>(LineSetting::StopSize);
        // Has to follow the loop, which would write the usual 1 over the row's own stop size. In
        // the refused row, sent 1 and answered 2 become "refused 1 stop bit (it answered 2 stop
        // bits)".
        report.settings[stop].sent = row.sentStopSize;
        report.settings[stop].answered = row.answeredStopSize;
        PortStatus status = ReadyNetworkPort(report, "127.0.0.1:2217");
        // The state is Ready in all six rows, even where a setting was refused or binary was not
        // agreed: such a port can be used, and what the user should know goes into the note and
        // the warning.
        EXPECT_EQ(status.state, PortState::Ready);
        EXPECT_EQ(status.note, row.note);
        EXPECT_EQ(status.warning, row.warning);
    }
}

TEST(AcqPorts, UrlsAreNotLookedForAsFiles) {
    struct Row {
        const char* name;
        PortState state;
        const char* says;
        const char* why;
    };
    // BadUrl is settled from the text, without a connection. The Unreachable rows do try one, on
    // port 1 of the machine itself, and count on no server listening there.
    const Row rows[] = {
        {"socket://127.0.0.1", PortState::BadUrl, "is not a port URL: the forms are", "no port"},
        {"rfc2217://127.0.0.1:70000", PortState::BadUrl, "is not a port URL", "a port past 65535"},
        {"telnet://127.0.0.1:23", PortState::BadUrl, "is not a port URL", "a scheme the library does not take"},
        {"socket://127.0.0.1:1", PortState::Unreachable, "no server at 127.0.0.1:1", "nobody listens on port 1"},
        {"rfc2217://[::1]:1", PortState::Unreachable, "no server at [::1]:1", "IPv6 in brackets, as written"},
        {"rfc2217:/127.0.0.1:1", PortState::BadUrl, "is not a port URL", "one slash: a mistyped URL, no file"},
        {"SOCKET:127.0.0.1:1", PortState::BadUrl, "is not a port URL", "no slash, scheme in capitals"},
        {"rfc2217://[127.0.0.1]:1", PortState::BadUrl, "is not a port URL", "brackets hold IPv6 only"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        PortStatus status = CheckPort(row.name);
        EXPECT_EQ(status.state, row.state);
        EXPECT_NE(status.detail.find(row.says), std::string::npos) << status.detail;
        EXPECT_EQ(status.detail.rfind(QuotedPath(row.name), 0), 0u) << "the detail starts with the quoted name";
    }
    // A scheme that the library does not take still looks like a URL. That way the user is told
    // which forms are allowed, and not that a file of that name is missing.
    EXPECT_TRUE(LooksLikeUrl("ftp://x"));
    EXPECT_FALSE(LooksLikeUrl("/dev/ttyUSB0"));
    // With nothing in front of :// there is no scheme, so this is no URL.
    EXPECT_FALSE(LooksLikeUrl("://x"));
    EXPECT_FALSE(LooksLikeUrl("/tmp/a://b")) << "a path with :// inside is a path";
}

TEST(AcqFormat, IsoTimestampHasMillisecondsAndOffset) {
    // The last three digits, 123, are the milliseconds to expect. The date, the hour and the
    // offset depend on the time zone of the machine, so the checks below look at the form alone.
    std::string text = IsoTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'234'567'890'123)));
    // 19 characters of date and time, 4 of milliseconds and 6 of offset, as in
    // 2026-12-26T10:00:00.000+01:00. This puts the sign at 23 and the offset's colon at 26, and is
    // fatal because those places are indexed below.
    ASSERT_EQ(text.size(), 29u) << text;
    EXPECT_EQ(text.substr(19, 4), ".123");
    EXPECT_TRUE(text[23] == '+' || text[23] == '-');
    EXPECT_EQ(text[26], ':');
}

// ---- plot ----------------------------------------------------------------------

TEST(AcqPlot, TicksFromTheHeader) {
    struct Row {
        double low, high;
        // A target for the number of steps, not a promise: 5 gives six ticks from 0 to 5, and 4
        // gives three around a flat series.
        int wanted;
        std::vector<double> ticks;
        std::string why;
    };
    const Row rows[] = {
        {0, 5, 5, {0, 1, 2, 3, 4, 5}, "whole volts"},
        {0.1, 0.37, 4, {0.1, 0.2, 0.3, 0.4}, "small range, rounded out"},
        {2, 2, 4, {1.5, 2, 2.5}, "a flat series gets a span around it"},
        {0, 0, 4, {-0.5, 0, 0.5}, "a flat series at zero"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        auto ticks = NiceTicks(row.low, row.high, row.wanted);
        ASSERT_EQ(ticks.size(), row.ticks.size());
        // A tolerance, because multiples of a step such as 0.1 need not land on the same double as
        // the written 0.3.
        for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], row.ticks[i], 1e-12);
    }
    EXPECT_EQ(XmlEscape("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
    // XML 1.0 allows tab, line feed and carriage return among the low controls, so \r stays and
    // \x01 is replaced.
    EXPECT_EQ(XmlEscape(std::string("x\ry\x01")), "x\ry ") << "controls XML forbids become blanks";
}

TEST(AcqPlot, PanelsFromTheHeader) {
    // Sets just the two fields that the choice of panels is tested on: whether the input is
    // binary, and the top of its range, by which inputs are grouped.
    auto input = [](double high, bool binary = false) {
        PlotSeries s;
        s.binary = binary;
        s.high = high;
        return s;
    };
    const std::vector<PlotSeries> few = {input(5), input(5), input(0.1), input(1, true)};
    std::vector<PlotSeries> eight;
    for (double high : {5.0, 5.0, 5.0, 5.0, 0.1, 0.1, 1.0, 2.0}) eight.push_back(input(high));
    // A copy made before the binary inputs are added, so eight keeps its analog inputs alone. The
    // six new ones have the indices 8 to 13, which no expected panel contains.
    std::vector<PlotSeries> all = eight;
    for (int b = 0; b < 6; ++b) all.push_back(input(1, true));
    using Panels = std::vector<std::vector<std::size_t>>;
    struct Row {
        const std::vector<PlotSeries>* series;
        PlotLayout layout;
        // One inner list for each panel, holding indices into the series. Order counts in both:
        // panels come in the order in which their first input appears.
        Panels panels;
        const char* why;
    };
    // Auto stacks three analog inputs and groups eight by range. The binary input in few is not
    // counted: its range of 1 V would otherwise give it a panel of its own.
    const Row rows[] = {
        {&few, PlotLayout::Stacked, {{0}, {1}, {2}}, "a panel per analog input, the binary input in none"},
        {&few, PlotLayout::ByRange, {{0, 1}, {2}}, "the two 5 V inputs share a panel"},
        {&few, PlotLayout::OneAxis, {{0, 1, 2}}, "one axis for every analog input"},
        {&few, PlotLayout::Auto, {{0}, {1}, {2}}, "three analog inputs stack"},
        {&eight, PlotLayout::Auto, {{0, 1, 2, 3}, {4, 5}, {6}, {7}}, "eight inputs go by range"},
        {&all, PlotLayout::Auto, {{0, 1, 2, 3}, {4, 5}, {6}, {7}}, "all channels: four panels and the lanes"},
        {&all, PlotLayout::Stacked, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, "stacked when asked, even for all"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(PlotPanels(*row.series, row.layout), row.panels);
    }
    const std::vector<PlotSeries> binaryOnly = {input(1, true), input(1, true)};
    for (PlotLayout layout : {PlotLayout::Auto, PlotLayout::Stacked, PlotLayout::ByRange, PlotLayout::OneAxis}) {
        EXPECT_TRUE(PlotPanels(binaryOnly, layout).empty()) << "binary inputs are lanes, never analog panels";
    }
}

TEST(AcqPlot, TracesHoldStatesAndBreakAtFailedReadings) {
    using Traces = std::vector<std::vector<PlotPoint>>;
    const std::optional<double> none;
    struct Row {
        std::vector<double> times;
        std::vector<std::optional<double>> values;
        bool steps;
        Traces traces;
        const char* why;
    };
    // In steps, a change at time t gives two points at t, the old value and then the new one, so
    // the line turns upright there; an unchanged value gives one. For 1, 1, 0 at 0, 1, 2 that is
    // (0,1), (1,1), (2,1), (2,0). A failed reading ends the trace, and the next good one starts
    // another, even if it stays a single point.
    const Row rows[] = {
        {{0, 1, 2, 3}, {1, 1, 0, none}, true, {{{0, 1}, {1, 1}, {2, 1}, {2, 0}}}, "header: a state that stays adds no corner"},
        {{0, 1, 2}, {0.5, none, 0.7}, false, {{{0, 0.5}}, {{2, 0.7}}}, "header: a failed reading breaks the line"},
        {{0, 1, 2, 3}, {0, 1, 0, 1}, true, {{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 0}, {3, 0}, {3, 1}}},
         "every change turns where its reading was taken"},
        {{0, 1, 2, 3}, {1, none, 0, 0}, true, {{{0, 1}}, {{2, 0}, {3, 0}}},
         "no step across a failed reading: the state in between is unknown"},
        {{0, 1, 2}, {0.5, 0.7, 0.6}, false, {{{0, 0.5}, {1, 0.7}, {2, 0.6}}}, "an analog line goes straight between readings"},
        {{0, 1}, {none, none}, true, {}, "nothing to draw"},
        {{0, 1}, {1, 0, 1}, true, {{{0, 1}, {1, 1}, {1, 0}}}, "a value without a time is not drawn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Compared exactly: the points are the given times and values themselves, with nothing
        // computed between them.
        EXPECT_EQ(PlotTraces(row.times, row.values, row.steps), row.traces);
    }
}

// ---- the run's CSV -------------------------------------------------------------

TEST(AcqRunCsv, HeaderExamplesAndDialects) {
    EXPECT_EQ(CsvHeader({"Voie 0 (V)", "Entr\xc3\xa9" "e 2"}, CSV_PLAIN), "timestamp,elapsed_s,Voie 0 (V),Entr\xc3\xa9" "e 2");
    EXPECT_EQ(CsvHeader({"Voie 0 (V)"}, CSV_FRENCH), "timestamp;elapsed_s;Voie 0 (V)");
    // The second reading failed, and the expected lines show it as an empty last cell: they end in
    // a separator.
    const RunRow example{0, "2026-12-26T10:00:00.000+01:00", 0.5, {2.5, std::nullopt}, {}};
    EXPECT_EQ(CsvLine(example, CSV_PLAIN), "2026-12-26T10:00:00.000+01:00,0.500,2.5,");
    // The decimal comma goes into the elapsed time and the values, while the timestamp keeps its
    // point before the milliseconds. The semicolon as separator is what allows a comma inside a
    // number without quotes.
    EXPECT_EQ(CsvLine(example, CSV_FRENCH), "2026-12-26T10:00:00.000+01:00;0,500;2,5;");

    struct Row {
        std::vector<std::string> names;
        CsvDialect dialect;
        std::string header;
        const char* why;
    };
    // Quoting follows the dialect's own separator, so one name is quoted in one dialect and bare
    // in the other. Names are text: the decimal comma does not touch them.
    const Row rows[] = {
        {{"a,b"}, CSV_PLAIN, "timestamp,elapsed_s,\"a,b\"", "the plain separator in a name is quoted"},
        {{"a,b"}, CSV_FRENCH, "timestamp;elapsed_s;a,b", "a comma is no separator in the French dialect"},
        {{"a;b"}, CSV_FRENCH, "timestamp;elapsed_s;\"a;b\"", "the French separator in a name is quoted"},
        {{"a;b"}, CSV_PLAIN, "timestamp,elapsed_s,a;b", "a semicolon is no separator in the plain dialect"},
        {{"say \"hi\""}, CSV_FRENCH, "timestamp;elapsed_s;\"say \"\"hi\"\"\"", "quotes are doubled inside quotes"},
        {{}, CSV_PLAIN, "timestamp,elapsed_s", "no channels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(CsvHeader(row.names, row.dialect), row.header);
    }
}

TEST(AcqRunCsv, RowsKeepEveryDigitAndAnEmptyCellPerFailedReading) {
    const std::optional<double> none;
    struct Row {
        double elapsed;
        std::vector<std::optional<double>> values;
        std::string plain, french;
        const char* why;
    };
    // 86400.0625 has an exact binary form and lies halfway between two milliseconds; the tie goes
    // to the even digit, so 86400.062 is right and not .063. The values are not rounded: 0.1 / 255
    // is written out in full, without an exponent.
    const Row rows[] = {
        {0, {2.5098039215686274, 1}, "T,0.000,2.5098039215686274,1", "T;0,000;2,5098039215686274;1",
         "volts with all their digits, a binary state as 0 or 1"},
        {1.2344, {none, none}, "T,1.234,,", "T;1,234;;", "a row without a reading keeps a cell per channel"},
        {86400.0625, {0.1 / 255}, "T,86400.062,0.0003921568627450981", "T;86400,062;0,0003921568627450981",
         "a day in, with milliseconds; one count of a 0.1 V input in plain digits, which every spreadsheet reads"},
        {3.5, {none, 5}, "T,3.500,,5", "T;3,500;;5", "a failed first reading"},
        {0.25, {}, "T,0.250", "T;0,250", "no channels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The timestamp is passed through as text, so a plain "T" serves. The leading 7 appears in
        // neither line.
        const RunRow line{7, "T", row.elapsed, row.values, {}};
        EXPECT_EQ(CsvLine(line, CSV_PLAIN), row.plain);
        EXPECT_EQ(CsvLine(line, CSV_FRENCH), row.french);
        // a French line splits into as many fields as its header
        std::string french = CsvLine(line, CSV_FRENCH);
        // Two fixed columns and n channels need n + 1 separators. Counting them shows that the
        // decimal commas have not taken the separator's place and that failed readings keep their
        // cells.
        EXPECT_EQ(static_cast<std::size_t>(std::count(french.begin(), french.end(), ';')), row.values.size() + 1);
    }
}

// ---- when the device is gone ---------------------------------------------------

TEST(AcqDeviceSilence, ReadingsThatBroughtNothing) {
    struct Row {
        ReadingStatus status;
        int received;
        bool silent;
        const char* why;
    };
    // It takes both a time-out and a count of 0 to be silent. The count alone says nothing, as a
    // good reading has 0 there too.
    const Row rows[] = {
        {ReadingStatus::NoReply, 0, true, "not one character within the second"},
        {ReadingStatus::NoReply, 3, false, "characters without a line end come from a device that is there"},
        {ReadingStatus::BadReply, 0, false, "a garbled reply is a reply"},
        {ReadingStatus::Ok, 0, false, "a reading"},
        {ReadingStatus::Refused, 0, false, "a channel the library refuses says nothing of the device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Reading reading;
        reading.status = row.status;
        reading.received = row.received;
        EXPECT_EQ(Silent(reading), row.silent);
    }
}

// Rows back to back from time 0, as stretches of equal rows; the changes the
// rule gives, one letter a row: '.' none, 'L' lost, 'B' back.
TEST(AcqDeviceSilence, RowsOnAClockOfTheirOwn) {
    struct Stretch {
        int rows;
        double seconds;  // each row's
        bool answered;
    };
    struct Row {
        std::vector<Stretch> stretches;
        // One letter for each row fed in, so its length is the number of rows in the stretches.
        std::string changes;
        double silentSince;  // at the end, while silent
        const char* why;
    };
    // 79 rows of 0.0625 s end at 4.9375 s, and the 80th ends at 5 s. Sixteenths add up exactly in
    // binary, so this row also pins the limit: a stretch of just five seconds is a loss.
    const std::string fast(79, '.');
    // A loss needs five silent seconds, measured from the start of the first silent row to the end
    // of the latest, and at least two silent rows. In the last case the answer ends at 6.5 s;
    // silent rows then end at 8.5, 10.5 and 12.5 s, which is 2, 4 and 6 s of silence, so the third
    // one tells the loss.
    const Row rows[] = {
        {{{5, 1.1, false}}, "....L", 0, "header: the fifth row ends 5.5 s after the first began"},
        {{{2, 60, false}}, ".L", 0, "header: two rows a minute apart"},
        {{{1, 8.8, false}}, ".", 0, "header: eight readings' seconds, but one row"},
        {{{2, 8.8, false}}, ".L", 0, "the second long row"},
        {{{2, 1, true}, {4, 1, false}, {1, 1, true}, {4, 1, false}}, "...........", 7,
         "an answer between starts the count again: four silent seconds twice are no loss"},
        {{{1, 1, true}, {6, 1, false}}, ".....L.", 1, "the stretch is counted from its first row, not the run's start"},
        {{{80, 0.0625, false}}, fast + "L", 0, "rows of a sixteenth of a second: the five seconds decide"},
        {{{3, 2, false}, {3, 2, false}}, "..L...", 0, "lost once, not again on each silent row"},
        {{{3, 2, false}, {1, 0.5, true}}, "..LB", 0, "a row that answered after a loss is the device back"},
        {{{3, 2, false}, {1, 0.5, true}, {2, 2, false}, {1, 2, false}}, "..LB..L", 6.5,
         "back, then gone again: the same rule from the start of the new stretch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // A new one for each case, since it carries the silent stretch and the loss from row to
        // row.
        DeviceSilence silence;
        std::string changes;
        // Time is passed in, so hours of silence cost the test nothing. Rows follow without a gap:
        // each begins where the one before ended.
        double now = 0;
        for (const Stretch& stretch : row.stretches) {
            for (int i = 0; i < stretch.rows; ++i) {
                DeviceChange change = silence.Row(now, now + stretch.seconds, stretch.answered);
                changes += change == DeviceChange::Lost ? 'L' : change == DeviceChange::Back ? 'B' : '.';
                now += stretch.seconds;
            }
        }
        EXPECT_EQ(changes, row.changes);
        // Lost() has to agree with the last change told: true after an L, false after a B or with
        // no change at all. The test against npos comes first, as the index on the next line is
        // good only when a letter was found.
        EXPECT_EQ(silence.Lost(), row.changes.find_last_of("LB") != std::string::npos &&
                                      row.changes[row.changes.find_last_of("LB")] == 'L');
        // The start of a silence has a meaning only while there is one; in the other cases the
        // table's silentSince is not looked at.
        if (silence.SilentRows() > 0) {
            EXPECT_NEAR(silence.SilentSince(), row.silentSince, 1e-9);
        }
    }
}


// ---- sensors ---------------------------------------------------------------

TEST(AcqOptionText, HeaderExamples) {
    EXPECT_EQ(OptionFields("a:b::c", ':'), (std::vector<std::string>{"a", "b", "", "c"}));
    // An empty text is one empty field, not none, so a caller that looks at the first field finds
    // one there.
    EXPECT_EQ(OptionFields("", ':'), (std::vector<std::string>{""}));
    EXPECT_EQ(OptionNumber("2.5"), 2.5);
    EXPECT_EQ(OptionNumber("1e3"), 1000.0);
    // The whole text has to be a number, so a unit behind it is refused, and so is a value that is
    // not finite, though C's own conversion reads "inf".
    for (const char* text : {"2.5V", "", "inf"}) EXPECT_EQ(OptionNumber(text), std::nullopt) << text;
}

TEST(AcqSensor, ConvertsOrGivesNothing) {
    struct Row {
        std::string text;
        double volts;
        std::optional<double> value;
        std::string why;
    };
    // A line may be carried on past its points: 0.5 V to 4.5 V for 0 to 100 is 25 per volt, so 0 V
    // gives -12.5. A table may not, and gives no value outside its first and last volts. Between
    // points it goes straight: at 1.5 V, halfway from 10 to 40, it gives 25.
    const Row rows[] = {
        {"temperature", 2.0, 20.0, "20 U - 20"},
        {"temperature", 0.0, -20.0, "the probe's low end"},
        {"light", 2.5, 5000.0, "2000 lx per volt"},
        {"pressure", 0.2, 15.0, "the pressure sensor's first point"},
        {"pressure", 4.7, 115.0, "and its second"},
        {"linear:0.5,0:4.5,100:kPa:Pression", 2.5, 50.0, "halfway between the two points"},
        {"linear:0.5,0:4.5,100:kPa", 0.0, -12.5, "a line goes on past its points"},
        {"poly:1,2,3:N", 2.0, 17.0, "1 + 2 U + 3 U^2"},
        {"poly:-4:N", 3.0, -4.0, "a constant"},
        {"table:0,0:1,10:2,40:lx", 1.5, 25.0, "between the second and third points"},
        {"table:0,0:1,10:2,40:lx", 1.0, 10.0, "on a point"},
        {"table:0,0:1,10:2,40:lx", 2.0, 40.0, "the last point itself"},
        {"table:0,0:1,10:2,40:lx", 2.0001, std::nullopt, "just past the table: no value, not the last one"},
        {"table:0,0:1,10:2,40:lx", -0.01, std::nullopt, "below the table"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::string error;
        auto sensor = ParseSensor(row.text, error);
        ASSERT_TRUE(sensor) << error;
        auto value = Convert(*sensor, row.volts);
        // Both must have a value or both have none, or the test ends here; the comparison below
        // then dereferences the two together.
        ASSERT_EQ(value.has_value(), row.value.has_value());
        if (row.value) {
            EXPECT_NEAR(*value, *row.value, 1e-9);
        }
    }
    std::string error;
    auto temperature = ParseSensor("temperature", error);
    ASSERT_TRUE(temperature);
    // A NaN is neither below nor above any limit, so range checks alone would let it through; it
    // must give no value.
    EXPECT_FALSE(Convert(*temperature, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(SensorTitle(*temperature), "Temperature (\xC2\xB0" "C)");
    auto named = ParseSensor("linear:0.5,0:4.5,100:kPa:Pression", error);
    ASSERT_TRUE(named);
    EXPECT_EQ(SensorTitle(*named), "Pression (kPa)");
    // Without a name of its own a sensor is titled "Valeur", followed by its unit.
    EXPECT_EQ(SensorTitle(*ParseSensor("poly:0,1:N", error)), "Valeur (N)");
}

TEST(AcqSensor, RefusesWhatIsWrong) {
    struct Row {
        std::string text, part;
    };
    // Each row breaks one rule of an otherwise usable text. In the last one the volts go 0, 2, 1:
    // the table is searched by volts, so they have to rise from point to point.
    const Row rows[] = {
        {"thermometer", "is no sensor"},
        {"linear:0.5,0:kPa", "two points"},
        {"linear:0.5,0:0.5,10:kPa", "two different volts"},
        {"linear:0.5,0:4.5,x:kPa", "'4.5,x' is not a point"},
        {"linear:0.5,0:4.5,100", "needs a unit"},
        {"linear:0.5,0:4.5,100:kPa:Pression:more", "one field too many"},
        {"poly::N", "coefficients"},
        {"poly:1,a:N", "'a' is not a number"},
        {"table:0,0:lx", "two points or more"},
        {"table:0,0:2,1:1,3:lx", "must rise"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        EXPECT_FALSE(ParseSensor(row.text, error));
        // Looks for a part of the message, so the wording around it may change as long as the
        // reason stays in it.
        EXPECT_NE(error.find(row.part), std::string::npos) << error;
    }
}

TEST(AcqSensor, RangeFollowsTheLaw) {
    std::string error;
    // Filled in by each call below, which writes both, so nothing is left over from the sensor
    // before.
    double low = 0, high = 0;
    ConvertedRange(*ParseSensor("temperature", error), 0, 5, low, high);
    EXPECT_DOUBLE_EQ(low, -20);
    EXPECT_DOUBLE_EQ(high, 80);
    // a falling line and a bent curve: the extremes, not the ends' order
    ConvertedRange(*ParseSensor("linear:0,100:5,0:%", error), 0, 5, low, high);
    // The line falls from 100 at 0 V to 0 at 5 V. Taking the values at the two ends in order would
    // put 100 into low.
    EXPECT_DOUBLE_EQ(low, 0);
    EXPECT_DOUBLE_EQ(high, 100);
    ConvertedRange(*ParseSensor("poly:0,4,-1:u", error), 0, 5, low, high);  // top 4 at U = 2
    // 4 U - U^2 is 0 at 0 V and -5 at 5 V, with its top of 4 in between, so the ends alone would
    // give a high of 0. The tolerance leaves room for a top that is found by sampling; the low
    // lies on an end and is checked exactly.
    EXPECT_NEAR(high, 4, 0.01);
    EXPECT_DOUBLE_EQ(low, -5);
    // a table narrower than the input: only where it gives values
    ConvertedRange(*ParseSensor("table:1,3:2,7:u", error), 0, 5, low, high);
    // The table gives nothing from 0 to 1 V or from 2 to 5 V. Those volts must not count as zero,
    // which would pull low down from 3.
    EXPECT_DOUBLE_EQ(low, 3);
    EXPECT_DOUBLE_EQ(high, 7);
}

// ---- start and stop conditions ----------------------------------------------

TEST(AcqCondition, HoldsOnTheRightRow) {
    using V = std::optional<double>;
    struct Row {
        std::string text;
        std::vector<V> values;  // one channel, one row each 0.5 s
        int holdsAt;            // the first row that holds, -1 for none
        std::string why;
    };
    // An edge has to be armed first by a value on the far side of the level, by the hysteresis
    // where one is given. With "rise:0:2.5:0.5" that is below 2.0: 2.2 does not arm, so the 2.6
    // after it does not count; 1.9 arms, 2.4 is not past the level, and 2.6 on row 4 holds. Rows
    // are half a second apart, so "after:1.2" passes over the row at 1.0 s and holds at 1.5 s, row
    // 3.
    const Row rows[] = {
        {"now", {0.0}, 0, "at once"},
        {"rise:0:2.5", {1.0, 2.0, 2.5, 2.6, 3.0}, 3, "the first value past the level, not the one on it"},
        {"rise:0:2.5", {3.0, 3.1, 2.0, 2.7}, 3, "already above: waits for a value below first"},
        {"rise:0:2.5:0.5", {2.2, 2.6, 1.9, 2.4, 2.6}, 4, "2.2 is inside the hysteresis: no arming, 1.9 arms"},
        {"rise:0:2.5:0.5", {2.2, 2.6, 2.3, 2.7}, -1, "never below 2.0: never armed"},
        {"rise:0:2.5", {1.0, std::nullopt, 3.0}, 2, "a failed reading in between changes nothing"},
        {"rise:0:2.5", {std::nullopt, 3.0}, -1, "a failed reading does not arm"},
        {"fall:0:1", {2.0, 1.5, 1.0, 0.9}, 3, "falling: first value below"},
        {"fall:0:1:0.5", {1.2, 0.8, 1.6, 0.9}, 3, "falling with hysteresis: arms at 1.5 or more"},
        {"up:b0", {1.0, 1.0, 0.0, 0.0, 1.0}, 4, "an edge, not a level: the input already on does not count"},
        {"down:b0", {0.0, 1.0, 0.0}, 2, "a falling edge"},
        {"after:1", {0.0, 0.0, 0.0, 0.0}, 2, "the first row at 1 s or later"},
        {"after:1.2", {0.0, 0.0, 0.0, 0.0}, 3, "between two rows: the next one"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + ": " + row.why);
        std::string error;
        auto condition = ParseCondition(row.text, error);
        ASSERT_TRUE(condition) << error;
        // The watch remembers whether it is armed, so it must see the rows in order, and a new one
        // is made for each case.
        ConditionWatch watch(*condition);
        int holdsAt = -1;
        for (std::size_t i = 0; i < row.values.size(); ++i) {
            // The loop stops at the first row that holds, so nothing is asked here about what
            // Holds returns afterwards. Without such a row holdsAt keeps its -1.
            if (watch.Holds(0.5 * static_cast<double>(i), {row.values[i]})) {
                holdsAt = static_cast<int>(i);
                break;
            }
        }
        EXPECT_EQ(holdsAt, row.holdsAt);
    }
}

TEST(AcqCondition, ReadsItsChannelAmongOthers) {
    std::string error;
    auto condition = ParseCondition("rise:a3:2", error);
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->channel, "a3");
    // The text gives the channel's name; where that channel stands in a row is known to the
    // caller, who sets it before the watch is made. Here a3 is the second value of each row.
    condition->column = 1;
    ConditionWatch watch(*condition);
    // the other channel crossing does nothing
    EXPECT_FALSE(watch.Holds(0, {0.0, 1.0}));
    // The first channel jumps from 0 to 5, past the level of 2, while a3 stays below it at 1.5. A
    // watch on the wrong column would hold here.
    EXPECT_FALSE(watch.Holds(1, {5.0, 1.5}));
    // a3 goes from 1.5 to 2.5 and holds, although the first channel has dropped back to 0.
    EXPECT_TRUE(watch.Holds(2, {0.0, 2.5}));
}

TEST(AcqCondition, RefusesWhatIsWrong) {
    struct Row {
        std::string text, part;
    };
    // A wrong number of fields, too few in "fall:0" or too many in "now:1", is reported like an
    // unknown word. A field that is there but wrong gets a message of its own. Edges by level take
    // analog inputs and "up" and "down" binary ones, so "rise:b1:2" and "down:0" are refused for
    // their kind of channel.
    const Row rows[] = {
        {"sometime", "is no condition"},
        {"rise:9:2", "not an analog input"},
        {"rise:b1:2", "not an analog input"},
        {"rise:0:high", "not a level"},
        {"rise:0:2:-1", "not a hysteresis"},
        {"fall:0", "is no condition"},
        {"up:b6", "not a binary input"},
        {"down:0", "not a binary input"},
        {"after:-1", "0 or more"},
        {"now:1", "is no condition"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        EXPECT_FALSE(ParseCondition(row.text, error));
        EXPECT_NE(error.find(row.part), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace acq
