// Free ports, listening sockets (from the kernel's table) and connections on 127.0.0.1.
#include "loopback/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace acqdrv::net {

namespace {

// A starting ser2net, socat or Python server listens within milliseconds; a
// loaded machine well within this.
constexpr auto LISTEN_PATIENCE = std::chrono::seconds(5);
// How often the table is read meanwhile: short next to a start-up.
constexpr auto LISTEN_POLL = std::chrono::milliseconds(2);

}  // namespace

// Lets the kernel choose: binding with sin_port left at 0 assigns an unused port, and getsockname
// reads back which one. The socket is closed before returning, so the number is not reserved for
// the caller.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool ListeningOnLoopback(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // state 0A is LISTEN
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

int ConnectToLoopback(int port, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool AwaitListening(int port, pid_t& server) {
    const auto deadline = std::chrono::steady_clock::now() + LISTEN_PATIENCE;
    while (!ListeningOnLoopback(port)) {
        // Must come before waitpid, which takes -1 as any child and 0 as any in the caller's
        // process group, and could reap an unrelated one.
        if (server <= 0) return false;
        // WNOHANG makes this return 0 at once while the server still runs.
        if (waitpid(server, nullptr, WNOHANG) == server) {
            server = -1;
            return false;
        }
        // On a timeout server keeps its pid: the child still runs, and stopping and reaping it
        // stays with the caller.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(LISTEN_POLL);
    }
    return true;
}

}  // namespace acqdrv::net
