// A deliverable loaded by a host that calls with floating-point exceptions
// unmasked, over the simulator: no call traps the host, none leaves a flag of
// the library's behind, and every result keeps its bits whatever the caller's
// modes. A trap would end the host process, so the host is a child.
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fakes/rude_caller.h"

namespace acqdrv::e2e {
namespace {

using testing::BitsOfDouble;
using testing::DoubleOfBits;
using testing::HostCall;

using EadFn = double(int16_t);
using IntFn = int16_t(int16_t);
using Int2Fn = int16_t(int16_t, int16_t);
using SadFn = double(int16_t, double);
using PsadFn = double*(int16_t, const double*);
using PeadFn = double*(int16_t);

// Longest run of one host: the modes times the calls, each reading 0.1 s to
// 0.3 s on the line, and a time-out of a second per mode.
constexpr unsigned HOST_ALARM_SECONDS = 110;

std::vector<HostCall> Calls(const Library& lib, Simulator& sim) {
    auto ead = lib.Bind<EadFn>("EAD");
    auto ea = lib.Bind<IntFn>("EA");
    auto eb = lib.Bind<IntFn>("EB");
    auto sa = lib.Bind<Int2Fn>("SA");
    auto rsad = lib.Bind<EadFn>("RSAD");
    auto sad = lib.Bind<SadFn>("SAD");
    auto psad = lib.Bind<PsadFn>("PSAD");
    auto pead = lib.Bind<PeadFn>("PEAD");
    std::vector<HostCall> calls;
    // the simulator's default readings, 16 x channel + 8, are inexact in volts
    for (int16_t channel = 0; channel < 8; ++channel) {
        calls.push_back({"EAD(" + std::to_string(channel) + ")", [=] { return BitsOfDouble(ead(channel)); }});
    }
    calls.push_back({"EA(3)", [=] { return static_cast<uint64_t>(static_cast<uint16_t>(ea(3))); }});
    calls.push_back({"EB(2)", [=] { return static_cast<uint64_t>(static_cast<uint16_t>(eb(2))); }});
    calls.push_back({"PEAD(5)", [=] { return BitsOfDouble(*pead(5)); }});
    calls.push_back({"RSAD(0) after SA(0, 1)", [=] {
                         sa(0, 1);
                         return BitsOfDouble(rsad(0));
                     }});
    calls.push_back({"EAD(4) time-out", [=, &sim] {
                         sim.Command("fault silent");
                         double volts = ead(4);
                         sim.Command("fault none");
                         return BitsOfDouble(volts);
                     }});
    const struct {
        uint64_t bits;
        const char* why;
    } volts[] = {
        {0x7FF8000000000000, "quiet NaN"},     {0x7FF0000000000001, "signalling NaN"},
        {0x7FF0000000000000, "+infinity"},     {0xFFF0000000000000, "-infinity"},
        {0x0000000000000001, "a denormal"},    {0x8000000000000001, "a negative denormal"},
        {0x3F9E1E1E1E1E1E1E, "1.5 raw steps"},
    };
    for (const auto& v : volts) {
        uint64_t bits = v.bits;
        calls.push_back({std::string("SAD(0, ") + v.why + ")", [=] { return BitsOfDouble(sad(0, DoubleOfBits(bits))); }});
        calls.push_back({std::string("PSAD(0, ") + v.why + ")", [=] {
                             const double argument = DoubleOfBits(bits);
                             return BitsOfDouble(*psad(0, &argument));
                         }});
    }
    return calls;
}

// One deliverable: both share every line of the code under test, and a run
// takes half a minute on the line.
TEST(FpBoundary, RudeHostSurvivesEveryCallWithTheSameResults) {
    Simulator sim;
    InFreshHost(2, {{"ACQDRV_COM2", sim.path()}}, [&](const Library& lib) {
        // a call left holding the library lock would hang the next one
        alarm(HOST_ALARM_SECONDS);
        testing::CallUnderModes(Calls(lib, sim), testing::RudeModes());
        alarm(0);
    });
}

}  // namespace
}  // namespace acqdrv::e2e
