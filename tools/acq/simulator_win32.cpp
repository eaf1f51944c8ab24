// The demo's simulator on Windows: orphysim is a program of Linux and other
// POSIX systems (it serves its device on a pseudo-terminal or a TCP port), so
// acq.exe does not start it; it drives one that serves over the network,
// named with --port socket://HOST:PORT. A demo without --port is then a
// command line that cannot run here: a usage error that says what to give.
#include "simulator.h"

#include "errors.h"

namespace acq {

std::string FindSimulator(const std::string& given) { return given.empty() ? std::string("orphysim") : given; }

bool PtysAvailable() { return false; }

Simulator::Simulator(const std::string&, const std::vector<std::string>&, SimulatorLine) {
    throw UsageError(
        "acq.exe does not start the simulator: orphysim runs on Linux. Start it there, serving on the network "
        "(orphysim --listen socket://0.0.0.0:4000 --loopback), and give this demo --port socket://HOST:4000");
}

Simulator::~Simulator() = default;

std::string Simulator::Command(const std::string&) { return {}; }

}  // namespace acq
