// The port map's variables and defaults, once for every host tool.
#include "port_map.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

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

// The variable as the library reads it at its load; false when unset. On
// Windows that is the process's environment (GetEnvironmentVariable), which
// a host in another run-time (a Python that sets os.environ) changes, and
// not the C run-time's own copy that getenv reads.
bool MapValue(const std::string& variable, std::string* value) {
#ifdef _WIN32
    char text[1024];
    // an empty variable gives 0 too, and leaves the last error as it was
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableA(variable.c_str(), text, sizeof text);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (length < sizeof text) {
        value->assign(text, length);
        return true;
    }
    value->assign(length, '\0');  // the room it asked for, its terminator included
    value->resize(GetEnvironmentVariableA(variable.c_str(), value->data(), length));
    return true;
#else
    const char* found = std::getenv(variable.c_str());
    if (found == nullptr) return false;
    *value = found;
    return true;
#endif
}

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
    std::string mapped;
    const bool set = MapValue(port.variable, &mapped);
    if (!mapped.empty()) {
        port.device = mapped;
        port.source = port.variable;
        return port;
    }
    port.device = DefaultDevice(port.com);
    port.source = "default";
    port.emptyVariable = set;
    return port;
}

std::string MapSourceText(const MappedPort& port) {
    if (port.source != "default") return port.source;
    return port.emptyVariable ? "the default, as " + port.variable + " is empty" : "the default";
}

}  // namespace acq
