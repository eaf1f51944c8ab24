// A real ser2net as a child process of the benchmark: bridges the simulator's
// pty to TCP on 127.0.0.1 (telnet with Com Port Control, or raw), so that the
// library's port can be measured over the network line next to the pty.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

struct Ser2netProcess {
    pid_t pid = -1;
    std::string dir;     // a folder of its own for the configuration
    std::string config;  // the YAML file it runs with
    std::string url;     // the port map entry for it
};

// Starts ser2net on a free loopback port bridging device; mode "rfc2217" or
// "raw". Waits (a few seconds at most) until it listens. Returns false with a
// reason in error; nothing is left running then.
bool StartSer2net(const std::string& device, const std::string& mode, Ser2netProcess& server, std::string& error);

// Kills it and waits for it; removes its configuration.
void StopSer2net(Ser2netProcess& server);

}  // namespace bench
