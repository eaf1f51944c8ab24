// The port map's variables and defaults, once for every host tool.
#include "port_map.h"

#include <cstdlib>

#include "acqdrv.h"

namespace acq {

namespace {

constexpr const char* VARIABLES[COM_PORT_COUNT] = {ACQDRV_COM1_VARIABLE, ACQDRV_COM2_VARIABLE};
// The ports the library opens when the map names none.
#ifdef _WIN32
constexpr const char* DEFAULT_DEVICES[COM_PORT_COUNT] = {"COM1", "COM2"};
#else
constexpr const char* DEFAULT_DEVICES[COM_PORT_COUNT] = {"/dev/ttyS0", "/dev/ttyS1"};
#endif

int Slot(int com) { return com == 2 ? 1 : 0; }

}  // namespace

const char* MapVariable(int com) { return VARIABLES[Slot(com)]; }

const char* DefaultDevice(int com) { return DEFAULT_DEVICES[Slot(com)]; }

MappedPort LocateMappedPort(int com, const std::string& given, const std::string& givenSource) {
    MappedPort port;
    port.com = Slot(com) + 1;
    port.module = "ACQDRV" + std::to_string(port.com);
    port.variable = MapVariable(port.com);
    if (!given.empty()) {
        port.device = given;
        port.source = givenSource;
        return port;
    }
    const char* mapped = std::getenv(port.variable.c_str());
    if (mapped != nullptr && *mapped != '\0') {
        port.device = mapped;
        port.source = port.variable;
        return port;
    }
    port.device = DefaultDevice(port.com);
    port.source = "default";
    port.emptyVariable = mapped != nullptr;
    return port;
}

std::string MapSourceText(const MappedPort& port) {
    if (port.source != "default") return port.source;
    return port.emptyVariable ? "the default, as " + port.variable + " is empty" : "the default";
}

}  // namespace acq
