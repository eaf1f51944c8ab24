// An acq built without libmosquitto or the live view (a cross build, by
// default): --publish and dashboard say so, before anything starts.
#include "dashboard.h"
#include "errors.h"
#include "publish_log.h"

namespace acq {

namespace {

[[noreturn]] void Absent(const char* what) {
    throw Failure(std::string(what) +
                  " needs MQTT, and this acq was built without it (no libmosquitto for its system): "
                  "build acq where libmosquitto-dev is installed, or with -DACQDRV_MQTT=ON");
}

}  // namespace

int RunLogPublished(LogOptions, const PublishRequest&, const std::function<int(const LogOptions&)>&) {
    Absent("log --publish");
}

int RunDashboard(const DashboardOptions&) { Absent("dashboard"); }

}  // namespace acq
