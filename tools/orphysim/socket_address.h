// A socket address as the TCP line tells it, the same on every system: the
// peer's text for the log and the port a listener was given.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>

namespace orphysim {

// "127.0.0.1:51234", "[::1]:51234".
std::string PeerText(const sockaddr_storage& peer);
// The port of an IPv4 or IPv6 address, in host order.
uint16_t PortOf(const sockaddr_storage& address);
// The addresses a TCP listener on HOST:PORT may bind (freeaddrinfo them), or
// nullptr with getaddrinfo's STATUS.
addrinfo* ListenAddresses(const std::string& host, uint16_t port, int& status);

}  // namespace orphysim
