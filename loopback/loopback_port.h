// Ports on 127.0.0.1 for the real servers that the tests and the benchmarks
// start: a free one, whether one listens, read from the kernel's table
// (asking by connecting would make ser2net open its device, or take a
// one-client server's slot), the wait for a starting server to listen, and
// a connection to one.
#pragma once

#include <sys/types.h>

namespace acqdrv::net {

// A port that nothing on 127.0.0.1 uses now; 0 when none could be had.
int FreeLoopbackPort();

// True when a socket listens on 127.0.0.1:port.
bool ListeningOnLoopback(int port);

// A TCP connection to 127.0.0.1:port (close-on-exec), with a receive buffer
// of receiveBuffer bytes when above 0, set before connecting so that the
// window is small from the start; -1 when nothing accepts it.
int ConnectToLoopback(int port, int receiveBuffer = 0);

// Waits until the child process server listens on 127.0.0.1:port, a few
// seconds at most. False when it does not: when it exited first it has been
// reaped and server is -1, so that nobody kills a pid it no longer owns.
bool AwaitListening(int port, pid_t& server);

}  // namespace acqdrv::net
