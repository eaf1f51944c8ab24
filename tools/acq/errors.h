// The ways a run of acq fails: a bad command line (exit code 2), a failure on
// the way to the device (exit code 1), and a device lost during a log (3).
#pragma once

#include <stdexcept>
#include <string>

namespace acq {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_TO_RUN = 1;
// A log whose device stopped answering during the run: what was taken is kept.
constexpr int EXIT_DEVICE_LOST = 3;

// A command line that names something that does not exist or a value out of
// range; nothing has been done when it is thrown.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A library, a port or a device that is not there or does not answer.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace acq
