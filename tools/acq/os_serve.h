// What a served page (the live view) asks of the system it runs on: a file
// of scratch records, random bytes for its token, and its sockets beyond
// what cpp-httplib does with them. One implementation a system
// (os_serve_posix.cpp, os_serve_win32.cpp), chosen when acq is linked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acq::os {

// A file, or a socket, as the system names it: a descriptor or a HANDLE/SOCKET.
using Handle = std::intptr_t;
constexpr Handle NO_HANDLE = -1;

// A new temporary file that only this process can open and that goes when
// it is closed or acq ends, named after prefix, in the user's folder for
// temporary files (TMPDIR or /tmp; Windows' TMP or TEMP). NO_HANDLE when it
// cannot be made, with folder set to where it was tried and error to the
// system's reason.
Handle OpenScratchFile(const char* prefix, std::string& folder, std::string& error);
// The whole of size bytes at offset at, from any thread at once; false when
// the file ends before or fails.
bool ReadAt(Handle file, void* data, std::size_t size, long long at);
bool WriteAt(Handle file, const void* data, std::size_t size, long long at);
void CloseScratchFile(Handle file);

// size bytes from the system's random generator; false with error set.
bool RandomBytes(unsigned char* data, std::size_t size, std::string& error);

// A listening socket as a served page takes it, before it is bound: its port
// is its own (no other program may bind it beside it), and each connection
// it accepts takes a send buffer of sendBuffer bytes.
void PrepareListener(Handle socket, int sendBuffer);
// Forgets the reason of the last socket call that failed on this thread.
void ClearSocketError();
// The system's reason of the last socket call that failed on this thread
// since ClearSocketError, empty when none did.
std::string SocketError();

// The connected socket of this process from peer:peerPort (a numeric host,
// as cpp-httplib gives it) to its port localPort; NO_HANDLE when there is
// none or the system cannot list a program's own sockets.
Handle FindConnection(const std::string& peer, int peerPort, int localPort);
// Sends as much of data as the socket takes at once, without waiting: the
// bytes it took (0 when it takes none now), -1 when the connection is gone.
long long SendNow(Handle socket, const char* data, std::size_t size);

}  // namespace acq::os
