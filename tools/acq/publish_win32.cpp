// log --publish and dashboard in acq.exe: both speak MQTT through libmosquitto
// and serve the page on POSIX sockets, neither of which acq.exe carries, so
// acq.exe says so before anything starts rather than log unpublished.
#include "dashboard.h"
#include "errors.h"
#include "publish_log.h"

namespace acq {

int RunLogPublished(LogOptions, const PublishRequest&, const std::function<int(const LogOptions&)>&) {
    throw Failure("log --publish (MQTT) is not in acq.exe: log to a file with --csv and --plot, "
                  "or publish the run with acq on Linux");
}

int RunDashboard(const DashboardOptions&) {
    throw Failure("dashboard (MQTT) is not in acq.exe: run the dashboard with acq on Linux, "
                  "and open its page from any browser");
}

}  // namespace acq
