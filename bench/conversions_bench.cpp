// Nanoseconds per number conversion, and per reply read on a reply that
// already waits in the input queue, on the library core linked with the fake
// platform (so no port, clock or pause is involved).
#include <benchmark/benchmark.h>

#include "fakes/fake_platform.h"
#include "link/exchange.h"
#include "link/numtext.h"
#include "link/port.h"
#include "link/real6.h"

namespace {

using acqdrv::Extended;
using acqdrv::operator""_ext;

void BM_TextToReal(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        acqdrv::RealConversion r = acqdrv::TextToReal(text);
        benchmark::DoNotOptimize(r);
    }
}
// a device reading as the reply read hands it over, and longer forms
BENCHMARK_CAPTURE(BM_TextToReal, reading_128, "128");
BENCHMARK_CAPTURE(BM_TextToReal, signed_point, "-4.5");
BENCHMARK_CAPTURE(BM_TextToReal, scientific_23, " 2.50000000000000E+0000");

void BM_RealToText(benchmark::State& state, Extended value) {
    acqdrv::ShortText<acqdrv::MAX_TEXT_LENGTH> text;
    for (auto _ : state) {
        acqdrv::RealToText(value, 23, -1, acqdrv::MAX_TEXT_LENGTH, text.ref());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(BM_RealToText, volts_2_5, 2.5_ext);
BENCHMARK_CAPTURE(BM_RealToText, reading_timeout, -13.72549019607843_ext);

void BM_RealToReal6(benchmark::State& state, Extended value) {
    for (auto _ : state) {
        acqdrv::Real6Conversion r = acqdrv::RealToReal6(value);
        benchmark::DoNotOptimize(r);
    }
}
// a time of day, as every clock reading of a wait converts it, and a reading
BENCHMARK_CAPTURE(BM_RealToReal6, time_of_day, 68400.01_ext);
BENCHMARK_CAPTURE(BM_RealToReal6, reading_128, 128.0_ext);

void BM_RoundHalfEven(benchmark::State& state, Extended value) {
    for (auto _ : state) {
        int32_t n = acqdrv::RoundHalfEven(value);
        benchmark::DoNotOptimize(n);
    }
}
// SAD's raw value for 1.5 V, a tie
BENCHMARK_CAPTURE(BM_RoundHalfEven, raw_76_5, 76.5_ext);

// A reading turned into volts as EAD does: widen, scale, divide, narrow.
void BM_ReadingToVolts(benchmark::State& state) {
    const acqdrv::Real6 reading = acqdrv::IntToReal6(128);
    for (auto _ : state) {
        benchmark::DoNotOptimize(reading);
        Extended volts = acqdrv::Real6ToReal(reading) * 5;
        volts /= 255;
        double result = static_cast<double>(volts);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ReadingToVolts);

void BM_ReadReplyLine(benchmark::State& state, const char* reply) {
    acqdrv::fake::Reset();
    acqdrv::PortId = 0;
    for (auto _ : state) {
        acqdrv::fake::Fake().ReplyNow(reply);
        acqdrv::Real6 value = acqdrv::ReadReplyLine();
        benchmark::DoNotOptimize(value);
        // the fake's records of the calls would otherwise grow with every pass
        acqdrv::fake::Fake().trace.clear();
        acqdrv::fake::Fake().takenAt.clear();
    }
}
BENCHMARK_CAPTURE(BM_ReadReplyLine, analog_128, "128\r");
BENCHMARK_CAPTURE(BM_ReadReplyLine, binary_1, "1\r");

}  // namespace

BENCHMARK_MAIN();
