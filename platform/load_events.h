// The library's life as the system tells it: loaded, unloaded, forked. Each
// backend turns the system's own hooks into these calls (posix/load_posix.cpp:
// the shared object's constructor, destructor and fork handler; win32/
// load_win32.cpp: DllMain); the host defines them (host/load_hooks.cpp), with
// no system call of its own.
#pragma once

namespace acqdrv::platform {

// What an unload is.
enum class Unload {
    Library,      // dlclose, FreeLibrary: the process goes on, its threads too
    ProcessExit,  // the process exits, and its other threads still run
    ProcessEnd,   // the process ends, and the system has stopped its other threads
};

// The library is loaded; no call has come yet.
void LibraryLoaded();
// The library is unloaded. Returns when its code may go.
void LibraryUnloading(Unload how);
// In a forked child, before it runs on: the calls of the parent's other
// threads never end here.
void LibraryForked();

}  // namespace acqdrv::platform
