// A host program that defines entry points of its own under the library's
// names (EA and SB, exported from the executable), as a measurement program
// with its own channel functions may. It loads a deliverable and prints what
// it gets, one "key value" line each, for the end-to-end tests.
//   own_entry_host LIBRARY directory  -> calls EA(6), SB(2, 1) and TITRE through the directory
//   own_entry_host LIBRARY read       -> calls EAD(6) bound by name
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// What the host's own functions return: no reading or output gives these.
constexpr int16_t HOST_EA_RESULT = -4242;
constexpr int16_t HOST_SB_RESULT = -4243;

struct DirectoryEntry {
    const char* signature;
    void* entry;
};

}  // namespace

// visible to the libraries that the host loads, as a host built without hidden visibility has them
extern "C" __attribute__((visibility("default"))) int16_t EA(int16_t) { return HOST_EA_RESULT; }
extern "C" __attribute__((visibility("default"))) int16_t SB(int16_t, int16_t) { return HOST_SB_RESULT; }

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: own_entry_host LIBRARY directory|read\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    if (std::strcmp(argv[2], "read") == 0) {
        auto ead = reinterpret_cast<double (*)(int16_t)>(dlsym(library, "EAD"));
        std::printf("EAD %.17g\n", ead(6));
        return 0;
    }
    auto directory = reinterpret_cast<DirectoryEntry* (*)(int16_t)>(dlsym(library, "DLLFUNCTIONDIRECTORY"));
    DirectoryEntry* table = directory(0);
    std::printf("EA-is-host %d\n", table[0].entry == reinterpret_cast<void*>(&EA) ? 1 : 0);
    std::printf("EA-is-library %d\n", table[0].entry == dlsym(library, "EA") ? 1 : 0);
    std::printf("EA %d\n", reinterpret_cast<int16_t (*)(int16_t)>(table[0].entry)(6));
    std::printf("SB %d\n", reinterpret_cast<int16_t (*)(int16_t, int16_t)>(table[10].entry)(2, 1));
    std::printf("TITRE %s\n", reinterpret_cast<const char* (*)()>(table[13].entry)());
    return 0;
}
