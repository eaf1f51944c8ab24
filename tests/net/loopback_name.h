// Host names for the network tests that stay on this machine.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace acqdrv::net {

// A name other than localhost that /etc/hosts gives as 127.0.0.1, so that
// the resolver's own path is taken ("localhost" is read at once); empty
// when there is none.
inline std::string LoopbackName() {
    std::string name;
    FILE* hosts = std::fopen("/etc/hosts", "r");
    char line[256];
    while (hosts != nullptr && name.empty() && std::fgets(line, sizeof line, hosts) != nullptr) {
        char address[64] = {}, host[128] = {};
        if (std::sscanf(line, "%63s %127s", address, host) == 2 && std::strcmp(address, "127.0.0.1") == 0 &&
            std::strcmp(host, "localhost") != 0) {
            name = host;
        }
    }
    if (hosts != nullptr) std::fclose(hosts);
    return name;
}

}  // namespace acqdrv::net
