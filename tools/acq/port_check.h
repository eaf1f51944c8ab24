// A quick look at the tty that a COM port is mapped to, before the library
// loads: the library itself loads whatever the port's state and would only
// show a missing or taken port as readings that time out.
#pragma once

#include <string>

namespace acq {

enum class PortState {
    Ready,         // a tty that this program could take
    Missing,       // no such path (an unplugged USB adapter, a typo)
    NotSerial,     // the path is not a terminal device
    AccessDenied,  // no permission (not in the dialout group)
    Held,          // another program has it locked or in exclusive mode
    NoDevice,      // the tty exists but no hardware answers behind it
};

struct PortStatus {
    PortState state = PortState::Ready;
    std::string detail;  // a sentence for the user; empty when Ready
};

// Opens path without waiting for a carrier, tries the same lock and
// exclusive mode that the library takes, and lets go of everything before it
// returns. Never blocks and never sends anything.
PortStatus CheckPort(const std::string& path);

// One word for the state, as info shows it: "ready", "missing", ...
const char* PortStateWord(PortState state);

}  // namespace acq
