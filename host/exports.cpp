// The exported entry points: each runs in the library's own arithmetic modes,
// holds the library lock for its whole run and does its work through the
// unlocked channel functions.
#include "acqdrv.h"

#include <cstring>
#include <mutex>
#include <type_traits>

#include "channels/channels.h"
#include "host/directory.h"
#include "host/library_lock.h"
#include "link/runtime.h"
#include "link/settings.h"
#include "link/fpu.h"

namespace acqdrv {

CallLock LibraryLock;

}  // namespace acqdrv

namespace {

// Runs body as one entry point's work: in the library's own arithmetic modes
// (no exception can reach the host, whatever it unmasked) and holding the
// library lock (no two calls overlap). The lock is taken after the modes
// are in place and given back before the caller's modes return, so nothing
// that runs under the caller's modes can leave it held.
template <typename Body>
auto AtBoundary(Body body) {
    acqdrv::fpu::BoundaryScope modes;
    decltype(body()) result{};
    {
        std::lock_guard<acqdrv::CallLock> lock{acqdrv::LibraryLock};
        result = body();
    }
    if constexpr (std::is_same_v<decltype(result), double>) {
        return modes.Leave(result);
    } else {
        modes.Leave();
        return result;
    }
}

// A double argument goes in by its bits and becomes a double again only
// under the library's modes: on 32-bit x86 the compiler copies a double with
// a coprocessor load, which a signalling NaN would make trap. The bits are
// held in integer registers so that the copy cannot become one again.
uint64_t BitsOfDouble(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    asm volatile("" : "+r"(bits));
    return bits;
}

double DoubleOfBits(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

static_assert(sizeof(AcqdrvDirectoryEntry) == sizeof(acqdrv::DirectoryEntry));
// two native pointers a row: 8 bytes in 32-bit processes, 16 in 64-bit ones
static_assert(sizeof(AcqdrvDirectoryEntry) == 2 * sizeof(void*));

}  // namespace

extern "C" {

AcqdrvDirectoryEntry* ACQDRV_CALL DLLFUNCTIONDIRECTORY(int16_t /*unused*/) {
    return AtBoundary([] { return reinterpret_cast<AcqdrvDirectoryEntry*>(acqdrv::FillDirectory()); });
}

int16_t ACQDRV_CALL EA(int16_t channel) { return AtBoundary([&] { return acqdrv::EA(channel); }); }
const char* ACQDRV_CALL NEA(int16_t channel) { return AtBoundary([&] { return acqdrv::NEA(channel); }); }
double ACQDRV_CALL EAD(int16_t channel) { return AtBoundary([&] { return acqdrv::EAD(channel); }); }
const char* ACQDRV_CALL NEAD(int16_t channel) { return AtBoundary([&] { return acqdrv::NEAD(channel); }); }
int16_t ACQDRV_CALL SA(int16_t channel, int16_t value) { return AtBoundary([&] { return acqdrv::SA(channel, value); }); }
const char* ACQDRV_CALL NSA(int16_t channel) { return AtBoundary([&] { return acqdrv::NSA(channel); }); }
double ACQDRV_CALL SAD(int16_t channel, double volts) {
    uint64_t bits = BitsOfDouble(volts);
    return AtBoundary([&] { return acqdrv::SAD(channel, DoubleOfBits(bits)); });
}
const char* ACQDRV_CALL NSAD(int16_t channel) { return AtBoundary([&] { return acqdrv::NSAD(channel); }); }
int16_t ACQDRV_CALL EB(int16_t channel) { return AtBoundary([&] { return acqdrv::EB(channel); }); }
const char* ACQDRV_CALL NEB(int16_t channel) { return AtBoundary([&] { return acqdrv::NEB(channel); }); }
int16_t ACQDRV_CALL SB(int16_t channel, int16_t state) { return AtBoundary([&] { return acqdrv::SB(channel, state); }); }
const char* ACQDRV_CALL NSB(int16_t channel) { return AtBoundary([&] { return acqdrv::NSB(channel); }); }
const char* ACQDRV_CALL DETAIL(void) { return acqdrv::DescriptionText; }
const char* ACQDRV_CALL TITRE(void) { return acqdrv::TitleText; }
double* ACQDRV_CALL PEAD(int16_t channel) { return AtBoundary([&] { return acqdrv::PEAD(channel); }); }
double* ACQDRV_CALL PSAD(int16_t channel, const double* volts) { return AtBoundary([&] { return acqdrv::PSAD(channel, volts); }); }
int16_t ACQDRV_CALL RSA(int16_t channel) { return AtBoundary([&] { return acqdrv::RSA(channel); }); }
double ACQDRV_CALL RSAD(int16_t channel) { return AtBoundary([&] { return acqdrv::RSAD(channel); }); }
int16_t ACQDRV_CALL RSB(int16_t channel) { return AtBoundary([&] { return acqdrv::RSB(channel); }); }

int16_t ACQDRV_CALL WEP(int16_t /*reason*/) {
    return AtBoundary([] {
        acqdrv::RunExitChain();
        return int16_t{1};
    });
}

}  // extern "C"
