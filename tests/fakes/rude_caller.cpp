// The rude caller: its arithmetic modes, the checks around each call, the
// trap it survives, and the child process it runs in.
#include "fakes/rude_caller.h"

#include <gtest/gtest.h>

#include <fenv.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace acqdrv::testing {

namespace {

// Exception flags of the x87 status word with its error summary, and of MXCSR.
constexpr uint16_t X87_FLAGS = 0x00BF;
// ClearFlags strips these bits and so keeps the masks and rounding mode, which share the register.
constexpr uint32_t SSE_FLAGS = 0x003F;

// The no-wait form of the instruction does not check for pending x87 exceptions, so looking at the
// unit cannot itself trap. StatusWord relies on the same.
uint16_t ControlWord() {
    uint16_t word;
    asm volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}

uint16_t StatusWord() {
    uint16_t word;
    asm volatile("fnstsw %0" : "=m"(word) : : "memory");
    return word;
}

uint32_t Mxcsr() {
    uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value) : : "memory");
    return value;
}

// A mode is given in one of two ways: a non-zero enable unmasks those exceptions on top of the
// default environment and ignores the raw words; otherwise control and mxcsr are loaded as they
// stand.
void SetModes(const CallerModes& modes) {
    fesetenv(FE_DFL_ENV);
    if (modes.enable != 0) {
        feenableexcept(modes.enable);
        return;
    }
    // Pending x87 flags are cleared before the control word is loaded, since unmasking one that is
    // already set would make a later instruction trap.
    uint16_t control = modes.control;
    uint32_t mxcsr = modes.mxcsr;
    asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(control), "m"(mxcsr) : "memory");
}

// Clears both units' flags, leaving the modes; raises nothing.
void ClearFlags() {
    uint32_t mxcsr = Mxcsr() & ~SSE_FLAGS;
    asm volatile("fnclex\n\tldmxcsr %0" : : "m"(mxcsr) : "memory");
}

// What the host saw around one call.
struct Observed {
    uint64_t bits = 0;
    uint16_t controlBefore = 0, controlAfter = 0;
    uint32_t mxcsrBefore = 0, mxcsrAfter = 0;
    uint16_t statusAfter = 0;
    long double ownX87 = 0;  // the host's own arithmetic after the call
    double ownSse = 0;
};

// Shared by Observe and the signal handler, so only one observation can run at a time.
sigjmp_buf trapReturn;
volatile sig_atomic_t trapCode = 0;

void OnTrap(int, siginfo_t* info, void*) {
    trapCode = info->si_code;
    // Returning normally could run the faulting instruction again and trap without end, so the
    // handler jumps back into Observe, which is still on the stack.
    siglongjmp(trapReturn, 1);
}

// Makes one call under modes; false when it trapped (trapCode says how).
// Between setting the modes and reading them back the host does nothing
// that could raise a flag of its own.
bool Observe(const HostCall& call, const CallerModes& modes, Observed& seen) {
    // Must come before the modes are set, so that any trap has a place to land. A trap arrives
    // here a second time with 1; the saved signal mask is restored with it, which unblocks SIGFPE
    // for the next trap.
    if (sigsetjmp(trapReturn, 1) != 0) {
        fesetenv(FE_DFL_ENV);
        return false;
    }
    SetModes(modes);
    ClearFlags();
    seen.controlBefore = ControlWord();
    seen.mxcsrBefore = Mxcsr();
    seen.bits = call.call();
    // Read straight after the call, before the host's own arithmetic could disturb the flags.
    seen.statusAfter = StatusWord();
    seen.controlAfter = ControlWord();
    seen.mxcsrAfter = Mxcsr();
    // a flag left pending and unmasked fires here, at the host's own instructions
    asm volatile("fwait" : : : "memory");
    // Volatile makes the arithmetic happen at run time. The values are exact, 1.5 * 2 + 1 = 4 here
    // and 0.75 * 4 - 1 = 2 below, so they raise no flag even with inexact unmasked.
    volatile long double x = 1.5L;
    x = x * 2.0L + 1.0L;
    seen.ownX87 = x;
    volatile double y = 0.75;
    y = y * 4.0 - 1.0;
    seen.ownSse = y;
    // The test framework must not run under the rude modes, so the defaults return before the
    // results are looked at.
    fesetenv(FE_DFL_ENV);
    return true;
}

const char* TrapName(int code) {
    switch (code) {
        case FPE_FLTINV: return "invalid operation";
        case FPE_FLTDIV: return "zero divide";
        case FPE_FLTOVF: return "overflow";
        case FPE_FLTUND: return "underflow";
        case FPE_FLTRES: return "inexact result";
        default: return "floating-point trap";
    }
}

}  // namespace

// Built once and kept for the life of the process, so callers may hold the reference.
const std::vector<CallerModes>& RudeModes() {
    static const std::vector<CallerModes> modes = {
        {"invalid unmasked (feenableexcept)", FE_INVALID, 0, 0},
        {"zero divide unmasked (feenableexcept)", FE_DIVBYZERO, 0, 0},
        {"overflow unmasked (feenableexcept)", FE_OVERFLOW, 0, 0},
        {"underflow unmasked (feenableexcept)", FE_UNDERFLOW, 0, 0},
        {"inexact unmasked (feenableexcept)", FE_INEXACT, 0, 0},
        {"all five unmasked (feenableexcept)", FE_ALL_EXCEPT, 0, 0},
        {"x87 0x1332, Borland-style: invalid, zero divide, overflow unmasked", 0, 0x1332, 0x1F80},
        {"x87 0x0360 and SSE alike: all but inexact unmasked, denormal included", 0, 0x0360, 0x1000},
        {"x87 0x031F and SSE alike: inexact unmasked", 0, 0x031F, 0x0F80},
        {"everything unmasked on both units, x87 at 24-bit precision", 0, 0x0040, 0x0000},
        {"x87 0x027F (53-bit precision), SSE flush-to-zero and denormals-are-zero", 0, 0x027F, 0x9FC0},
        {"both units rounding toward zero", 0, 0x0F7F, 0x7F80},
        {"both units rounding upwards, x87 at 53 bits", 0, 0x0A7F, 0x5F80},
    };
    return modes;
}

// Comparing bits tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == on doubles
// does.
uint64_t BitsOfDouble(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

double DoubleOfBits(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Runs every call once under the defaults to get reference bits, then again under each mode,
// expecting the same bits, restored control registers and no x87 flags left over. Calls are
// repeated, so each must give the same result every time.
void CallUnderModes(const std::vector<HostCall>& calls, const std::vector<CallerModes>& modes) {
    struct sigaction trap {};
    trap.sa_sigaction = OnTrap;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    struct sigaction previous {};
    sigaction(SIGFPE, &trap, &previous);

    const CallerModes defaults = {"defaults", 0, 0x037F, 0x1F80};
    std::vector<uint64_t> reference;
    for (const HostCall& call : calls) {
        Observed seen;
        trapCode = 0;
        // An expectation, not an assertion: after a trap a value is still pushed, which keeps
        // reference in step with calls by index.
        EXPECT_TRUE(Observe(call, defaults, seen)) << call.why << ": trapped under the default modes";
        reference.push_back(seen.bits);
    }

    for (const CallerModes& mode : modes) {
        SCOPED_TRACE(mode.why);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const HostCall& call = calls[i];
            SCOPED_TRACE(call.why);
            Observed seen;
            trapCode = 0;
            if (!Observe(call, mode, seen)) {
                ADD_FAILURE() << TrapName(trapCode) << " trapped in the host (si_code " << trapCode << ")";
                // After a trap seen is only partly filled, so there is nothing to compare.
                continue;
            }
            EXPECT_EQ(seen.controlAfter, seen.controlBefore) << "the caller's control word comes back";
            EXPECT_EQ(seen.mxcsrAfter, seen.mxcsrBefore) << "the caller's MXCSR comes back, with no flag set";
            EXPECT_EQ(seen.statusAfter & X87_FLAGS, 0) << "no x87 flag of the library's is left";
            EXPECT_EQ(seen.ownX87, 4.0L);
            EXPECT_EQ(seen.ownSse, 2.0);
            EXPECT_EQ(seen.bits, reference[i]) << std::hex << "bits 0x" << seen.bits << ", under the defaults 0x"
                                               << reference[i];
        }
    }
    // Puts back the handler found on entry, so later code does not jump into an Observe that has
    // returned.
    sigaction(SIGFPE, &previous, nullptr);
}

void InChildProcess(const std::function<void()>& body, unsigned timeoutSeconds) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent waits without a limit, so this alarm is what ends a hung body: left at its
        // default action, SIGALRM kills the child.
        alarm(timeoutSeconds);
        body();
        std::fflush(stdout);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent. Those would also have flushed stdout, hence the flush before.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Tested first, because an exit status means something only when the child exited by itself.
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the host process died of " << strsignal(WTERMSIG(status))
                      << (WTERMSIG(status) == SIGALRM ? " (a call hung)" : "");
        return;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expectations failed in the host process";
}

}  // namespace acqdrv::testing
