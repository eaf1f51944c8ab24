// The serial ports of this computer and the COM ports of the modules, as
// acq ports and python -m acqdrv ports list them.
#pragma once

#include <string>
#include <vector>

#include "port_map.h"

namespace acq {

// What the system has in use of a tty, without opening it: "free",
// "held by another program (pid 1234, minicom)" from the lock, "open in
// pid 99, screen", "missing", "no access for you (...)" with who may open it.
std::string PortUse(const std::string& path);

// A serial port of this computer.
struct SerialPort {
    std::string path;                  // /dev/ttyUSB0
    std::string kind;                  // "USB adapter", "built-in", "serial port"
    std::string description;           // "FT232R USB UART (0403:6001)", "UART type 4"
    std::vector<std::string> aliases;  // the /dev/serial/by-id names that point to it
    std::string use;                   // PortUse
};

// USB adapters (ttyUSB, ttyACM), built-in ports that have a UART behind
// them, other ttys that sit on a device, and the /dev/serial/by-id names,
// each with its target. Opens none of them.
std::vector<SerialPort> ListSerialPorts();

// The listing's words when the system has no serial port, with where one
// would appear. Ends with a newline.
const char* NoSerialPortsText();

// What the port list shows for a module's port: a tty's use without opening
// it, a network port's state from a probe of its server.
std::string MappedPortUse(const std::string& device);

// The whole listing: the serial ports, then the COM port of each module,
// own for the module being run (its --port or port= applied), the other
// from the port map. Ends with a newline.
std::string PortsReport(const MappedPort& own);

}  // namespace acq
