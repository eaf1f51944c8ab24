// Ports on 127.0.0.1 for the servers the tests start: a free one, and
// whether one listens, read from the kernel's table (asking by connecting
// would make ser2net open its device, or take a one-client server's slot).
#pragma once

namespace acqdrv::net {

// A port that nothing on 127.0.0.1 uses now; 0 when none could be had.
int FreeLoopbackPort();

// True when a socket listens on 127.0.0.1:port.
bool ListeningOnLoopback(int port);

}  // namespace acqdrv::net
