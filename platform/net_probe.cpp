// Probing a network port with the library's own network line.
#include "platform/net_probe.h"

#include <cstring>

namespace acqdrv::platform {

namespace {

// Between two looks at the line the probe waits this long for the server.
constexpr int64_t PROBE_POLL_NS = 2 * NS_PER_MS;

bool AllAnswered(const NetLine& line, int64_t nowNs) {
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        SettingState s = line.codec.Report(static_cast<LineSetting>(i), nowNs).state;
        if (s == SettingState::Pending || s == SettingState::NotSent) return false;
    }
    return true;
}

}  // namespace

int16_t ProbeNetworkPort(const char* name, const DCB& settings, int64_t timeoutNs, NetProbeReport* report) {
    *report = NetProbeReport{};
    PortEntry port;
    port.settings = settings;
    NetLine line;
    int16_t code = NetOpen(port, line, name, NetStart::Now);
    report->kind = line.url.kind;
    const int64_t deadline = NetNowNs() + timeoutNs;
    char none = 0;
    while (code == 0) {
        const int64_t now = NetNowNs();
        // up, and on telnet every setting answered, refused or given up on
        if (line.state == NetLine::State::Up && (line.url.kind != NetKind::Rfc2217 || AllAnswered(line, now))) break;
        if (now >= deadline) {
            code = line.state == NetLine::State::Up ? 0 : COMM_ERR_NOT_OPEN;
            break;
        }
        // a read services the line; no data comes before our first write
        int16_t n = NetRead(port, line, &none, 1);
        if (n < 0) code = n;
        if (line.state == NetLine::State::Down) code = port.downCode;
        if (code == 0) SocketWait(line.socket, line.state == NetLine::State::Connecting, PROBE_POLL_NS);
    }
    const int64_t now = NetNowNs();
    report->code = code;
    report->binary = line.codec.Binary();
    for (std::size_t i = 0; i < LINE_SETTING_COUNT; ++i) {
        report->settings[i] = line.url.kind == NetKind::Rfc2217 ? line.codec.Report(static_cast<LineSetting>(i), now)
                                                                : SettingReport{SettingState::NotSent, 0, 0};
    }
    std::memcpy(report->heard, line.heard, sizeof report->heard);
    NetClose(line);
    return code;
}

}  // namespace acqdrv::platform
