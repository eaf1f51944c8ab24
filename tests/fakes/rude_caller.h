// A host as rude as real ones are with their arithmetic modes: it calls the
// entry points with floating-point exceptions unmasked (one at a time with
// feenableexcept, and the coprocessor and SSE words of real hosts), other
// precisions and roundings, and after each call waits on the coprocessor and
// does arithmetic of its own. A trap is caught, named and survived, so that a
// call left holding the library lock shows as a hang of the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace acqdrv::testing {

// The modes a host calls in with: either the exceptions enable() unmasks
// from the defaults, or a coprocessor control word and an MXCSR of its own.
struct CallerModes {
    const char* why;
    int enable;         // feenableexcept set, or 0
    uint16_t control;   // x87 control word when enable is 0
    uint32_t mxcsr;     // MXCSR when enable is 0
};

// Every exception in turn, all at once, and the words of real hosts: 0x1332
// (Borland-style), 0x0360 and 0x031F, 53-bit precision, other roundings,
// flush-to-zero with denormals-are-zero.
const std::vector<CallerModes>& RudeModes();

// One call as a host makes it; returns the bits of its result (a double's
// 64 bits, the double a returned pointer points at, or an integer).
struct HostCall {
    std::string why;
    std::function<uint64_t()> call;
};

uint64_t BitsOfDouble(double x);
double DoubleOfBits(uint64_t bits);

// Makes every call under the default modes for reference, then under each
// of modes. After every call the host's control word, MXCSR and exception
// flags must be as before it (no flag of the library's left), an fwait and
// the host's own x87 and SSE arithmetic must run, and the result's bits
// must be the reference ones. A trap is reported with its call and mode,
// and the host goes on.
void CallUnderModes(const std::vector<HostCall>& calls, const std::vector<CallerModes>& modes);

// Runs body in a child process, as a host that a trap or hang would end;
// fails unless the child exits normally with no failed expectation. A child
// still running after timeoutSeconds is killed.
void InChildProcess(const std::function<void()>& body, unsigned timeoutSeconds = 120);

}  // namespace acqdrv::testing
