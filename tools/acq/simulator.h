// The device simulator (orphysim) as a child process for the demo: started
// on a pseudo-terminal, steered through its control lines, stopped at the end.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace acq {

// Where orphysim is: the path given, else next to acq (an installation),
// else in the build tree beside acq's own folder, else on PATH. Empty when
// none is found.
std::string FindSimulator(const std::string& given);

class Simulator {
public:
    // Starts program with options and waits for its "PTY <path>" line;
    // throws Failure with what the simulator said when it does not start.
    Simulator(const std::string& program, const std::vector<std::string>& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& PtyPath() const { return ptyPath_; }

    // Sends one control line and returns its answer line ("OK ...",
    // "ERR ..."); empty when the simulator does not answer within a few
    // seconds.
    std::string Command(const std::string& line);

private:
    std::string ReadLine();
    std::string Errors() const;

    pid_t pid_ = -1;
    int toSimulator_ = -1;
    int fromSimulator_ = -1;
    int errors_ = -1;  // an unlinked file that holds the simulator's notes
    std::string pending_;
    std::string ptyPath_;
};

}  // namespace acq
