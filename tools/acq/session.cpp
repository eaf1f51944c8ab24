// The run's deliverable, port mapping and port look.
#include "session.h"

#include <cctype>
#include <iostream>
#include <cstdlib>

#include "device_silence.h"
#include "errors.h"

namespace acq {

namespace {

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

PortTarget LocatePort(int com, const std::string& port) { return LocateMappedPort(com, port, "--port"); }

std::string PortProblem(const PortTarget& target, const PortStatus& status) {
    std::string detail = status.detail;
    std::string shown = QuotedPath(target.device);
    // the variable right after its path, so that a stray blank in it shows where it came from
    if (target.source == target.variable && detail.rfind(shown, 0) == 0) {
        detail.insert(shown.size(), " (from " + target.variable + ")");
    }
    std::string text = "COM" + std::to_string(target.com) + ": " + detail;
    if (target.source != "--port" && status.state == PortState::Missing) text += "; name the device with --port DEVICE";
    return text;
}

Session::Session(GlobalOptions options) : options_(std::move(options)) {
    target_.module = Upper(options_.module);
    // a library named by path says its module in its file name, unless told
    if (!options_.library.empty() && !options_.moduleGiven) {
        std::string file = Upper(os::BaseName(options_.library));
        target_.module = file.find("ACQDRV2") != std::string::npos ? "ACQDRV2" : "ACQDRV1";
    }
    std::string module = target_.module;
    target_ = LocatePort(module == "ACQDRV2" ? 2 : 1, options_.port);
}

const PortStatus& Session::Port() {
    if (!port_) port_ = std::make_unique<PortStatus>(CheckPort(target_.device));
    return *port_;
}

std::string Session::PortLabel() const { return "COM" + std::to_string(target_.com) + " (" + target_.device + ")"; }

const Deliverable& Session::Library(bool needDevice) {
    if (needDevice) {
        const PortStatus& status = Port();
        if (status.state != PortState::Ready) throw Failure(PortProblem(target_, status));
        // a server that refused a setting still carries the line: say so once, and go on
        if (!status.warning.empty() && !warned_) {
            warned_ = true;
            std::cerr << "acq: COM" << target_.com << ": " << status.warning << "\n";
        }
    }
    if (library_) return *library_;

    // the platform reads the port map when the library opens its port at load
    if (!options_.port.empty()) {
        os::SetVariable(target_.variable, options_.port);
        // a library given by path may drive the other port than its name says
        if (!options_.library.empty()) os::SetVariable(MapVariable(3 - target_.com), options_.port);
    }
    LoadRequest request;
    request.module = target_.module;
    request.path = options_.library;
    library_ = std::make_unique<Deliverable>(request);

    int com = library_->ComNumber();
    if ((com == 1 || com == 2) && com != target_.com) {
        // a module named on the command line is what the user means to drive
        if (options_.moduleGiven) {
            std::string path = library_->Path();
            library_.reset();
            throw Failure("the library " + path + " is ACQDRV" + std::to_string(com) + " (it drives COM" +
                          std::to_string(com) + "), not " + target_.module + " as --module says");
        }
        target_ = LocatePort(com, options_.port);
        port_.reset();
    }
    return *library_;
}

void Session::CheckFirstReading(const Reading& reading) {
    if (firstReadingSeen_) return;
    firstReadingSeen_ = true;
    // characters without an end of line come from a device that is there
    if (!Silent(reading)) return;
    throw Failure("no reply from the device on " + PortLabel() +
                  " within a second: is the interface connected to this port and switched on?");
}

}  // namespace acq
