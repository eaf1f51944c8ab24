// A libmosquitto built without TLS (the Windows acq's: Debian has no OpenSSL
// for mingw-w64): mqtts:// is refused before anything starts.
#include "mqtt_login.h"

namespace acq {

const char* TlsAbsence() {
    return "needs TLS, and this acq's MQTT client was built without it (there is no OpenSSL for its system): "
           "publish to an mqtt:// broker on the lab's own network, or run acq where libmosquitto-dev is installed";
}

}  // namespace acq
