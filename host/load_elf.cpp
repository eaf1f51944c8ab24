// Load and unload of the Linux shared object: the start-up runs when the
// object is loaded, the exit chain when it is unloaded (a second run after a
// host's own WEP finds the chain empty, so the port closes exactly once).
//
// The unload hook runs at dlclose and at process exit alike, and cannot tell
// them apart. It never waits without bound:
// - exit() from inside a call (a signal handler that interrupted a call of the
//   same thread) finds the lock held by that call, which never resumes: the
//   chain is left alone, and the system closes the port as the process ends;
// - otherwise the gate is closed, so that a thread calling in a loop cannot
//   take the lock straight back, and the call that runs is given
//   UNLOAD_WAIT_NS to end. The chain runs only with the lock held; a call that
//   outlasts the wait keeps its port, which the system closes at exit.
// A forked child starts with the lock free: a call that another thread of the
// parent was running never ends in the child.
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "host/library_lock.h"
#include "link/runtime.h"
#include "link/port.h"

namespace {

// Longer than a reading that the device answers (its 0.1 s pause and the
// reply), so that the port is closed after it; short enough that a process
// exit still ends well within a second when a silent device holds a call.
constexpr int64_t UNLOAD_WAIT_NS = 500'000'000;
// Between two looks at the lock while the running call ends.
constexpr long UNLOAD_POLL_NS = 1'000'000;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Takes the library lock within UNLOAD_WAIT_NS; false when a call holds it longer.
bool LockForUnload() {
    const int64_t deadline = MonotonicNs() + UNLOAD_WAIT_NS;
    for (;;) {
        if (acqdrv::LibraryLock.try_lock()) return true;
        if (MonotonicNs() >= deadline) return false;
        timespec pause{0, UNLOAD_POLL_NS};
        nanosleep(&pause, nullptr);
    }
}

void ResetLockInChild() { acqdrv::LibraryLock.ResetAfterFork(); }

__attribute__((constructor)) void LoadLibrary() {
    pthread_atfork(nullptr, nullptr, ResetLockInChild);
    acqdrv::RuntimeStartup();
    acqdrv::LibraryStartup();
}

__attribute__((destructor)) void UnloadLibrary() {
    // the interrupted call owns the library's state, and maybe the port's lock
    if (acqdrv::LibraryLock.HeldHere()) return;
    acqdrv::LibraryLock.CloseGate();
    if (LockForUnload()) {
        acqdrv::RunExitChain();
        acqdrv::LibraryLock.unlock();
    }
    acqdrv::LibraryLock.OpenGate();
}

}  // namespace
