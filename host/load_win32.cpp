// Load and unload of the Windows DLL: the start-up runs at process attach,
// the exit chain at process detach (a second run after a host's own WEP finds
// the chain empty, so the port closes exactly once).
#include <windows.h>

#include <mutex>

#include "host/library_lock.h"
#include "link/runtime.h"
#include "link/port.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        acqdrv::RuntimeStartup();
        acqdrv::LibraryStartup();
    } else if (reason == DLL_PROCESS_DETACH) {
        // At FreeLibrary a call still running on another thread ends first.
        // When the process ends, the system has already stopped every other
        // thread, maybe inside a call: that lock is never given back, and no
        // thread is left to disturb the chain.
        bool processEnds = reserved != nullptr;
        bool locked = true;
        if (processEnds) {
            locked = acqdrv::LibraryLock.try_lock();
        } else {
            acqdrv::LibraryLock.lock();
        }
        acqdrv::RunExitChain();
        if (locked) acqdrv::LibraryLock.unlock();
    }
    // the library loads whether or not its port opened
    return TRUE;
}
