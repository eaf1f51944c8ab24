// The socket services a network serial line needs from the operating system:
// addresses, a background name lookup, and a non-blocking TCP connection.
// One backend file per system provides them (net_posix.cpp, net_win32.cpp);
// the line itself (net_line.cpp) is the same everywhere. Nothing here ever
// listens: the line only connects where the port map says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/local_clock.h"

namespace acqdrv::platform {

// A socket as the system names it (a descriptor, a SOCKET).
using SocketId = intptr_t;
inline constexpr SocketId NO_SOCKET = -1;

// A server's address as the system stores it (a sockaddr of any family).
inline constexpr std::size_t ADDRESS_CAPACITY = 128;
struct NetAddress {
    alignas(8) uint8_t bytes[ADDRESS_CAPACITY] = {};
    uint32_t length = 0;
};

// The monotonic clock the line times its connects and its settling with.
inline int64_t NetNowNs() { return MonotonicNs(); }

// How late SocketWait may wake after the time it was given.
int64_t SocketWaitOverrunNs();

// Fills *address for a numeric IPv4 or IPv6 host, or "localhost" (as
// 127.0.0.1), with port. Returns false for a host that needs the resolver.
// Never waits.
bool AddressAtOnce(const char* host, uint16_t port, NetAddress* address);

// A host name being resolved in the background. StartLookup returns nullptr
// when no lookup could be started. CheckLookup never waits: Busy while the
// resolver works; Found (with *address) or Failed when it is done, and then
// the lookup is gone. On Failed, a why of whyCapacity characters receives the
// resolver's own reason ("Name or service not known"), cut to fit.
// AbandonLookup gives up a lookup that is still wanted by nobody: its memory
// stays the resolver's until it is done.
struct NameLookup;
enum class LookupState { Busy, Found, Failed };
NameLookup* StartLookup(const char* host, uint16_t port);
LookupState CheckLookup(NameLookup* lookup, NetAddress* address, char* why = nullptr, std::size_t whyCapacity = 0);
void AbandonLookup(NameLookup* lookup);
// In a forked child: the resolver's thread is not there, and the lookup's
// memory is the parent's copy. Forgets it without touching it.
inline void ForgetLookupInChild(NameLookup*& lookup) { lookup = nullptr; }

// Starts a non-blocking connect to address with TCP_NODELAY and keep-alive
// at short intervals. Returns 0 and *socket, or a negative COMM_ERR_*
// (COMM_ERR_NOT_OPEN for a server that is not there).
int16_t SocketConnect(const NetAddress& address, SocketId* socket);

// Where a connect stands. On Failed, *code says why.
enum class ConnectState { Pending, Done, Failed };
ConnectState SocketConnected(SocketId socket, int16_t* code);

// What SocketReceive and SocketSend return besides a count.
inline constexpr std::ptrdiff_t SOCKET_CLOSED = -1;  // the server hung up
inline constexpr std::ptrdiff_t SOCKET_FAILED = -2;  // the connection failed (reset, timed out)

// Takes up to count bytes that wait: the count, 0 when none waits,
// SOCKET_CLOSED or SOCKET_FAILED. Never waits.
std::ptrdiff_t SocketReceive(SocketId socket, uint8_t* buffer, std::size_t count);

// Hands up to count bytes to the system: the count taken (0 when its queue is
// full) or SOCKET_FAILED. Never waits.
std::ptrdiff_t SocketSend(SocketId socket, const uint8_t* buffer, std::size_t count);

// Waits at most ns for the socket to be readable (or, forWrite, writable), or
// to fail. The one place where the line waits on the system. A signal only
// shortens the wait. Returns true when the socket was ready (or failed) before
// the time was up.
bool SocketWait(SocketId socket, bool forWrite, int64_t ns);

// Tells the server that nothing more comes from us, and keeps the socket open
// to read what it still sends and its own end of the connection. Never waits.
void SocketFinishSending(SocketId socket);

// Closes the socket (never retried), and only this process's copy of it.
void SocketClose(SocketId socket);

}  // namespace acqdrv::platform
