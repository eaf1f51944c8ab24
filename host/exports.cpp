// The exported entry points: each holds the library lock for its whole run
// and does its work through the unlocked channel functions.
#include "acqdrv.h"

#include <mutex>

#include "channels/channels.h"
#include "host/directory.h"
#include "host/library_lock.h"
#include "host/runtime.h"
#include "host/settings.h"

namespace acqdrv {

std::mutex LibraryLock;

}  // namespace acqdrv

namespace {

using Guard = std::lock_guard<std::mutex>;

static_assert(sizeof(AcqdrvDirectoryEntry) == sizeof(acqdrv::DirectoryEntry));

}  // namespace

extern "C" {

AcqdrvDirectoryEntry* ACQDRV_CALL DLLFUNCTIONDIRECTORY(int16_t /*unused*/) {
    Guard g(acqdrv::LibraryLock);
    return reinterpret_cast<AcqdrvDirectoryEntry*>(acqdrv::FillDirectory());
}

int16_t ACQDRV_CALL EA(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::EA(channel); }
const char* ACQDRV_CALL NEA(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::NEA(channel); }
double ACQDRV_CALL EAD(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::EAD(channel); }
const char* ACQDRV_CALL NEAD(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::NEAD(channel); }
int16_t ACQDRV_CALL SA(int16_t channel, int16_t value) { Guard g(acqdrv::LibraryLock); return acqdrv::SA(channel, value); }
const char* ACQDRV_CALL NSA(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::NSA(channel); }
double ACQDRV_CALL SAD(int16_t channel, double volts) { Guard g(acqdrv::LibraryLock); return acqdrv::SAD(channel, volts); }
const char* ACQDRV_CALL NSAD(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::NSAD(channel); }
int16_t ACQDRV_CALL EB(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::EB(channel); }
const char* ACQDRV_CALL NEB(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::NEB(channel); }
int16_t ACQDRV_CALL SB(int16_t channel, int16_t state) { Guard g(acqdrv::LibraryLock); return acqdrv::SB(channel, state); }
const char* ACQDRV_CALL NSB(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::NSB(channel); }
const char* ACQDRV_CALL DETAIL(void) { return acqdrv::DescriptionText; }
const char* ACQDRV_CALL TITRE(void) { return acqdrv::TitleText; }
double* ACQDRV_CALL PEAD(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::PEAD(channel); }
double* ACQDRV_CALL PSAD(int16_t channel, const double* volts) { Guard g(acqdrv::LibraryLock); return acqdrv::PSAD(channel, volts); }
int16_t ACQDRV_CALL RSA(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::RSA(channel); }
double ACQDRV_CALL RSAD(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::RSAD(channel); }
int16_t ACQDRV_CALL RSB(int16_t channel) { Guard g(acqdrv::LibraryLock); return acqdrv::RSB(channel); }

int16_t ACQDRV_CALL WEP(int16_t /*reason*/) {
    Guard g(acqdrv::LibraryLock);
    acqdrv::RunExitChain();
    return 1;
}

}  // extern "C"
