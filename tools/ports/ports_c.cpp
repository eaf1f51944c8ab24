// The port rules behind the C interface of libacqdrv_ports.
#include "acqdrv_ports.h"

#include <cstring>
#include <string>

#include "platform/net/port_url.h"
#include "platform/win32/com_name.h"
#include "port_check.h"

namespace {

// Copies text into a buffer of capacity bytes, cut to fit, and returns its whole length.
std::size_t Give(const std::string& text, char* buffer, std::size_t capacity) {
    // A null buffer or zero capacity only measures. Otherwise one byte is kept for the terminator:
    // "socket" into 4 bytes writes "soc" and returns 6, so a result of capacity or more means the
    // text was cut.
    if (buffer != nullptr && capacity > 0) {
        std::size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

// A null C string becomes an empty one, which LocateMappedPort takes as nothing given.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

// status may be null when only the state is wanted; the state is the return value either way.
int acqdrv_ports_check(const char* port, AcqdrvPortStatus* status) {
    acq::PortStatus found = acq::CheckPort(Text(port));
    if (status == nullptr) return static_cast<int>(found.state);
    status->state = static_cast<int>(found.state);
    Give(acq::PortStateWord(found.state), status->word, sizeof status->word);
    Give(found.detail, status->detail, sizeof status->detail);
    Give(found.note, status->note, sizeof status->note);
    Give(found.warning, status->warning, sizeof status->warning);
    return status->state;
}

// Returns 1 for a port URL, 0 for a name not meant as one, -1 for a bad one. On 1 all outputs are
// written, on -1 only problem, on 0 none, so callers must look at the result first.
int acqdrv_ports_parse_url(const char* text, char* scheme, std::size_t schemeCapacity, char* host,
                           std::size_t hostCapacity, int* port, char* problem, std::size_t problemCapacity) {
    const std::string name = Text(text);
    acqdrv::platform::PortUrl url;
    if (acqdrv::platform::ParsePortUrl(name.c_str(), &url)) {
        Give(url.kind == acqdrv::platform::NetKind::Rfc2217 ? "rfc2217" : "socket", scheme, schemeCapacity);
        Give(url.host, host, hostCapacity);
        if (port != nullptr) *port = url.port;
        Give("", problem, problemCapacity);
        return 1;
    }
    if (!acqdrv::platform::MeantAsNetworkName(name.c_str()) && !acq::LooksLikeUrl(name)) return 0;
    // refused unconnected: a name that is no port URL never reaches the network
    Give(acq::CheckPort(name).detail, problem, problemCapacity);
    return -1;
}

// The length returned is that of the device; a cut source text is not reported.
std::size_t acqdrv_ports_map(int com, const char* given, const char* givenSource, char* device,
                             std::size_t deviceCapacity, char* source, std::size_t sourceCapacity) {
    acq::MappedPort mapped = acq::LocateMappedPort(com, Text(given), Text(givenSource));
    Give(acq::MapSourceText(mapped), source, sourceCapacity);
    return Give(mapped.device, device, deviceCapacity);
}

std::size_t acqdrv_ports_com_path(const char* name, char* path, std::size_t capacity) {
    char device[acqdrv::platform::win32::COM_PATH_CAPACITY];
    acqdrv::platform::win32::ComDevicePath(name, device);
    return Give(device, path, capacity);
}

// The pointer is to static text, which the caller must not free. A com other than 2 is taken as 1.
const char* acqdrv_ports_variable(int com) { return acq::MapVariable(com); }

const char* acqdrv_ports_default(int com) { return acq::DefaultDevice(com); }

std::size_t acqdrv_ports_list(char* text, std::size_t capacity) {
    std::string lines;
    for (const acq::SerialPort& port : acq::ListSerialPorts()) {
        // One line per port, tab between fields: path, kind, description, use, then the aliases.
        // An empty description keeps its tab, so use is still the fourth field, and a port with
        // two aliases has six.
        lines += port.path + "\t" + port.kind + "\t" + port.description + "\t" + port.use;
        for (const std::string& alias : port.aliases) lines += "\t" + alias;
        lines += "\n";
    }
    return Give(lines, text, capacity);
}

// Each call lists and checks the ports anew, so the length from a measuring call may differ from
// that of the next one.
std::size_t acqdrv_ports_report(int com, const char* given, const char* givenSource, char* text,
                                std::size_t capacity) {
    return Give(acq::PortsReport(acq::LocateMappedPort(com, Text(given), Text(givenSource))), text, capacity);
}

}  // extern "C"
