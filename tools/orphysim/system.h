// What the simulator asks of the system it runs on, beyond its line: the
// requests to stop, the control lines on standard input, and the poll
// loop's wait for the line, the control input and a deadline at once. One
// implementation a system, chosen at link time: system_posix.cpp (ppoll,
// POSIX signals, a terminal read only in the foreground), system_win32.cpp
// (WSAEventSelect on the sockets, a reader thread for standard input,
// WaitForMultipleObjects, SetConsoleCtrlHandler).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "input_signal.h"
#include "line.h"

namespace orphysim {

// First thing in main: the system's stop requests (SIGTERM, SIGINT, SIGHUP;
// Ctrl-C, Ctrl-Break and the console's closing) are noted for StopRequest,
// and nothing that a control reader or a terminal does stops the simulator
// (SIGPIPE, SIGTTIN and SIGTTOU; standard output in binary, "\n" alone).
void CatchStopRequests();
// 0 while nothing asked the simulator to stop, else the signal's number
// (SIGINT for Ctrl-C, SIGTERM for Ctrl-Break or a closed console).
int StopRequest();

// Once the line is open, before the loop: stop requests are then taken only
// inside Wait (POSIX), and the control input is read from (a Windows thread
// starts reading standard input).
void StartServing();
// Whether the control input may be read now: a terminal only while it has
// the simulator in the foreground.
bool ControlInputOurs();

enum class ControlRead { Nothing, Data, Ended };
// Appends what the control input holds now to into; never waits. Ended at
// its end of file (or its failure).
ControlRead ReadControlInput(std::string& into);

// Waits until one of the watches has an event (set in its revents), the
// control input has something (when control; controlReady tells), a stop
// is requested, or the deadline passes (none: no time limit). False with
// error when the wait itself failed.
bool Wait(Watch* watches, std::size_t count, bool control, std::optional<Clock::time_point> deadline,
          bool& controlReady, std::string& error);

}  // namespace orphysim
