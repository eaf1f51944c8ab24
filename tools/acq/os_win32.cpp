// What acq asks of Windows: LoadLibrary, GetModuleFileName, the process
// environment, the console's Ctrl-C (SetConsoleCtrlHandler) and its UTF-8
// output.
#include "os.h"
#include "win32_error.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace acq::os {

std::string WindowsReason(unsigned long error) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.' || text[n - 1] == ' ')) --n;
    if (n == 0) return "Windows error " + std::to_string(error);
    return std::string(text, n);
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void* OpenLibrary(const std::string& path, std::string& error) {
    // no dialog box for a DLL that does not load: the reason goes to the message
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryA(path.c_str());
    DWORD why = GetLastError();
    SetErrorMode(previous);
    if (library == nullptr) error = WindowsReason(why);
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string LibraryPath(void* library, const std::string& fallback) {
    char path[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(static_cast<HMODULE>(library), path, sizeof path);
    if (n == 0 || n >= sizeof path) return fallback;
    return std::string(path, n);
}

// The export table of the loaded image, read in memory: the name whose
// address is the one asked.
std::string SymbolAt(void* library, const void* address) {
    auto* base = static_cast<const unsigned char*>(library);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.VirtualAddress == 0) return {};
    auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    for (DWORD k = 0; k < exports->NumberOfNames; ++k) {
        if (base + functions[ordinals[k]] == address) return reinterpret_cast<const char*>(base + names[k]);
    }
    return {};
}

std::string ModuleFileName(const std::string& module) {
    std::string file;
    for (char c : module) file += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return file + ".DLL";
}

const char* LibrarySearchName() { return "the system's DLL search path (PATH)"; }

std::string ProgramDirectory() {
    char path[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return ".";
    std::string self(path, n);
    auto slash = self.find_last_of("\\/");
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
    std::string joined = folder + "\\" + name;
    for (char& c : joined) {
        if (c == '/') c = '\\';
    }
    return joined;
}

std::string BaseName(const std::string& path) {
    auto at = path.find_last_of("\\/:");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string RealPath(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return path;
    char resolved[MAX_PATH * 2];
    DWORD n = GetFinalPathNameByHandleA(file, resolved, sizeof resolved, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (n == 0 || n >= sizeof resolved) return path;
    std::string text(resolved, n);
    // the final path comes in the long form, \\?\C:\...
    if (text.rfind("\\\\?\\", 0) == 0 && text.rfind("\\\\?\\UNC\\", 0) != 0) text = text.substr(4);
    return text;
}

bool IsFile(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// _putenv_s changes both the C run-time's copy and the process's own, which
// the library reads with GetEnvironmentVariable.
void SetVariable(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

std::string HostName() {
    // the DNS host name, as Linux's gethostname gives it, in UTF-8
    wchar_t name[256];
    DWORD size = sizeof name / sizeof name[0];
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "";
    char utf8[256 * 3];
    int n = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), utf8, sizeof utf8, nullptr, nullptr);
    return n > 0 ? std::string(utf8, n) : "";
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

const char* ExampleDevice() { return "COM3"; }

void PrepareConsole() {
    // French labels are UTF-8 once converted; the console shows them right
    SetConsoleOutputCP(CP_UTF8);
    // standard output gives the bytes as written: a CSV is the same file on every system
    _setmode(_fileno(stdout), _O_BINARY);
}

long LocalTime(std::time_t t, std::tm& local) {
    localtime_s(&local, &t);
    // the local time read back as UTC is ahead of t by the offset
    std::tm copy = local;
    return static_cast<long>(_mkgmtime(&copy) - t);
}

std::time_t UtcTime(std::tm& fields) { return _mkgmtime(&fields); }

std::string SignalName(int number) {
    switch (number) {
        case SIGINT: return "Interrupt";
        case SIGTERM: return "Terminated";
        default: return "signal " + std::to_string(number);
    }
}

}  // namespace acq::os

namespace acq {

namespace {

std::atomic<int> stopRequested{0};
// set by the handler for WaitForStop
HANDLE stopEvent = nullptr;

// Runs on a thread of its own that the console starts. The first Ctrl-C asks
// for a clean stop; a later one is left to the system, which ends acq.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    int number = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    if (!stopRequested.compare_exchange_strong(none, number)) return FALSE;
    if (stopEvent != nullptr) SetEvent(stopEvent);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // the system ends acq once this returns: a little time for the last row
        Sleep(2000);
    }
    return TRUE;
}

}  // namespace

void CatchStopSignals() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return stopRequested.load() != 0; }

int StopSignal() { return stopRequested.load(); }

void WaitForStop() {
    while (stopRequested.load() == 0) {
        if (stopEvent == nullptr || WaitForSingleObject(stopEvent, INFINITE) == WAIT_FAILED) return;
    }
}

}  // namespace acq
