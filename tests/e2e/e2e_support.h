// End-to-end test support: the device simulator as a child process on a
// pseudo-terminal or a loopback TCP port, and fresh host processes that load
// a real deliverable.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace acqdrv::e2e {

// Where the simulator serves its device: its own pty, or a free port on
// 127.0.0.1 as raw TCP or as an RFC 2217 server (orphysim --listen).
enum class SimLine { Pty, Socket, Rfc2217 };
// "pty", "socket", "rfc2217", for test names.
const char* SimLineName(SimLine line);

// The simulator running on its own line; stopped when the object goes.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& options = {}, SimLine line = SimLine::Pty);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The port to give the library: the pty's path, or the URL it listens on.
    const std::string& path() const { return path_; }
    // The symlink given with --link, once the simulator has made it; else empty.
    const std::string& link() const { return link_; }
    // The simulator's process, for tests that stop and continue it.
    int pid() const { return pid_; }
    // Sends one control line and returns its one-line answer.
    std::string Command(const std::string& line);
    // Bytes the device received since the last call, as a string.
    std::string Received();

private:
    std::string ReadLine();
    int pid_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    std::string pending_;
    std::string path_;
    std::string link_;
};

// Path of a built deliverable: 1 for ACQDRV1, 2 for ACQDRV2.
std::string LibraryPath(int deliverable);

// The exported entry points of one loaded deliverable, bound by name.
struct Library {
    void* handle = nullptr;
    template <typename F>
    F* Bind(const char* name) const;
    void* Symbol(const char* name) const;
};

// Runs body in a fresh child process with the given environment entries set,
// after loading the deliverable with dlopen; expectations that fail in the
// child fail the test. Returns when the child has ended.
void InFreshHost(int deliverable, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::function<void(const Library&)>& body);

template <typename F>
F* Library::Bind(const char* name) const {
    return reinterpret_cast<F*>(Symbol(name));
}

// Bytes as hex, for readable failures.
std::string Hex(const std::string& bytes);

}  // namespace acqdrv::e2e
