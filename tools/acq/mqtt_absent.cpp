// An acq built without libmosquitto (a cross build, by default): --publish
// says so, before anything starts.
#include "errors.h"
#include "publish_log.h"

namespace acq {

int RunLogPublished(LogOptions, const PublishRequest&, const std::function<int(const LogOptions&)>&) {
    throw Failure(
        "log --publish needs MQTT, and this acq was built without it (no libmosquitto for its system): "
        "build acq where libmosquitto-dev is installed, or for Windows with "
        "-DACQ_MOSQUITTO_SOURCE_DIR=$(bash scripts/debian-source.sh mosquitto libmosquitto-dev)");
}

}  // namespace acq
