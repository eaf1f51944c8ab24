// The DLL's hook: process attach loads the library, process detach unloads
// it. At FreeLibrary (no reserved pointer) the process goes on; when the
// process ends the system has already stopped its other threads, maybe
// inside a call.
#include <windows.h>

#include "platform/load_events.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    using acqdrv::platform::Unload;
    if (reason == DLL_PROCESS_ATTACH) {
        acqdrv::platform::LibraryLoaded();
    } else if (reason == DLL_PROCESS_DETACH) {
        acqdrv::platform::LibraryUnloading(reserved != nullptr ? Unload::ProcessEnd : Unload::Library);
    }
    // the library loads whether or not its port opened
    return TRUE;
}
