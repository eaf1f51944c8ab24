// A real ser2net for the network-port tests: started on 127.0.0.1 on a free
// port, bridging a device path (the simulator's pty) in telnet(rfc2217) or
// raw mode, stopped and started again on the same port, ended by its pid.
#pragma once

#include <string>

namespace acqdrv::net {

enum class Accepter { Rfc2217, Raw };

struct Ser2netOptions {
    Accepter accepter = Accepter::Rfc2217;
    std::string line = "9600n81";  // the connector's settings, before any client sets its own
    bool kickOldUser = false;
};

class Ser2net {
public:
    Ser2net(const std::string& device, const Ser2netOptions& options);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // Starts the server and waits until it listens. Returns false when it does not.
    bool Start();
    // Kills the server (SIGKILL: no goodbye to its clients) and waits for it.
    void Stop();
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // The port map entry for it: rfc2217://127.0.0.1:PORT or socket://127.0.0.1:PORT.
    std::string Url() const;

private:
    std::string config_;
    std::string dir_;
    Accepter accepter_;
    int port_ = 0;
    int pid_ = -1;
};

// True when ser2net is installed (scripts/deps.sh installs it).
bool Ser2netInstalled();

}  // namespace acqdrv::net
