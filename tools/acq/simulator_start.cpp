// What the simulator's start is on every system: the wait for its ready line.
#include "simulator.h"

#include <string>

#include "errors.h"

namespace acq {

void Simulator::AwaitReady(const std::string& program, const std::string& ready) {
    // one deadline for the whole start, however the lines come
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
    std::string why;
    for (;;) {
        std::string said;
        const Ending ending = ReadLine(deadline, said);
        if (ending == Ending::Line && said.rfind(ready + " ", 0) == 0) {
            port_ = said.substr(ready.size() + 1);
            return;
        }
        if (ending == Ending::Line) continue;
        why = ending == Ending::TimedOut  ? "it printed no " + ready + " line within " + std::to_string(ANSWER_TIMEOUT_MS / 1000) + " s"
              : ending == Ending::TooLong ? "it printed more than " + std::to_string(MOST_LINE_BYTES) +
                                                " characters without a line end"
                                          : "it ended without printing its " + ready + " line";
        break;
    }
    const std::string said = Errors();
    Stop(false);
    throw Failure("the simulator " + program + " did not start: " + why + (said.empty() ? "" : "; it said: " + said));
}

}  // namespace acq
