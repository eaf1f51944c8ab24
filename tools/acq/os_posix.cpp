// What acq asks of a POSIX system: dlopen, /proc/self/exe, setenv, signals.
#include "os.h"

#include <dlfcn.h>
#include <link.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace acq::os {

// Answers acq's questions to the system through libc calls; the library, path and time helpers
// keep nothing between calls. The stop functions share a flag holding the signal's number and a
// semaphore. CatchStopSignals makes the semaphore and installs the handler, which stores the
// number and posts; StopRequested and StopSignal read the flag, while WaitForStop sleeps on the
// semaphore. CatchStopSignals therefore has to run before WaitForStop.
void* OpenLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW resolves the functions the library needs here, so a missing one is reported now and
    // not at its first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "the system gave no reason";
    }
    return library;
}

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

std::string LibraryPath(void* library, const std::string& fallback) {
    link_map* map = nullptr;
    // The link map's name is empty for the main program, so that case takes the fallback too.
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
        map->l_name[0] == '\0') {
        return fallback;
    }
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved) != nullptr) return resolved;
    return map->l_name;
}

std::string SymbolAt(void*, const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
    return {};
}

std::string ModuleFileName(const std::string& module) {
    std::string file = "lib";
    for (char c : module) file += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return file + ".so";
}

const char* LibrarySearchName() { return "the system's library path"; }

std::string ProgramDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating zero: n alone bounds the text. "/opt/acq/bin/acq" gives
    // "/opt/acq/bin".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string self(path, static_cast<std::size_t>(n));
    auto slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string JoinPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so "run.csv" comes back whole.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void SetVariable(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

std::string HostName() {
    // Zeroed, with the last byte held back, so a name cut short still ends in a zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

long ProcessId() { return static_cast<long>(getpid()); }

const char* ExampleDevice() { return "/dev/ttyUSB0"; }

void PrepareConsole() {}

long LocalTime(std::time_t t, std::tm& local) {
    localtime_r(&t, &local);
    // Seconds east of UTC: 3600 for a zone one hour ahead.
    return local.tm_gmtoff;
}

std::time_t UtcTime(std::tm& fields) { return timegm(&fields); }

std::string SignalName(int number) { return strsignal(number); }

}  // namespace acq::os

namespace acq {

namespace {

volatile std::sig_atomic_t stopRequested = 0;
// posted by the handler (sem_post may be called from one) for WaitForStop
sem_t stopPosted;

void OnStop(int number) {
    // The number is stored before the post, so a woken WaitForStop finds it set.
    stopRequested = number;
    sem_post(&stopPosted);
}

}  // namespace

void CatchStopSignals() {
    static bool semaphoreMade = false;
    // Made before the handler that posts to it is installed, and not made again once that worked.
    if (!semaphoreMade) semaphoreMade = sem_init(&stopPosted, 0, 0) == 0;
    struct sigaction action{};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    // the first Ctrl-C asks for a clean stop; the next one ends acq
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stopRequested != 0; }

int StopSignal() { return stopRequested; }

void WaitForStop() {
    // The semaphore keeps a post made before the wait, so a signal between the test and sem_wait
    // still wakes it. EINTR goes round to test the flag again.
    while (stopRequested == 0) {
        if (sem_wait(&stopPosted) != 0 && errno != EINTR) return;
    }
}

}  // namespace acq
