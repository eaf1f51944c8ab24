// Where the system has no pseudo-terminals (Windows): the device is served
// on TCP only.
#include "pty_line.h"

namespace orphysim {

std::unique_ptr<Line> MakePtyLine(std::string, TrafficLog&, std::string& error) {
    error = "this system has no pseudo-terminals: serve the device on TCP with --listen "
            "[socket://|rfc2217://][HOST:]PORT (e.g. --listen 127.0.0.1:4000)";
    return nullptr;
}

}  // namespace orphysim
