// The simulator as a child process of the benchmark: started with its
// options, its pseudo-terminal path read from its first line, stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct SimProcess {
    pid_t pid = -1;
    int control = -1;  // the simulator's stdin
    int output = -1;   // its stdout
    std::string pty;   // the slave path a client opens
};

// Starts the simulator and waits (a few seconds at most) for its "PTY <path>"
// line. Returns false with a reason in error; nothing is left running then.
bool StartSimulator(const std::string& program, const std::vector<std::string>& options, SimProcess& sim,
                    std::string& error);

// Asks the simulator to quit and waits for it; kills it when it does not go.
void StopSimulator(SimProcess& sim);

}  // namespace bench
