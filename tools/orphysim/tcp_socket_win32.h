// What Winsock has told of each of the TCP line's sockets, for the Windows
// wait (system_win32.cpp). Winsock signals a socket's event once for each
// network event, and again only after the call that takes it (recv for
// FD_READ, accept for FD_ACCEPT, a send that found the queue full for
// FD_WRITE): what it told is kept until that call, so that the wait sees a
// socket's state as poll would.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "tcp_socket.h"

namespace orphysim {

// The event Winsock signals for socket, or nullptr for a socket not ours.
HANDLE SocketEvent(SocketHandle socket);
// Takes what Winsock told of socket since the last look and returns the
// Watch bits among wanted that hold now (WATCH_HUP and WATCH_ERR always).
// Never waits.
short SocketReadiness(SocketHandle socket, short wanted);

}  // namespace orphysim
