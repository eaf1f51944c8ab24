// The simulator's system on Windows. The wait is WaitForMultipleObjects on
// the sockets' events (WSAEventSelect, see tcp_socket_win32.h), an event
// that the control reader sets and one that a stop request sets, with the
// deadline as its time-out; never select or WSAPoll, whose time-outs under
// Wine 8 now and then kill the wineserver. Standard input (a pipe from
// acq.exe, a console, a file) is read by a thread of its own, as a
// blocking read is all that every kind of handle gives.
#include "system.h"

#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

#include "tcp_socket_win32.h"

namespace orphysim {

namespace {

volatile LONG g_stopSignal = 0;
HANDLE g_stopEvent = nullptr;     // set by a stop request
HANDLE g_controlEvent = nullptr;  // set while the reader has something for the loop
HANDLE g_servedEvent = nullptr;   // set once the loop has ended, for a console that closes

// What the reader thread has read and not yet handed over, under g_controlLock.
CRITICAL_SECTION g_controlLock;
std::string g_controlBytes;
bool g_controlEnded = false;

// The longest a closing console waits for the simulator to let its port go
// (Windows ends the process after 5 s whatever the handler does).
constexpr DWORD CLOSE_WAIT_MS = 2000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const LONG number = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    InterlockedCompareExchange(&g_stopSignal, number, 0);
    SetEvent(g_stopEvent);
    // past a close, logoff or shutdown the process ends when this returns
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        WaitForSingleObject(g_servedEvent, CLOSE_WAIT_MS);
    }
    return TRUE;
}

DWORD WINAPI ReadStandardInput(void* input) {
    char buffer[4096];
    for (;;) {
        DWORD count = 0;
        const BOOL read = ReadFile(static_cast<HANDLE>(input), buffer, sizeof buffer, &count, nullptr);
        EnterCriticalSection(&g_controlLock);
        // a console gives 0 bytes for Ctrl-Z, a pipe ERROR_BROKEN_PIPE once its writer is gone
        if (!read || count == 0) {
            g_controlEnded = true;
        } else {
            g_controlBytes.append(buffer, count);
        }
        SetEvent(g_controlEvent);
        LeaveCriticalSection(&g_controlLock);
        if (!read || count == 0) return 0;
    }
}

}  // namespace

void CatchStopRequests() {
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_controlEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_servedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&g_controlLock);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // the announce and answer lines end in "\n" alone, as on every system
    _setmode(_fileno(stdout), _O_BINARY);
    std::atexit([] { SetEvent(g_servedEvent); });
}

int StopRequest() { return static_cast<int>(g_stopSignal); }

void StartServing() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE reader = nullptr;
    if (input != nullptr && input != INVALID_HANDLE_VALUE) {
        reader = CreateThread(nullptr, 0, ReadStandardInput, input, 0, nullptr);
    }
    if (reader == nullptr) {
        // no standard input: its end, at once
        EnterCriticalSection(&g_controlLock);
        g_controlEnded = true;
        SetEvent(g_controlEvent);
        LeaveCriticalSection(&g_controlLock);
        return;
    }
    CloseHandle(reader);
}

bool ControlInputOurs() { return true; }

ControlRead ReadControlInput(std::string& into) {
    EnterCriticalSection(&g_controlLock);
    ControlRead result = ControlRead::Nothing;
    if (!g_controlBytes.empty()) {
        into += g_controlBytes;
        g_controlBytes.clear();
        result = ControlRead::Data;
    } else if (g_controlEnded) {
        result = ControlRead::Ended;
    }
    // set again only by the reader's next bytes; an end stays told
    if (!g_controlEnded) ResetEvent(g_controlEvent);
    LeaveCriticalSection(&g_controlLock);
    return result;
}

bool Wait(Watch* watches, std::size_t count, bool control, std::optional<Clock::time_point> deadline,
          bool& controlReady, std::string& error) {
    HANDLE handles[2 + LINE_POLL_SLOTS];
    DWORD used = 0;
    handles[used++] = g_stopEvent;
    if (control) handles[used++] = g_controlEvent;
    for (std::size_t i = 0; i < count; ++i) {
        if (const HANDLE event = SocketEvent(watches[i].fd)) handles[used++] = event;
    }
    for (;;) {
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            watches[i].revents = SocketReadiness(watches[i].fd, watches[i].events);
            any = any || watches[i].revents != 0;
        }
        controlReady = control && WaitForSingleObject(g_controlEvent, 0) == WAIT_OBJECT_0;
        if (any || controlReady || StopRequest() != 0) return true;
        DWORD ms = INFINITE;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return true;
            // whole milliseconds, rounded up: the wait never ends before the deadline
            const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ms = static_cast<DWORD>(std::min<long long>(whole, INFINITE - 1));
        }
        const DWORD woken = WaitForMultipleObjects(used, handles, FALSE, ms);
        if (woken == WAIT_TIMEOUT) return true;
        if (woken == WAIT_FAILED) {
            error = "wait: WaitForMultipleObjects failed (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        // an event of another kind than those wanted (room to write while only data is) wakes it too: look again
    }
}

}  // namespace orphysim
