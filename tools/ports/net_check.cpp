// The look at a network port: the library's own probe, and what it found in words.
#include "net_check.h"

#include <cstdio>

#include "platform/net/port_url.h"

namespace acq {

namespace {

namespace platform = acqdrv::platform;

// The line the library sets: 9600 baud, 8 data bits, no parity, 1 stop bit.
constexpr platform::DCB LIBRARY_LINE = {0, 9600, 8, platform::PARITY_NONE, platform::STOP_BITS_1};

// A setting's value in Com Port Control's coding, as words.
std::string SettingWords(platform::LineSetting setting, uint32_t value) {
    using platform::LineSetting;
    // Control and Count leave the switch for the return below it, which words the value as flow
    // control; each other setting returns from its own case.
    switch (setting) {
        case LineSetting::BaudRate: return std::to_string(value) + " baud";
        case LineSetting::DataSize: return std::to_string(value) + " data bits";
        case LineSetting::Parity: {
            static const char* const names[] = {"parity ?", "no parity", "odd parity", "even parity", "mark parity",
                                                "space parity"};
            // The value may be a server's answer, so it is held to the table's six entries before
            // it is used as an index: 3 gives "even parity", 6 gives "parity 6".
            return value < 6 ? names[value] : "parity " + std::to_string(value);
        }
        case LineSetting::StopSize:
            if (value == 1) return "1 stop bit";
            if (value == 2) return "2 stop bits";
            if (value == 3) return "1.5 stop bits";
            return "stop size " + std::to_string(value);
        case LineSetting::Control:
        case LineSetting::Count: break;
    }
    return value == 1 ? "no flow control" : "flow control " + std::to_string(value);
}

std::string HostAndPort(const platform::PortUrl& url) {
    std::string host = url.host;
    // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
    // from the port's: host ::1 with port 4000 gives [::1]:4000.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(url.port);
}

// "4 s", "1.5 s"
std::string Seconds(long long ns) {
    char text[32];
    // %g drops trailing zeros, so 4000000000 ns reads "4 s" and 1500000000 ns reads "1.5 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string HeardText(const char* heard) {
    // Trims line ends and spaces from the end only. A text of nothing else comes out empty, which
    // CheckNetworkPort words as a server that hung up without a word.
    std::string text(heard);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// Puts a finished probe's report into words and does no network work of its own. CheckNetworkPort
// calls it only once the finding is Up, and may still add to the warning it returns.
PortStatus ReadyNetworkPort(const acqdrv::platform::NetProbeReport& report, const std::string& where) {
    PortStatus status;
    // A raw connection returns before the settings are looked at, since none are sent on it and
    // the loop would report each as unanswered.
    if (report.kind == platform::NetKind::Raw) {
        status.note = "raw TCP: no settings are sent, the server's own line settings apply";
        return status;
    }
    std::string problems;
    // Turns true for a setting in any state but NotSent, so a request that went out and got no
    // reply counts as well. It stays false only when no setting was sent at all.
    bool anyAnswered = false;
    for (std::size_t i = 0; i < platform::LINE_SETTING_COUNT; ++i) {
        const auto setting = static_cast<platform::LineSetting>(i);
        const platform::SettingReport& r = report.settings[i];
        const std::string sent = SettingWords(setting, r.sent);
        if (r.state != platform::SettingState::NotSent) anyAnswered = true;
        switch (r.state) {
            case platform::SettingState::Accepted: break;
            case platform::SettingState::Refused:
                // The answer is added only when it is not 0. With 9600 sent and 19200 answered,
                // the text is "the server refused 9600 baud (it answered 19200 baud)".
                problems += (problems.empty() ? "" : "; ") + std::string("the server refused ") + sent +
                            (r.answered != 0 ? " (it answered " + SettingWords(setting, r.answered) + ")" : "");
                break;
            case platform::SettingState::NotSent:
            case platform::SettingState::Pending:
            case platform::SettingState::Missing:
                problems += (problems.empty() ? "" : "; ") + std::string("the server did not answer ") + sent;
                break;
        }
    }
    // With no setting sent, problems holds one "did not answer" phrase for each of them. This
    // return leaves them out in favour of one sentence for the whole option, and also skips the
    // binary warning below.
    if (!anyAnswered) {
        status.note = "Telnet without Com Port Control: the server's own line settings apply";
        status.warning = "the server at " + where +
                         " did not take Com Port Control: 9600 8N1 is not set, its own line settings apply";
        return status;
    }
    // The note carries the binary state and either the success text or the list of problems, for
    // example "Telnet with Com Port Control, binary not agreed; 9600 8N1 accepted".
    status.note = std::string("Telnet with Com Port Control") + (report.binary ? "" : ", binary not agreed") + "; " +
                  (problems.empty() ? "9600 8N1 accepted" : problems);
    if (!problems.empty()) status.warning = problems + ": the port works with the server's own settings";
    // Independent of the settings: a server may accept all of them and still not agree to binary.
    // The text is appended, so a warning about settings set just above is kept.
    if (!report.binary) {
        status.warning += (status.warning.empty() ? "" : "; ") + std::string("the server at ") + where +
                          " did not agree to binary transmission: a carriage return may reach the device changed";
    }
    return status;
}

PortStatus CheckNetworkPort(const std::string& name) {
    const std::string shown = QuotedPath(name);
    platform::PortUrl url;
    // Parsed before the probe because url supplies the host and port for the messages below; the
    // probe itself is given the name again, not url.
    if (!platform::ParsePortUrl(name.c_str(), &url)) {
        return Problem(PortState::BadUrl, shown + " is not a port URL: the forms are rfc2217://HOST:PORT and "
                                                  "socket://HOST:PORT (PORT 1 to 65535; [ADDRESS] for IPv6)");
    }
    platform::NetProbeReport report;
    platform::ProbeNetworkPort(name.c_str(), LIBRARY_LINE, NET_PROBE_NS, &report);
    const std::string where = HostAndPort(url);
    // Up is the one case that goes on to the code after the switch; the others return a Problem. A
    // finding without a case here would also fall through and be reported as ready, so a new one
    // needs its own return.
    switch (report.finding) {
        case platform::ProbeFinding::Up: break;
        case platform::ProbeFinding::BadName: return Problem(PortState::BadUrl, shown + " is not a port URL");
        case platform::ProbeFinding::UnknownHost:
            return Problem(PortState::UnknownHost, shown + ": the host name " + url.host + " cannot be resolved (" +
                                                       report.why + "; is the name right, and the name service up?)");
        case platform::ProbeFinding::LineDown:
            return Problem(PortState::NoDevice, shown + ": the server at " + where +
                                                    " took the connection and hung up (can it open its serial device?)");
        case platform::ProbeFinding::NoServer:
            return Problem(PortState::Unreachable, shown + ": no server at " + where +
                                                       " (is ser2net running there, and are the address and port right?)");
        case platform::ProbeFinding::NoAnswer:
            // The time quoted is the same constant the probe was given as its limit, so the
            // sentence stays true when the limit changes.
            return Problem(PortState::NoAnswer, shown + ": " + where + " neither took nor refused the connection within " +
                                                    Seconds(NET_PROBE_NS) + " (a board switched off, a firewall that drops it, "
                                                    "or a server whose queue of waiting clients is full)");
        case platform::ProbeFinding::Held: {
            // What the server sent before it hung up is quoted to the user, as it may say who has
            // the port; without any such text the message says only that it hung up at once.
            std::string heard = HeardText(report.heard);
            return Problem(PortState::Held, shown + " is held by another host: the server " +
                                                (heard.empty() ? std::string("hung up at once")
                                                               : "said " + QuotedPath(heard) + " and hung up") +
                                                " (another lab PC has the interface; wait or ask there)");
        }
        case platform::ProbeFinding::Busy:
            return Problem(PortState::Busy, shown + " is busy: the server at " + where +
                                                " took the connection but did not serve it within " +
                                                Seconds(platform::SERVE_WAIT_NS) +
                                                " (it serves one client at a time and is serving another, or is "
                                                "still letting one go; try again when it is free)");
        case platform::ProbeFinding::NotTelnet:
            return Problem(PortState::NotTelnet,
                           shown + ": the server at " + where + " speaks no Telnet (it said nothing for " +
                               Seconds(platform::SERVE_WAIT_NS) + " and hung up when the look did): a raw TCP server; " +
                               "socket://" + where + " may be meant");
    }
    PortStatus status = ReadyNetworkPort(report, where);
    // A server slow to release the probe's connection does not make the port fail: the status
    // stays as ReadyNetworkPort gave it and only the warning grows, joined by "; " when there is
    // one already.
    if (!report.released) {
        status.warning += (status.warning.empty() ? "" : "; ") + std::string("the server at ") + where +
                          " had not let go of the look after " + Seconds(platform::RELEASE_WAIT_NS) +
                          ": if it serves one client at a time, the first reading may time out";
    }
    return status;
}

}  // namespace acq
