// Fuzz target: ReadReplyLine fed an arbitrary byte stream through the fake
// port, the bytes spaced in time and the port's reads failing as the first
// bytes of the input say. Checks that the raw reply kept is exactly what the
// line gave up to its first carriage return (NULs skipped, 255 characters at
// most), that a reply without a carriage return ends after its second with
// -(700 + characters), that a complete one gives its number or -771, that
// the name functions afterwards stay inside the 81 bytes of NameText, and
// that the drain after it ends.
//
// Input: byte 0 selects the read faults (bit 0: fail the n-th read, bit 1:
// and every read after it), byte 1 is n, byte 2 the spacing of the bytes in
// milliseconds; the rest is what the device sends.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acqdrv.h"
#include "fakes/library_state.h"
#include "fuzz/fuzz_check.h"

namespace {

using acqdrv::Extended;
using acqdrv::operator""_ext;
using acqdrv::fake::Fake;
using acqdrv::fake::Micros;
using acqdrv::fuzz::Require;

// Two milliseconds per clock reading: a reply second is 500 passes of the loop.
constexpr Micros CLOCK_STEP = 2'000;
constexpr Micros MICROS_PER_MS = 1'000;
// The line brings no more than this into one reply read.
constexpr std::size_t MAX_STREAM = 1024;
// Replies whose number a Real6 cannot hold, and those it holds only as zero;
// between the two margins lie the numbers that round either way.
constexpr long double REAL6_TOO_LARGE = 1.7015e38L;
constexpr long double REAL6_FITS = 1.7013e38L;
constexpr long double REAL6_ZERO = 2.93e-39L;
// A Real6 keeps 40 significant bits.
constexpr long double REAL6_RELATIVE_ERROR = 1.0L / (1LL << 39);

bool IsNumericChar(char c) { return c == '+' || c == '-' || c == '.' || c == '/' || acqdrv::fuzz::IsDigit(c); }

// The number a filtered reply holds: [sign][digits][.digits] with a digit
// or the point; nothing else converts.
bool ReadNumber(const std::string& f, long double* value) {
    std::size_t i = 0;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    const std::size_t start = i;
    bool digits = false;
    for (; i < f.size() && acqdrv::fuzz::IsDigit(f[i]); ++i) digits = true;
    if (i < f.size() && f[i] == '.') ++i;
    for (; i < f.size() && acqdrv::fuzz::IsDigit(f[i]); ++i) digits = true;
    if (i == start || i != f.size()) return false;
    // a lone point, with or without its sign, is zero
    *value = digits ? std::strtold(f.c_str(), nullptr) : 0.0L;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    acqdrv::testing::ResetLibraryState();
    acqdrv::PortId = 1;
    Fake().stepPerReading = CLOCK_STEP;
    std::size_t at = 0;
    auto take = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const uint8_t faults = take();
    const uint8_t countdown = take();
    const Micros spacing = take() * MICROS_PER_MS;
    const std::string stream(reinterpret_cast<const char*>(data) + at, std::min(size - at, MAX_STREAM));
    Fake().Reply(stream, Fake().now, spacing);
    if ((faults & 1) && countdown > 0) Fake().readFaults = {countdown, (faults & 2) != 0, acqdrv::platform::COMM_ERR_HARDWARE};

    const Micros start = Fake().now;
    const Extended result = acqdrv::Real6ToReal(acqdrv::ReadReplyLine());
    const Micros took = Fake().now - start;

    // what the line gave, as the reader must have kept it
    const std::size_t consumed = stream.size() - Fake().input.size();
    std::string kept;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (stream[i] == '\0') continue;
        if (kept.size() < acqdrv::MAX_TEXT_LENGTH) kept += stream[i];
    }
    const bool complete = kept.find('\r') != std::string::npos;
    Require(std::string(acqdrv::LastReplyText.view()) == kept, "the raw reply is what the line gave, NULs skipped, 255 at most");
    Require(!complete || (kept.back() == '\r' && stream[consumed - 1] == '\r'), "the read stops at the first carriage return");
    Require(complete || (took >= 990'000 && took <= 1'030'000 + 2 * CLOCK_STEP), "an incomplete reply ends after its second");
    Require(took <= 1'030'000 + 2 * CLOCK_STEP, "no read runs past its second");

    if (!complete) {
        Require(result == -(700.0_ext + static_cast<Extended>(kept.size())), "time-out value -(700 + characters)");
    } else {
        std::string filtered;
        for (char c : kept)
            if (IsNumericChar(c)) filtered += c;
        long double number = 0;
        const long double value = acqdrv::fuzz::HostValue(result);
        if (!ReadNumber(filtered, &number) || std::fabs(number) >= REAL6_TOO_LARGE) {
            Require(result == -771.0_ext, "no number the reply can hold gives -771");
        } else if (std::fabs(number) < REAL6_FITS) {
            if (std::fabs(number) < REAL6_ZERO) {
                Require(value == 0 || std::fabs(value - number) <= REAL6_RELATIVE_ERROR * std::fabs(number),
                        "a number below the Real6 range reads as 0");
            } else {
                Require(std::fabs(value - number) <= REAL6_RELATIVE_ERROR * std::fabs(number), "the reply's number");
            }
        }
    }

    // the receive slot: 0xE0 behind the received byte, and a terminator
    for (std::size_t i = 1; i < 8; ++i) Require(static_cast<uint8_t>(acqdrv::NameText[i]) == 0xE0, "receive fill kept");
    Require(acqdrv::NameText[8] == '\0', "receive fill terminated");
    // names built from the reply stay inside the 80 characters of NameText
    const std::string nea = ::NEA(0);
    Require(nea == kept.substr(0, acqdrv::NAME_TEXT_CAPACITY), "NEA: the first 80 characters of the reply");
    Require(std::memchr(acqdrv::NameText, 0, sizeof acqdrv::NameText) != nullptr, "NameText terminated within 81 bytes");
    const std::string neb = ::NEB(3);
    Require(neb == ("Entr\xE9" "e binaire 3" + kept).substr(0, acqdrv::NAME_TEXT_CAPACITY), "NEB: cut to 80 characters");
    Require(std::memchr(acqdrv::NameText, 0, sizeof acqdrv::NameText) != nullptr, "NameText terminated within 81 bytes");

    // the drain of the next reading ends, whatever is left and however the port fails
    const Micros drainStart = Fake().now;
    acqdrv::DrainInput();
    const auto drainBound = static_cast<Micros>(acqdrv::DRAIN_MAX_SECONDS * 1'000'000) + 10'000 + 2 * CLOCK_STEP;
    Require(Fake().now - drainStart <= drainBound, "the drain ends within its bound");
    return 0;
}
