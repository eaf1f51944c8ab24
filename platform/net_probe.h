// A look at a network port from a tool (acq, a test), apart from the library:
// connects to the server a port name gives, lets it settle, sends the line
// settings on rfc2217://, collects the answers for a bounded time, and says
// what it found. It runs the library's own network line on a port entry of
// its own, so it finds what the library would. A server serves one host at a
// time: probe before the library connects, or after it lets go; against a
// ser2net with kickolduser the probe takes the port from the host that has it.
#pragma once

#include <cstdint>

#include "platform/comm.h"
#include "platform/net_line.h"
#include "platform/port_url.h"
#include "platform/telnet_codec.h"

namespace acqdrv::platform {

struct NetProbeReport {
    NetKind kind = NetKind::None;
    int16_t code = COMM_ERR_NOT_OPEN;  // 0: up; COMM_ERR_OPEN: held by another host; else why not
    bool binary = false;               // rfc2217://: binary agreed both ways
    SettingReport settings[LINE_SETTING_COUNT] = {};  // rfc2217://: what became of each setting
    char heard[NET_HEARD_CAPACITY + 1] = {};          // the server's own text, e.g. "Port already in use"
};

// Probes the network port name with settings, for at most about timeoutNs
// (the settling and ACK_WAIT_NS fit in 1 s). Returns report->code. Waits on
// the network only, for no longer than that; sends no data byte.
//   a free ser2net in telnet mode -> 0, binary, the five settings accepted
//   a ser2net that serves another host -> COMM_ERR_OPEN, heard "Port already in use"
//   nobody listening -> COMM_ERR_NOT_OPEN
int16_t ProbeNetworkPort(const char* name, const DCB& settings, int64_t timeoutNs, NetProbeReport* report);

}  // namespace acqdrv::platform
