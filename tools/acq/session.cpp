// The run's deliverable, port mapping and port look.
#include "session.h"

#include <signal.h>

#include <cctype>
#include <csignal>
#include <cstdlib>

#include "errors.h"

namespace acq {

namespace {

// The platform's own defaults when the variables are unset.
constexpr const char* DEFAULT_DEVICES[] = {"/dev/ttyS0", "/dev/ttyS1"};

volatile std::sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Variable(int com) { return "ACQDRV_COM" + std::to_string(com); }

void Locate(PortTarget& target, const std::string& port) {
    target.variable = Variable(target.com);
    if (!port.empty()) {
        target.device = port;
        target.source = "--port";
        return;
    }
    const char* mapped = std::getenv(target.variable.c_str());
    if (mapped != nullptr && *mapped != '\0') {
        target.device = mapped;
        target.source = target.variable;
    } else {
        target.device = DEFAULT_DEVICES[target.com - 1];
        target.source = "default";
    }
}

}  // namespace

Session::Session(GlobalOptions options) : options_(std::move(options)) {
    target_.module = Upper(options_.module);
    // a library named by path says its module in its file name, unless told
    if (!options_.library.empty() && !options_.moduleGiven) {
        std::string file = Upper(options_.library.substr(options_.library.rfind('/') + 1));
        target_.module = file.find("ACQDRV2") != std::string::npos ? "ACQDRV2" : "ACQDRV1";
    }
    target_.com = target_.module == "ACQDRV2" ? 2 : 1;
    Locate(target_, options_.port);
}

const PortStatus& Session::Port() {
    if (!port_) port_ = std::make_unique<PortStatus>(CheckPort(target_.device));
    return *port_;
}

std::string Session::PortLabel() const { return "COM" + std::to_string(target_.com) + " (" + target_.device + ")"; }

const Deliverable& Session::Library(bool needDevice) {
    if (needDevice) {
        const PortStatus& status = Port();
        if (status.state != PortState::Ready) {
            throw Failure("COM" + std::to_string(target_.com) + ": " + status.detail +
                          (options_.port.empty() ? "; name the device with --port DEVICE" : ""));
        }
    }
    if (library_) return *library_;

    // the platform reads the port map when the library opens its port at load
    if (!options_.port.empty()) {
        setenv(target_.variable.c_str(), options_.port.c_str(), 1);
        // a library given by path may drive the other port than its name says
        if (!options_.library.empty()) setenv(Variable(3 - target_.com).c_str(), options_.port.c_str(), 1);
    }
    LoadRequest request;
    request.module = target_.module;
    request.path = options_.library;
    library_ = std::make_unique<Deliverable>(request);

    int com = library_->ComNumber();
    if ((com == 1 || com == 2) && com != target_.com) {
        target_.com = com;
        target_.module = "ACQDRV" + std::to_string(com);
        Locate(target_, options_.port);
        port_.reset();
    }
    return *library_;
}

void Session::CheckFirstReading(const Reading& reading) {
    if (firstReadingSeen_) return;
    firstReadingSeen_ = true;
    // characters without an end of line come from a device that is there
    if (reading.status != ReadingStatus::NoReply || reading.received > 0) return;
    throw Failure("no reply from the device on " + PortLabel() +
                  " within a second: is the interface connected to this port and switched on?");
}

void CatchStopSignals() {
    struct sigaction action{};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    // the first Ctrl-C asks for a clean stop; the next one ends acq
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stopRequested != 0; }

}  // namespace acq
