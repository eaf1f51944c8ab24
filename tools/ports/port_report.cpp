// The listing of the serial ports beside the modules' COM ports, the same on
// every system: the ports themselves come from the system's port list.
#include <algorithm>

#include "platform/net/port_url.h"
#include "port_check.h"

namespace acq {

namespace {

// Pads on the right and never cuts. The size test comes first because width - text.size() is
// unsigned and would wrap for a longer text.
std::string PadRight(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

// Either test sends the device through CheckPort, whose status becomes "ready", "ready, NOTE" or
// "WORD: DETAIL"; other devices get the wording of PortUse.
std::string MappedPortUse(const std::string& device) {
    if (!acqdrv::platform::MeantAsNetworkName(device.c_str()) && !LooksLikeUrl(device)) return PortUse(device);
    PortStatus status = CheckPort(device);
    if (status.state == PortState::Ready) return "ready" + (status.note.empty() ? "" : ", " + status.note);
    return std::string(PortStateWord(status.state)) + ": " + status.detail;
}

std::string PortsReport(const MappedPort& own) {
    std::string text;
    std::vector<SerialPort> ports = ListSerialPorts();
    if (ports.empty()) {
        text += NoSerialPortsText();
    } else {
        text += "Serial ports\n";
        std::size_t width = 0;
        // The widest path has to be known before the first row is written: with a widest path of
        // 12, "/dev/ttyS0" (10) gets 2 blanks.
        for (const SerialPort& port : ports) width = std::max(width, port.path.size());
        for (const SerialPort& port : ports) {
            text += "  " + PadRight(port.path, width) + "  " + port.kind +
                    (port.description.empty() ? "" : ", " + port.description) + "; " + port.use + "\n";
            for (const std::string& alias : port.aliases) text += "  " + std::string(width, ' ') + "  = " + alias + "\n";
        }
    }
    text += "COM ports of the modules\n";
    for (int com = 1; com <= COM_PORT_COUNT; ++com) {
        // own was located with the caller's given device, so it is shown as it stands; the other
        // port is located with nothing given, from its variable or default.
        MappedPort port = com == own.com ? own : LocateMappedPort(com, std::string(), std::string());
        text += "  COM" + std::to_string(com) + " (" + port.module + ") -> " + port.device + " (from " +
                MapSourceText(port) + "): " + MappedPortUse(port.device) + "\n";
    }
    return text;
}

}  // namespace acq
