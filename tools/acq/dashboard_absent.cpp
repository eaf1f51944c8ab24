// An acq built without the dashboard (without libmosquitto or the live
// view's web server): dashboard says so, before anything starts.
#include "dashboard.h"
#include "errors.h"

namespace acq {

int RunDashboard(const DashboardOptions&) {
    throw Failure(
        "dashboard needs MQTT and the live view's web server, and this acq was built without them: "
        "run the dashboard from an acq built on Linux with libmosquitto-dev and libcpp-httplib-dev "
        "(the benches may publish from any acq)");
}

}  // namespace acq
