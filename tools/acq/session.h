// One run of acq: which deliverable and port, the port's mapping to a tty,
// the look at the port, and the loaded library shared by every subcommand
// of the command line.
#pragma once

#include <memory>
#include <string>

#include "channels.h"
#include "deliverable.h"
#include "os.h"
#include "port_check.h"

namespace acq {

struct GlobalOptions {
    std::string module = "ACQDRV1";
    bool moduleGiven = false;
    std::string library;
    std::string port;
    bool portGiven = false;  // --port was on the command line (never empty then)
};

// The module, its COM port and the device the port map gives it.
using PortTarget = MappedPort;

// The tty that a COM port is mapped to: --port, else the variable, else the
// platform's default (also when the variable is set but empty, as the
// library takes it).
PortTarget LocatePort(int com, const std::string& port);

// The port problem as one sentence for the user: the COM port, the path
// quoted, where the path came from when it is the environment, and a hint.
//   COM1: "/dev/ttyUSB0 " (from ACQDRV_COM1) does not exist
std::string PortProblem(const PortTarget& target, const PortStatus& status);

class Session {
public:
    explicit Session(GlobalOptions options);

    // The loaded library. With needDevice the port is looked at first, and a
    // missing, foreign or taken port stops the run with its reason.
    const Deliverable& Library(bool needDevice);
    bool Loaded() const { return library_ != nullptr; }

    const PortTarget& Target() const { return target_; }
    // The look at the port, taken now if not yet.
    const PortStatus& Port();

    // "COM1 (/dev/pts/3)"
    std::string PortLabel() const;

    // Gives up when the first reading of the run brought not one character:
    // the device is silent, and every further reading would wait a second.
    void CheckFirstReading(const Reading& reading);

private:
    GlobalOptions options_;
    PortTarget target_;
    std::unique_ptr<PortStatus> port_;
    std::unique_ptr<Deliverable> library_;
    bool firstReadingSeen_ = false;
    bool warned_ = false;  // the port's warning is on standard error
};

}  // namespace acq
