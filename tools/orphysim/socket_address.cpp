/*
 * Turns socket addresses into log text and host-order ports, and looks up what a TCP listener can
 * bind, with no state shared between calls.
 */
#include "socket_address.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace orphysim {

// Any family but AF_INET is read as IPv6. The brackets keep the address's own colons apart from
// the port's, and host stays "?" if inet_ntop fails.
std::string PeerText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

uint16_t PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

addrinfo* ListenAddresses(const std::string& host, uint16_t port, int& status) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is already a decimal port, such as "4000", so no service name is looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    return status == 0 ? found : nullptr;
}

}  // namespace orphysim
