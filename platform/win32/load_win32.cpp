// Load and unload of the Windows DLL: the start-up runs at process attach,
// the exit chain at process detach (a second run after a host's own WEP finds
// the chain empty, so the port closes exactly once).
#include <windows.h>

#include <mutex>

#include "host/library_lock.h"
#include "link/runtime.h"
#include "link/port.h"

namespace {

// Longer than the longest call: the first reading after the taking of a
// port whose device stays silent (about 2.5 s, the quiet wait included).
constexpr ULONGLONG UNLOAD_WAIT_MS = 5000;

// At FreeLibrary: holds back every call that has not yet begun, for good (its
// code is going away), and waits for the call that runs on another thread
// to end, UNLOAD_WAIT_MS at most. Returns true once the lock is ours.
bool LockForFreeLibrary() {
    acqdrv::LibraryLock.CloseGate();
    const ULONGLONG deadline = GetTickCount64() + UNLOAD_WAIT_MS;
    for (;;) {
        if (acqdrv::LibraryLock.try_lock()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(1);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        acqdrv::RuntimeStartup();
        acqdrv::LibraryStartup();
    } else if (reason == DLL_PROCESS_DETACH) {
        // At FreeLibrary a call still running on another thread ends first,
        // and a call begun meanwhile (the host's error) waits at the gate for
        // good rather than run in code that is going away. When the process
        // ends, the system has already stopped every other thread, maybe
        // inside a call: that lock is never given back, and no thread is left
        // to disturb the chain.
        bool processEnds = reserved != nullptr;
        bool locked = processEnds ? acqdrv::LibraryLock.try_lock() : LockForFreeLibrary();
        // a call that outlasts the wait keeps its port, which the system closes at exit
        if (locked || processEnds) acqdrv::RunExitChain();
        if (locked) acqdrv::LibraryLock.unlock();
        // a call that has just given the lock back still runs its last
        // instructions here: let it return to the host before the code goes
        if (!processEnds) Sleep(1);
    }
    // the library loads whether or not its port opened
    return TRUE;
}
