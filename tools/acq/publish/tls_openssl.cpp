// The system's libmosquitto speaks TLS (through OpenSSL): mqtts:// is there.
#include "mqtt_login.h"

namespace acq {

const char* TlsAbsence() { return nullptr; }

}  // namespace acq
