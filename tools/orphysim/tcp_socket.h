// The socket calls of the TCP line, where systems differ (POSIX descriptors
// and errno; Winsock's SOCKET, closesocket and WSAGetLastError). The TCP
// line calls these and nothing else of the system's. One implementation a
// system (tcp_socket_posix.cpp, tcp_socket_win32.cpp), chosen at link time.
// Every socket here is non-blocking: no call waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orphysim {

// A socket: a descriptor, or a Winsock SOCKET.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;
// What a send or a receive returns when it cannot go on now, or failed.
inline constexpr std::ptrdiff_t SOCKET_AGAIN = -2;
inline constexpr std::ptrdiff_t SOCKET_FAILED = -1;

// A listening socket on host:port (port 0: one the system picks, told in
// bound). NO_SOCKET with error (naming url) when there is none.
SocketHandle ListenOn(const std::string& host, uint16_t port, const std::string& url, uint16_t& bound,
                      std::string& error);
// The next waiting connection, with its peer's address ("127.0.0.1:51234",
// "[::1]:51234"); NO_SOCKET when none waits.
SocketHandle AcceptOn(SocketHandle listener, std::string& peer);
// Small writes go out at once (no Nagle), as a serial line sends its bytes.
void SendAtOnce(SocketHandle socket);
// Bytes taken (> 0), SOCKET_AGAIN when the socket's queue is full, or
// SOCKET_FAILED with why.
std::ptrdiff_t SendSome(SocketHandle socket, const char* bytes, std::size_t size, std::string& why);
// Bytes read (> 0), 0 when the peer hung up, SOCKET_AGAIN when nothing
// waits, or SOCKET_FAILED with why.
std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, std::string& why);
// An end of file for the peer after what was sent; reading goes on.
void ShutdownSending(SocketHandle socket);
// Closes the socket; with reset the peer reads a reset, not an end of file.
void CloseSocket(SocketHandle socket, bool reset = false);

}  // namespace orphysim
