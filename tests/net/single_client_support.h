// A server that serves one client at a time, for the network-port tests:
// python3-serial's RFC 2217 example server bound to 127.0.0.1 on a free
// port, in front of socat as a raw TCP relay of a device path (the
// simulator's pty), which the server reaches as socket://. Both are ended by
// their pids.
#pragma once

#include <string>

namespace acqdrv::net {

class SingleClientServer {
public:
    explicit SingleClientServer(const std::string& device);
    ~SingleClientServer();
    SingleClientServer(const SingleClientServer&) = delete;
    SingleClientServer& operator=(const SingleClientServer&) = delete;

    // Starts socat and the server and waits until both listen. Returns false,
    // with why, when they do not.
    bool Start(std::string* why);
    int port() const { return port_; }
    // rfc2217://127.0.0.1:PORT
    std::string Url() const;

private:
    std::string device_;
    std::string dir_;
    int relayPid_ = -1;
    int serverPid_ = -1;
    int port_ = 0;
};

// True when socat, python3-serial and its example server are installed.
bool SingleClientServerInstalled();

// A connection of another client, taken and greeted by the server before it
// returns: the server serves nobody else until it is closed. -1 on failure.
int ConnectAndWaitForGreeting(int port);

}  // namespace acqdrv::net
