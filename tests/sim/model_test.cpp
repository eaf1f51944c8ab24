// The simulator's signal shapes and fault modes, checked against the examples
// written in their header comments; time comes from made-up clock values.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/orphysim/device.h"
#include "tools/orphysim/input_signal.h"

namespace orphysim {
namespace {

using std::chrono::seconds;

// Every row parses its shape with the signal's start at origin and samples it once, at origin +
// at, so a reading depends on elapsed time alone and no test has to sleep. The expected readings
// are worked out by hand: the decay at 2 s is 200 * e^-1 = 73.58, which rounds to 74.
TEST(SignalShapes, ReadingsFollowTheHeaderExamples) {
    struct Row {
        const char* shape;
        seconds at;
        int reading;
        const char* why;
    };
    const Row rows[] = {
        {"const:300", seconds(0), 255, "above the byte range clamps to 255"},
        {"const:-4", seconds(0), 0, "below the byte range clamps to 0"},
        {"const:127.5", seconds(0), 128, "halfway rounds away from zero"},
        {"sine:100:50:4", seconds(1), 150, "a quarter period is the crest"},
        {"ramp:0:200:10", seconds(5), 100, "half a period is halfway up"},
        {"ramp:0:200:10", seconds(10), 0, "a whole period starts again at the minimum"},
        {"exp:200:0:2", seconds(0), 200, "a decay starts from its first value"},
        {"exp:200:0:2", seconds(2), 74, "one time constant leaves 1/e of the way (73.58)"},
        {"exp:40:240:1", seconds(3), 230, "a rise towards its end: 240 - 200/e^3 (230.04)"},
        {"exp:200:0:2", seconds(60), 0, "thirty time constants later it has reached its end"},
    };
    const Clock::time_point origin{};
    // SampleSignal takes a generator for every shape. None of these rows is a noise shape, so the
    // expected readings are fixed numbers.
    std::mt19937 rng(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::string error;
        auto signal = ParseSignal(row.shape, origin, error);
        // The next line dereferences signal, so a shape that fails to parse must end the test
        // here, with the parser's message.
        ASSERT_TRUE(signal) << error;
        EXPECT_EQ(SampleSignal(*signal, origin + row.at, rng), row.reading);
    }
}

TEST(SignalShapes, MalformedShapesAreRefused) {
    struct Row {
        const char* shape;
        const char* why;
    };
    const Row rows[] = {
        {"ramp:0:255", "the period is missing"},
        {"sine:1:2:0", "a period of zero"},
        {"exp:255:0:-1", "a negative time constant"},
        {"exp:255:0", "the time constant is missing"},
        {"const:12x", "trailing characters after the number"},
        {"square:1:2:3", "an unknown shape"},
        {"csv:", "a csv without a file"},
        {"csv:/nonexistent/orphysim.csv", "a file that cannot be read"},
    };
    // The rows share one error string and its text is not compared; only the refusal counts.
    std::string error;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_FALSE(ParseSignal(row.shape, Clock::time_point{}, error));
    }
}

TEST(SignalShapes, SeededNoiseRepeatsAndStaysInItsBand) {
    std::string error;
    auto first = ParseSignal("noise:128:10", Clock::time_point{}, error);
    ASSERT_TRUE(first);
    // The copy is made before the first sample, so both signals start from the same state and can
    // be stepped side by side.
    auto second = *first;
    std::mt19937 rngA(42);
    std::mt19937 rngB(42);
    // Equal seeds give equal random sequences, so the two signals must agree at every step. The
    // band is 128 - 10 = 118 to 128 + 10 = 138, both ends allowed.
    for (int i = 0; i < 200; ++i) {
        const int reading = SampleSignal(*first, Clock::time_point{}, rngA);
        EXPECT_EQ(reading, SampleSignal(second, Clock::time_point{}, rngB));
        EXPECT_GE(reading, 118);
        EXPECT_LE(reading, 138);
    }
}

TEST(FaultModes, TextsReadBackAsTheHeaderSays) {
    const auto delay = ParseFault("delay:250");
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->kind, FaultKind::Delay);
    EXPECT_EQ(delay->delayMs, 250);
    EXPECT_EQ(FaultText(*delay), "delay:250");
    // A delay has no default and must bring its number, while a bare flood falls back to 2000. A
    // number on a mode that takes none is refused, and so is a flood of 0.
    EXPECT_FALSE(ParseFault("delay"));
    EXPECT_FALSE(ParseFault("silent:3"));
    EXPECT_FALSE(ParseFault("flood:0"));
    EXPECT_EQ(FaultText(*ParseFault("flood")), "flood:2000");
    EXPECT_EQ(FaultText(*ParseFault("no-cr")), "no-cr");
}

}  // namespace
}  // namespace orphysim
