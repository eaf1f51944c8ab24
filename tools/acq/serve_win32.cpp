// log --serve in acq.exe: the live view's server is written on POSIX
// sockets, so acq.exe says so and logs nothing rather than log unseen.
#include "serve.h"

#include "errors.h"

namespace acq {

int RunLogServed(Session&, LogOptions, const std::string&) {
    throw Failure("log --serve (the live view) is not in acq.exe: log to a file with --csv and --plot, "
                  "or run the live view with acq on Linux");
}

}  // namespace acq
