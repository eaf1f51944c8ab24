// log with --serve: the run shown live in a browser while it goes.
#pragma once

#include <string>

#include "commands.h"

namespace acq {

// Serves the live view on ADDRESS ([HOST:]PORT, checked), says where and with
// which token, runs the log with the view as one of its watchers, and lets
// the viewers take the last rows before it stops serving. Throws Failure
// when the address cannot be served, before the port is taken.
int RunLogServed(Session& session, LogOptions options, const std::string& address);

}  // namespace acq
