// The device simulator (orphysim) as a child process for the demo: started
// on a pseudo-terminal, or on a free loopback TCP port where there are none,
// steered through its control lines, stopped at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace acq {

// Where orphysim is: the path given, else next to acq (an installation),
// else in the build tree beside acq's own folder, else on PATH (orphysim.exe
// on Windows). Empty when none is found.
std::string FindSimulator(const std::string& given);

// Whether this system gives pseudo-terminals: one is opened and closed again.
bool PtysAvailable();

// A command line that starts program with its arguments in the background,
// as this system's shell writes it: "PROGRAM ARGUMENTS &", or the command
// prompt's start "" "PROGRAM" ARGUMENTS (in a window of its own).
std::string InBackground(const std::string& program, const std::string& arguments);

// Where the simulator serves its device.
enum class SimulatorLine { Pty, Tcp };

class Simulator {
public:
    // Starts program with options and waits for its "PTY <path>" line (with
    // Tcp: started with --listen on 127.0.0.1, a free port, its "LISTEN
    // <url>" line), 5 s at most; throws Failure with what the simulator said
    // when it does not start, and leaves no process behind.
    Simulator(const std::string& program, const std::vector<std::string>& options,
              SimulatorLine line = SimulatorLine::Pty);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The port to map: the pty's path, or the socket:// URL.
    const std::string& Port() const { return port_; }
    SimulatorLine Line() const { return line_; }

    // Sends one control line and returns its answer line ("OK ...",
    // "ERR ..."); empty when the simulator does not answer within a few
    // seconds.
    std::string Command(const std::string& line);

    // Longest wait for one answer line of the simulator, and for its ready
    // line at the start: orphysim prints it within a second, under Wine too.
    static constexpr int ANSWER_TIMEOUT_MS = 5000;
    // Longest line taken from the simulator: its lines are a few dozen characters.
    static constexpr std::size_t MOST_LINE_BYTES = 4096;

private:
    enum class Ending { Line, TimedOut, TooLong, Closed };
    // Reads lines until the one that starts with ready and a space, and keeps
    // the rest of it as the port; otherwise stops the simulator and throws
    // Failure with why and what it said. The same on every system.
    void AwaitReady(const std::string& program, const std::string& ready);
    // The next line without its line end, read by deadline and never longer than a bound.
    Ending ReadLine(std::chrono::steady_clock::time_point deadline, std::string& line);
    // Asks the simulator to quit (gently) and kills it if it does not, or
    // kills it at once; closes the pipes.
    void Stop(bool gently);
    std::string Errors() const;

#ifdef _WIN32
    // handles: the child, the job that ends it with acq, the pipes' ends
    void* process_ = nullptr;
    void* job_ = nullptr;
    void* toSimulator_ = nullptr;
    void* fromSimulator_ = nullptr;
    void* errors_ = nullptr;  // a file deleted at its close that holds the simulator's notes
#else
    pid_t pid_ = -1;
    int toSimulator_ = -1;
    int fromSimulator_ = -1;
    int errors_ = -1;  // an unlinked file that holds the simulator's notes
#endif
    std::string pending_;
    std::string port_;
    SimulatorLine line_ = SimulatorLine::Pty;
};

}  // namespace acq
