// The port map as a host reads it before the library loads: which device a
// COM port names, and where that came from.
#pragma once

#include <string>

namespace acq {

inline constexpr int COM_PORT_COUNT = 2;

struct MappedPort {
    int com = 1;           // the COM port, 1 or 2
    std::string module;    // ACQDRV1 or ACQDRV2
    std::string variable;  // ACQDRV_COM1 or ACQDRV_COM2
    std::string device;    // the path or URL the library will open
    std::string source;    // "--port", "port=", the variable, or "default"
    bool emptyVariable = false;  // the default, because the variable is set but empty
};

// The variable that maps com and its device when the variable is unset.
//   MapVariable(2) -> "ACQDRV_COM2";  DefaultDevice(1) -> "/dev/ttyS0" ("COM1" on Windows)
const char* MapVariable(int com);
const char* DefaultDevice(int com);

// The device of com: given (a non-empty --port or port=, with its source's
// name), else the variable, else the default. An empty variable means the
// default, as the library takes it.
MappedPort LocateMappedPort(int com, const std::string& given, const std::string& givenSource);

// Where the device came from, for a message:
//   "--port", "ACQDRV_COM1", "the default", "the default, as ACQDRV_COM1 is empty"
std::string MapSourceText(const MappedPort& port);

}  // namespace acq
