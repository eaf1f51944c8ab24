// The exported entry points: each holds the library lock for its whole run
// and does its work through the unlocked channel functions.
#include "acqdrv.h"

#include <mutex>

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

// Held for the whole run of an entry point: no two calls overlap, and the
// library's arithmetic runs in its own precision whatever the caller's.
struct EntryScope {
    std::lock_guard<acqdrv::CallLock> lock{acqdrv::LibraryLock};
    acqdrv::fpu::ExtendedArithmeticScope precision;
};

static_assert(sizeof(AcqdrvDirectoryEntry) == sizeof(acqdrv::DirectoryEntry));

}  // namespace

extern "C" {

AcqdrvDirectoryEntry* ACQDRV_CALL DLLFUNCTIONDIRECTORY(int16_t /*unused*/) {
    EntryScope scope;
    return reinterpret_cast<AcqdrvDirectoryEntry*>(acqdrv::FillDirectory());
}

int16_t ACQDRV_CALL EA(int16_t channel) { EntryScope scope; return acqdrv::EA(channel); }
const char* ACQDRV_CALL NEA(int16_t channel) { EntryScope scope; return acqdrv::NEA(channel); }
double ACQDRV_CALL EAD(int16_t channel) { EntryScope scope; return acqdrv::EAD(channel); }
const char* ACQDRV_CALL NEAD(int16_t channel) { EntryScope scope; return acqdrv::NEAD(channel); }
int16_t ACQDRV_CALL SA(int16_t channel, int16_t value) { EntryScope scope; return acqdrv::SA(channel, value); }
const char* ACQDRV_CALL NSA(int16_t channel) { EntryScope scope; return acqdrv::NSA(channel); }
double ACQDRV_CALL SAD(int16_t channel, double volts) { EntryScope scope; return acqdrv::SAD(channel, volts); }
const char* ACQDRV_CALL NSAD(int16_t channel) { EntryScope scope; return acqdrv::NSAD(channel); }
int16_t ACQDRV_CALL EB(int16_t channel) { EntryScope scope; return acqdrv::EB(channel); }
const char* ACQDRV_CALL NEB(int16_t channel) { EntryScope scope; return acqdrv::NEB(channel); }
int16_t ACQDRV_CALL SB(int16_t channel, int16_t state) { EntryScope scope; return acqdrv::SB(channel, state); }
const char* ACQDRV_CALL NSB(int16_t channel) { EntryScope scope; return acqdrv::NSB(channel); }
const char* ACQDRV_CALL DETAIL(void) { return acqdrv::DescriptionText; }
const char* ACQDRV_CALL TITRE(void) { return acqdrv::TitleText; }
double* ACQDRV_CALL PEAD(int16_t channel) { EntryScope scope; return acqdrv::PEAD(channel); }
double* ACQDRV_CALL PSAD(int16_t channel, const double* volts) { EntryScope scope; return acqdrv::PSAD(channel, volts); }
int16_t ACQDRV_CALL RSA(int16_t channel) { EntryScope scope; return acqdrv::RSA(channel); }
double ACQDRV_CALL RSAD(int16_t channel) { EntryScope scope; return acqdrv::RSAD(channel); }
int16_t ACQDRV_CALL RSB(int16_t channel) { EntryScope scope; return acqdrv::RSB(channel); }

int16_t ACQDRV_CALL WEP(int16_t /*reason*/) {
    EntryScope scope;
    acqdrv::RunExitChain();
    return 1;
}

}  // extern "C"
