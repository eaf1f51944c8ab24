// log --serve: the live view set up around a log run.
// the live view first: commands.h names the info subcommand RunInfo too
#include "live_view.h"

#include "serve.h"

#include <iostream>

#include "errors.h"

namespace acq {

int RunLogServed(Session& session, LogOptions options, const std::string& address) {
    std::optional<ServeAddress> where = ParseServeAddress(address);
    if (!where) throw UsageError("--serve " + address + ": give [HOST:]PORT, such as 8080, 0 or 0.0.0.0:8080");
    LiveView view(*where, options.dialect);
    view.Start();
    std::cerr << "log: live view at " << view.Url() << "\n"
              << "log: with the controls (stop, note): " << view.Url() << "#token=" << view.Token() << "\n";
    if (!IsLoopbackHost(where->host)) {
        std::cerr << "log: the view is served on " << where->host
                  << ": anyone on the network who can reach this machine can see the run (the controls still need the token)\n";
    }
    std::cerr << std::flush;
    options.watchers.push_back(&view);
    int code = 0;
    try {
        code = RunLog(session, options);
    } catch (const std::exception& e) {
        // the viewers learn why the run ended before acq says it
        view.OnState(RunState::Failed, e.what());
        view.Finish();
        throw;
    }
    view.Finish();
    return code;
}

}  // namespace acq
