// What acq asks of the system it runs on, in one place: loading a library
// and finding its exports, files and folders, the environment, Ctrl-C and the
// console. One implementation a system (os_posix.cpp, os_win32.cpp), chosen
// when acq is linked; everything above is the same acq everywhere.
#pragma once

#include <ctime>
#include <string>

namespace acq::os {

// A loaded library, or nullptr with error set to the system's reason.
void* OpenLibrary(const std::string& path, std::string& error);
// The address of an exported name, nullptr when there is none.
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);
// The full path of the file the system loaded, fallback when it cannot say.
std::string LibraryPath(void* library, const std::string& fallback);
// The exported name at an address of a loaded library, empty when the
// system cannot say.
std::string SymbolAt(void* library, const void* address);

// The file name of a module: ACQDRV1 -> "libacqdrv1.so" or "ACQDRV1.DLL".
std::string ModuleFileName(const std::string& module);
// Where the system looks for a library by file name alone, for messages:
// "the system's library path", "PATH".
const char* LibrarySearchName();
// The folder that holds the running acq.
std::string ProgramDirectory();
// A path joined the way this system writes it.
std::string JoinPath(const std::string& folder, const std::string& name);
// The last part of a path, after its last separator.
std::string BaseName(const std::string& path);
// The absolute path with every link resolved, path itself when it cannot be.
std::string RealPath(const std::string& path);
bool IsFile(const std::string& path);

// Sets a variable of acq's environment, seen by the library it loads next.
void SetVariable(const std::string& name, const std::string& value);

// The machine's own name ("bench-3"), "" when the system does not say.
std::string HostName();
// This run of acq's process number.
long ProcessId();

// A device name as examples in messages give it: "/dev/ttyUSB0", "COM3".
const char* ExampleDevice();

// Console output as acq writes it: UTF-8 text, line ends as written.
void PrepareConsole();

// The local time of t into local; returns its offset from UTC in seconds.
long LocalTime(std::time_t t, std::tm& local);

// The time that broken-down UTC fields name (their day of the week and of
// the year are not read).
std::time_t UtcTime(std::tm& fields);

// The name of a stop signal's number, as messages give it ("Interrupt").
std::string SignalName(int number);

}  // namespace acq::os

namespace acq {

// Ctrl-C (and SIGTERM, or the console's Ctrl-Break and close) ask acq to stop
// between readings; a second Ctrl-C ends it at once. Caught from the start of
// every run, so that each subcommand ends with its message and the exit code
// 128 + the signal (130 for Ctrl-C).
void CatchStopSignals();
bool StopRequested();
// The signal that asked for the stop, 0 when none did.
int StopSignal();
// Sleeps until a stop is asked (at once when one was); for a command that
// serves until Ctrl-C. Needs CatchStopSignals first.
void WaitForStop();

}  // namespace acq
