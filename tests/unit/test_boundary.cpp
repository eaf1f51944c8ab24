// The entry points called by a host with floating-point exceptions unmasked,
// other precisions and roundings: nothing traps, no flag of the library's is
// left behind, the caller's modes and flags come back, results keep their
// bits. Each host runs as a child process, which a trap or hang would end.
#include <gtest/gtest.h>

#include <fenv.h>
#include <setjmp.h>
#include <signal.h>

#include <cfloat>
#include <string>
#include <vector>

#include "acqdrv.h"
#include "fakes/library_state.h"
#include "fakes/rude_caller.h"
#include "link/fpu.h"

namespace acqdrv {
namespace {

using fake::Fake;
using testing::BitsOfDouble;
using testing::DoubleOfBits;
using testing::HostCall;

// Every reading command is answered with reply, 2 ms later, one byte a
// character time; an empty reply leaves the device silent.
void DeviceReplies(const std::string& reply) {
    Fake().onWrite = [reply](const std::string& bytes) {
        bool reading = bytes.rfind("XEA ", 0) == 0 || bytes.rfind("XEBIT ", 0) == 0;
        if (reading && !reply.empty()) Fake().Reply(reply, Fake().now + 2'000, 1'040);
    };
}

// Voltages a host may pass, by their bits: what SAD and PSAD must refuse
// without loading them, and what they must take without a trap.
struct VoltsRow {
    uint64_t bits;
    const char* why;
};
const VoltsRow VOLTS[] = {
    {0x7FF8000000000000, "quiet NaN"},
    {0xFFF8000000000001, "negative quiet NaN with payload"},
    {0x7FF0000000000001, "signalling NaN"},
    {0x7FF4000000000000, "signalling NaN, high payload bit"},
    {0x7FF0000000000000, "+infinity"},
    {0xFFF0000000000000, "-infinity"},
    {0x0000000000000001, "smallest denormal"},
    {0x000FFFFFFFFFFFFF, "largest denormal"},
    {0x8000000000000001, "negative denormal"},
    {0x0010000000000000, "smallest normal"},
    {0x8000000000000000, "negative zero"},
    {0x4014000000000000, "5.0, the top of the range"},
    {0x4014000000000001, "just above 5.0"},
    {0x3F9E1E1E1E1E1E1E, "1.5 raw steps as the nearest double, just below in extended"},
    {0x7FEFFFFFFFFFFFFF, "largest double"},
};

std::vector<HostCall> Calls() {
    std::vector<HostCall> calls;
    const char* replies[] = {"1\r", "128\r", "255\r", "", "12", "ab\r"};
    const char* replyWhy[] = {"1 count", "128 counts", "full scale", "time-out", "time-out after 2 characters",
                              "no number"};
    for (int16_t channel = 0; channel < 8; ++channel) {
        for (std::size_t r = 0; r < std::size(replies); ++r) {
            std::string reply = replies[r];
            calls.push_back({"EAD(" + std::to_string(channel) + "), " + replyWhy[r], [=] {
                                 DeviceReplies(reply);
                                 return BitsOfDouble(::EAD(channel));
                             }});
        }
        calls.push_back({"PEAD(" + std::to_string(channel) + ")", [=] {
                             DeviceReplies("77\r");
                             return BitsOfDouble(*::PEAD(channel));
                         }});
        for (const char* reply : {"2.5\r", ""}) {
            std::string text = reply;
            calls.push_back({"EA(" + std::to_string(channel) + ") " + (text.empty() ? "time-out" : "2.5"), [=] {
                                 DeviceReplies(text);
                                 return static_cast<uint64_t>(static_cast<uint16_t>(::EA(channel)));
                             }});
        }
    }
    for (int16_t line = 0; line < 6; ++line) {
        for (const char* reply : {"1\r", "0.5\r", ""}) {
            std::string text = reply;
            calls.push_back({"EB(" + std::to_string(line) + ") " + (text.empty() ? "time-out" : text), [=] {
                                 DeviceReplies(text);
                                 return static_cast<uint64_t>(static_cast<uint16_t>(::EB(line)));
                             }});
        }
    }
    calls.push_back({"EAD(8) refused", [] { return BitsOfDouble(::EAD(8)); }});
    for (int16_t raw : {int16_t{1}, int16_t{254}, int16_t{-32768}, int16_t{32767}}) {
        calls.push_back({"RSAD(0) after SA(0, " + std::to_string(raw) + ")", [=] {
                             ::SA(0, raw);
                             return BitsOfDouble(::RSAD(0));
                         }});
    }
    calls.push_back({"RSAD(1) refused", [] { return BitsOfDouble(::RSAD(1)); }});
    for (const VoltsRow& v : VOLTS) {
        uint64_t bits = v.bits;
        calls.push_back({std::string("SAD(0, ") + v.why + ")",
                         [=] { return BitsOfDouble(::SAD(0, DoubleOfBits(bits))); }});
        calls.push_back({std::string("RSA(0) after SAD(0, ") + v.why + ")", [=] {
                             ::SA(0, 99);
                             ::SAD(0, DoubleOfBits(bits));
                             return static_cast<uint64_t>(static_cast<uint16_t>(::RSA(0)));
                         }});
        calls.push_back({std::string("PSAD(0, ") + v.why + ")", [=] {
                             double volts = DoubleOfBits(bits);
                             uint64_t result = BitsOfDouble(*::PSAD(0, &volts));
                             EXPECT_EQ(BitsOfDouble(volts), bits) << "PSAD only reads its argument";
                             return result;
                         }});
    }
    return calls;
}

class BoundaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetLibraryState();
        PortId = 1;
    }
};

TEST_F(BoundaryTest, NoTrapNoFlagAndTheSameBitsUnderEveryCallersModes) {
    testing::InChildProcess([] { testing::CallUnderModes(Calls(), testing::RudeModes()); }, 100);
}

// Exact values, which the comparisons between modes take as their base.
TEST_F(BoundaryTest, RefusedVoltagesGiveTheInvalidValueAndSendNothing) {
    for (const VoltsRow& v : VOLTS) {
        SCOPED_TRACE(v.why);
        double volts = DoubleOfBits(v.bits);
        bool accepted = v.bits <= 0x4014000000000000 || v.bits == 0x8000000000000000;
        Fake().written.clear();
        double result = ::SAD(0, volts);
        if (accepted) {
            EXPECT_EQ(BitsOfDouble(result), v.bits) << "the argument itself comes back";
            EXPECT_NE(Fake().written, "");
        } else {
            EXPECT_EQ(result, -777.0);
            EXPECT_EQ(*::PSAD(0, &volts), -777.0);
            EXPECT_EQ(Fake().written, "");
        }
    }
    ::SAD(0, DoubleOfBits(0x0000000000000001));
    EXPECT_EQ(::RSA(0), 0) << "a denormal is 0 raw";
}

#if !(defined(ACQDRV_SOFT_EXTENDED) && ACQDRV_SOFT_EXTENDED)
// Flags the caller had raised before the call are its own: they stay (read
// from the coprocessor and the SSE unit themselves).
TEST_F(BoundaryTest, TheCallersOwnFlagsStay) {
    DeviceReplies("1\r");
    volatile long double x87 = 1.0L;
    x87 = x87 / 3.0L;
    volatile double sse = 1.0;
    sse = sse / 3.0;
    uint16_t statusBefore = fpu::ReadStatusWord() & fpu::EXCEPTION_FLAGS;
    uint32_t mxcsrBefore = fpu::ReadMxcsr();
    ASSERT_NE(statusBefore & fpu::PRECISION_FLAG, 0);
    double volts = ::EAD(4);
    volatile double infinity = DoubleOfBits(0x7FF0000000000000);
    ::SAD(0, infinity);
    EXPECT_EQ(fpu::ReadStatusWord() & fpu::EXCEPTION_FLAGS, statusBefore);
    EXPECT_EQ(fpu::ReadMxcsr(), mxcsrBefore);
    EXPECT_EQ(volts, static_cast<double>(0.1L / 255));
}

// An exception the caller left pending (its flag set, then unmasked) is the
// caller's: it must not fire inside the library, which starts with
// instructions that do not wait, and it is pending again for the caller.
TEST_F(BoundaryTest, APendingExceptionTheCallerBroughtInFiresInTheCallerNotInTheLibrary) {
    testing::InChildProcess([] {
        static volatile sig_atomic_t returned = 0;
        static volatile sig_atomic_t trappedAfterReturn = -1;
        static sigjmp_buf back;
        struct sigaction trap {};
        trap.sa_handler = [](int) {
            trappedAfterReturn = returned;
            siglongjmp(back, 1);
        };
        sigaction(SIGFPE, &trap, nullptr);
        DeviceReplies("1\r");
        if (sigsetjmp(back, 1) == 0) {
            // 0/0 with every exception masked sets the invalid flag ...
            volatile long double zero = 0.0L;
            volatile long double nan = zero / zero;
            (void)nan;
            // ... and unmasking it leaves the exception pending
            fpu::WriteControlWord(0x037E);
            double volts = ::EAD(4);
            returned = 1;
            asm volatile("fwait" : : : "memory");
            (void)volts;
        }
        fesetenv(FE_DFL_ENV);
        EXPECT_EQ(trappedAfterReturn, 1) << "-1: never fired; 0: fired inside the call";
    });
}
#endif

}  // namespace
}  // namespace acqdrv
