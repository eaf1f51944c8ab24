// Load and unload: the start-up runs when the library is loaded, the exit
// chain when it is unloaded (a second run after a host's own WEP finds the
// chain empty, so the port closes exactly once). The system's hooks that
// call these live in the backends (platform/load_events.h).
//
// An unload never waits without bound:
// - an exit from inside a call (a signal handler that interrupted a call of
//   the same thread) finds the lock held by that call, which never resumes:
//   the chain is left alone, and the system closes the port as the process
//   ends;
// - otherwise the gate is closed, so that a thread calling in a loop cannot
//   take the lock straight back, and the call that runs on another thread is
//   waited for: at the process's exit for EXIT_WAIT, at an unload of the
//   library until it ends (every call is bounded; UNLOAD_WAIT is a safety net
//   for a thread that never comes back), so that the library's code is not
//   taken from under it. The chain runs only with the lock held; a call that
//   outlasts the wait keeps its port, which the system closes at exit. After
//   an unload of the library the gate stays closed: a call begun during the
//   unload (the host's error) waits there for good instead of running in
//   code that is going away;
// - when the process ends with its other threads stopped, a call they were
//   in never gives the lock back, and no thread is left to disturb the
//   chain: it runs at once.
#include <chrono>
#include <thread>

#include "host/library_lock.h"
#include "link/port.h"
#include "link/runtime.h"
#include "platform/load_events.h"

namespace acqdrv::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longer than a reading that the device answers (its 0.1 s pause and the
// reply), so that the port is closed after it; short enough that a process
// exit still ends well within a second when a silent device holds a call.
constexpr milliseconds EXIT_WAIT{500};
// Longer than the longest call: the first reading after the taking of a
// port whose device stays silent (about 2.5 s, the quiet wait included).
constexpr milliseconds UNLOAD_WAIT{5000};
// Between two looks at the lock while the running call ends.
constexpr milliseconds UNLOAD_POLL{1};
// What a call that gave the lock back is given to leave the library's code.
constexpr milliseconds LEAVE_CALL{1};

// Takes the library lock within wait; false when a call holds it longer.
bool LockWithin(milliseconds wait) {
    const auto deadline = steady_clock::now() + wait;
    for (;;) {
        if (LibraryLock.try_lock()) return true;
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(UNLOAD_POLL);
    }
}

}  // namespace

void LibraryLoaded() {
    RuntimeStartup();
    LibraryStartup();
}

void LibraryForked() { LibraryLock.ResetAfterFork(); }

void LibraryUnloading(Unload how) {
    if (how == Unload::ProcessEnd) {
        const bool locked = LibraryLock.try_lock();
        RunExitChain();
        if (locked) LibraryLock.unlock();
        return;
    }
    // the interrupted call owns the library's state, and maybe the port's lock
    if (LibraryLock.HeldHere()) return;
    LibraryLock.CloseGate();
    if (LockWithin(how == Unload::ProcessExit ? EXIT_WAIT : UNLOAD_WAIT)) {
        RunExitChain();
        LibraryLock.unlock();
    }
    // at exit the threads end with the process
    if (how == Unload::ProcessExit) {
        LibraryLock.OpenGate();
        return;
    }
    // a call that has just given the lock back still runs its last
    // instructions here: let it return to the host before the code goes
    std::this_thread::sleep_for(LEAVE_CALL);
}

}  // namespace acqdrv::platform
