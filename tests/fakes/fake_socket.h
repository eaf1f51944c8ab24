// A scripted server behind the network line's socket calls, on a fake
// monotonic clock: what the server sent waits in one receive queue that a
// read takes from as the kernel does (everything up to the count asked, or
// less when the script says reads come in smaller pieces); a server may
// also send without end. Waits only move the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acqdrv::fake_socket {

struct Server {
    std::string inbox;            // sent by the server, not yet read by the line
    std::string sent;             // what the line sent
    std::size_t readPiece = 0;    // a read gives at most this many bytes (0: as many as asked)
    std::string endless;          // sent again whenever the inbox runs dry: a server that never stops
    std::size_t taken = 0;        // bytes the line read in all
    int64_t nowNs = 1'000'000'000;
    bool open = false;
};

// The one server; Reset() gives a fresh one.
Server& TheServer();
void Reset();

}  // namespace acqdrv::fake_socket
