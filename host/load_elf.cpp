// Load and unload of the Linux shared object: the start-up runs when the
// object is loaded, the exit chain when it is unloaded (a second run after a
// host's own WEP finds the chain empty, so the port closes exactly once).
#include <mutex>

#include "host/library_lock.h"
#include "link/runtime.h"
#include "link/port.h"

namespace {

__attribute__((constructor)) void LoadLibrary() {
    acqdrv::RuntimeStartup();
    acqdrv::LibraryStartup();
}

__attribute__((destructor)) void UnloadLibrary() {
    std::lock_guard<std::mutex> g(acqdrv::LibraryLock);
    acqdrv::RunExitChain();
}

}  // namespace
