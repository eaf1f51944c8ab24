// Load and unload of the Linux shared object: the start-up runs when the
// object is loaded, the exit chain when it is unloaded (a second run after a
// host's own WEP finds the chain empty, so the port closes exactly once).
//
// The unload hook runs at dlclose and at process exit. It tells them apart by
// a handler that the load registers with the C library: the process's exit
// runs it before the unload hook, a dlclose after (the object's own exit
// handlers go last). It never waits without bound:
// - exit() from inside a call (a signal handler that interrupted a call of the
//   same thread) finds the lock held by that call, which never resumes: the
//   chain is left alone, and the system closes the port as the process ends;
// - otherwise the gate is closed, so that a thread calling in a loop cannot
//   take the lock straight back, and the call that runs on another thread is
//   waited for: at the process's exit for EXIT_WAIT_NS, at a dlclose until it
//   ends (every call is bounded; UNLOAD_WAIT_NS is a safety net for a thread
//   that never comes back), so that the object's code is not taken from under
//   it. The chain runs only with the lock held; a call that outlasts the wait
//   keeps its port, which the system closes at exit. After a dlclose the gate
//   stays closed: a call begun during the unload (the host's error) waits
//   there for good instead of running in code that is going away.
// A library linked into the program (not loaded) registers its handler before
// the C library's own, and its exit waits as a dlclose does.
// A forked child starts with the lock free: a call that another thread of the
// parent was running never ends in the child.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "host/library_lock.h"
#include "link/runtime.h"
#include "link/port.h"

namespace {

// Longer than a reading that the device answers (its 0.1 s pause and the
// reply), so that the port is closed after it; short enough that a process
// exit still ends well within a second when a silent device holds a call.
constexpr int64_t EXIT_WAIT_NS = 500'000'000;
// Longer than the longest call: the first reading after the taking of a
// port whose device stays silent (about 2.5 s, the quiet wait included).
constexpr int64_t UNLOAD_WAIT_NS = 5'000'000'000;
// Between two looks at the lock while the running call ends.
constexpr long UNLOAD_POLL_NS = 1'000'000;
// What a call that gave the lock back is given to leave the object's code.
constexpr long LEAVE_CALL_NS = 1'000'000;

// Set by the handler the C library runs at the process's exit.
std::atomic<bool> processExiting{false};

void MarkProcessExit() { processExiting.store(true); }

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Takes the library lock within waitNs; false when a call holds it longer.
bool LockForUnload(int64_t waitNs) {
    const int64_t deadline = MonotonicNs() + waitNs;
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
    std::atexit(MarkProcessExit);
    acqdrv::RuntimeStartup();
    acqdrv::LibraryStartup();
}

__attribute__((destructor)) void UnloadLibrary() {
    // the interrupted call owns the library's state, and maybe the port's lock
    if (acqdrv::LibraryLock.HeldHere()) return;
    acqdrv::LibraryLock.CloseGate();
    const bool exiting = processExiting.load();
    if (LockForUnload(exiting ? EXIT_WAIT_NS : UNLOAD_WAIT_NS)) {
        acqdrv::RunExitChain();
        acqdrv::LibraryLock.unlock();
    }
    // at exit the threads end with the process; at a dlclose the gate stays
    // closed: a call begun during the unload waits there for good rather
    // than run in code that is going away
    if (exiting) {
        acqdrv::LibraryLock.OpenGate();
        return;
    }
    // a call that has just given the lock back still runs its last
    // instructions here: let it return to the host before the code goes
    timespec pause{0, LEAVE_CALL_NS};
    nanosleep(&pause, nullptr);
}

}  // namespace
