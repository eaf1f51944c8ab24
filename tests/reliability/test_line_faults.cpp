// Faults on the line, over a real pseudo-terminal against the simulator: a
// silent device, replies without their carriage return, too long, with NUL
// and bytes above 127, garbage, extra lines, late replies, and a flood. Each
// faulty reading ends within its bound with the value its reply gives, and
// the next reading on a healthy line gets its own reply again. The reply
// faults run over loopback TCP too, raw and RFC 2217, with the same results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <tuple>

#include "reliability/pty_support.h"

namespace acqdrv::reliability {
namespace {

using e2e::Hex;
using e2e::InFreshHost;
using e2e::Library;
using e2e::SimLine;
using e2e::Simulator;

struct LineFaultRow {
    const char* name;        // test name
    const char* fault;       // simulator fault mode during the first reading
    acqdrv::Extended reading;     // what EAD(6) reads through the fault (error values included)
    std::string lastReply;   // NEA afterwards: the raw reply line as kept
    double minSeconds;       // the faulty reading takes at least this long
    const char* why;
};

// The simulator's input 6 reads 128 during the fault, 77 afterwards. The long
// reply repeats the reading; NEA shows its first 80 characters.
std::string LongReplyAsNamed() {
    std::string text;
    while (text.size() < 80) text += "128";
    return text.substr(0, 80);
}

const LineFaultRow LINE_FAULTS[] = {
    {"Silent", "silent", -700, "", 1.0, "no reply: the second runs out with nothing received"},
    {"NoCarriageReturn", "no-cr", -703, "128", 1.0, "three characters and no end of line"},
    {"LongerThan255", "long", -955, LongReplyAsNamed(), 1.0,
     "300 digits: 255 are kept, the carriage return finds no room, the read times out"},
    {"Nul", "nul", 128, "128\r", 0.0, "a NUL inside the reply is skipped"},
    {"BytesAbove127", "highbytes", 128, "\xE9" "1\xFF" "28\r", 0.0, "bytes above 127 are kept raw and filtered out of the number"},
    {"Garbage", "garbage", -771, "ab?c\r", 0.0, "a whole line without a number"},
    {"ExtraLine", "extra", 128, "128\r", 0.0, "a second line after the reply waits for the next drain"},
    {"LateReply", "delay:1300", -700, "", 1.0, "the reply comes after the second: the next drain discards it"},
};

void PrintTo(const LineFaultRow& row, std::ostream* os) { *os << row.fault; }

class LineFault : public ::testing::TestWithParam<std::tuple<LineFaultRow, SimLine>> {};

TEST_P(LineFault, ReadingEndsInItsBoundAndTheNextOneRecovers) {
    const LineFaultRow& row = std::get<0>(GetParam());
    SCOPED_TRACE(row.why);
    Simulator sim({"--value", "6=128", "--fault", row.fault}, std::get<1>(GetParam()));
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto nea = lib.Bind<TextFn>("NEA");

        double start = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(row.reading));
        double took = WallSeconds() - start;
        EXPECT_LE(took, READING_BOUND_S);
        EXPECT_GE(took, row.minSeconds);
        EXPECT_EQ(Hex(nea(0)), Hex(row.lastReply)) << "NEA holds the first 80 characters of the raw reply";

        EXPECT_EQ(sim.Command("fault none"), "OK fault none");
        EXPECT_EQ(sim.Command("value 6 77"), "OK value 6 77");
        // a late reply must have come in before the next reading begins
        if (row.minSeconds > 0) usleep(400'000);
        start = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(77)) << "the next reading gets its own reply";
        EXPECT_LE(WallSeconds() - start, QUICK_READING_BOUND_S);
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r"));
    });
}

INSTANTIATE_TEST_SUITE_P(Faults, LineFault,
                         ::testing::Combine(::testing::ValuesIn(LINE_FAULTS),
                                            ::testing::Values(SimLine::Pty, SimLine::Socket, SimLine::Rfc2217)),
                         [](const ::testing::TestParamInfo<std::tuple<LineFaultRow, SimLine>>& p) {
                             const SimLine line = std::get<1>(p.param);
                             // the pty cases keep their names
                             return std::string(std::get<0>(p.param).name) +
                                    (line == SimLine::Pty ? "" : std::string("_") + e2e::SimLineName(line));
                         });

// The pause before a reading command, on a clock of hundredths: a little
// less than 0.1 s of real time when it starts late in a hundredth.
constexpr double SHORTEST_PAUSE_S = 0.09;
// The pause, a drain of at most half a second, and the reply.
constexpr double FLOOD_READING_BOUND_S = 0.1 + 0.5 + 0.3;

// A backlog of junk as large as the port's 1024-byte input queue, queued
// before the reading begins: the drain discards all of it within its bound,
// and the reading reads its own reply, not a line of junk.
class LineFlood : public ::testing::TestWithParam<SimLine> {};

TEST_P(LineFlood, DrainDiscardsAFullQueueAndTheReadingGetsItsOwnReply) {
    Simulator sim({"--value", "6=128", "--pace", "1000000", "--fault", "flood:1024"}, GetParam());
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto nea = lib.Bind<TextFn>("NEA");
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the reply comes before its flood";
        EXPECT_EQ(sim.Command("fault none"), "OK fault none");
        usleep(200'000);  // the junk is all queued
        const double start = WallSeconds();
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128));
        const double took = WallSeconds() - start;
        EXPECT_LE(took, FLOOD_READING_BOUND_S);
        EXPECT_STREQ(nea(0), "128\r");
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\r"));
    });
}

// Junk keeps coming at the line's own rate while the next readings run: the
// drain must end within its bound although bytes keep arriving, and each
// reading must end with a whole line, its command gone out whole. (Which
// line it reads is not fixed: a junk byte already on its way when the drain
// ends can land before the reply.) Once the device answers and the junk has
// stopped, the reading after it reads its own reply.
TEST_P(LineFlood, DrainEndsInItsBoundWhileJunkKeepsComing) {
    Simulator sim({"--value", "6=128", "--pace", "9600", "--fault", "flood:600"}, GetParam());
    InFreshHost(2, {{PortVariable(2), sim.path()}}, [&](const Library& lib) {
        auto ead = lib.Bind<EadFn>("EAD");
        auto nea = lib.Bind<TextFn>("NEA");
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the reply comes before its flood";
        for (int reading = 0; reading < 2; ++reading) {
            SCOPED_TRACE("reading " + std::to_string(reading) + " during the flood");
            const double start = WallSeconds();
            ead(UNSCALED_CHANNEL);
            const double took = WallSeconds() - start;
            EXPECT_LE(took, FLOOD_READING_BOUND_S);
            EXPECT_GE(took, SHORTEST_PAUSE_S);
            const std::string line = nea(0);
            EXPECT_TRUE(!line.empty() && line.back() == '\r') << "a whole line came, not a time-out: " << Hex(line);
        }
        EXPECT_EQ(sim.Command("fault none"), "OK fault none");
        // the junk after the last answered command runs out (600 bytes at 9600 baud)
        usleep(700'000);
        EXPECT_EQ(ead(UNSCALED_CHANNEL), UnscaledVolts(128)) << "the reading after the flood";
        EXPECT_EQ(Hex(sim.Received()), Hex("XEA 6\rXEA 6\rXEA 6\rXEA 6\r"));
    });
}

INSTANTIATE_TEST_SUITE_P(Lines, LineFlood, ::testing::Values(SimLine::Pty, SimLine::Socket, SimLine::Rfc2217),
                         [](const ::testing::TestParamInfo<SimLine>& p) { return std::string(e2e::SimLineName(p.param)); });

}  // namespace
}  // namespace acqdrv::reliability
