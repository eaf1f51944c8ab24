// The shared object's hooks: its constructor loads the library, its
// destructor unloads it, at dlclose and at process exit alike. They are told
// apart by a handler that the load registers with the C library: the
// process's exit runs it before the destructor, a dlclose after (the object's
// own exit handlers go last). A library linked into the program (not loaded)
// registers its handler before the C library's own, and its exit is taken
// as an unload. A forked child starts with the library's lock free.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "platform/load_events.h"

namespace {

using acqdrv::platform::Unload;

// Set by the handler the C library runs at the process's exit.
std::atomic<bool> processExiting{false};

void MarkProcessExit() { processExiting.store(true); }

void InForkedChild() { acqdrv::platform::LibraryForked(); }

__attribute__((constructor)) void LoadHook() {
    pthread_atfork(nullptr, nullptr, InForkedChild);
    std::atexit(MarkProcessExit);
    acqdrv::platform::LibraryLoaded();
}

__attribute__((destructor)) void UnloadHook() {
    acqdrv::platform::LibraryUnloading(processExiting.load() ? Unload::ProcessExit : Unload::Library);
}

}  // namespace
