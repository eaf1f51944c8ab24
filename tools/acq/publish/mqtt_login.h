// How acq logs in to a broker: the password from a file, the environment or
// the URL, and TLS with the system's CA store or a CA file.
#pragma once

#include <string>

#include "mqtt_url.h"

struct mosquitto;

namespace acq {

// The environment variable that may hold the broker's password.
constexpr const char* PASSWORD_VARIABLE = "ACQ_MQTT_PASSWORD";

// Puts the password into URL: the first line of PASSWORD_FILE when given,
// else ACQ_MQTT_PASSWORD when set, else what the URL says. Throws Failure
// for a file that cannot be read, UsageError for a password without a user
// or a CA file for a broker without TLS. WHAT names the command ("--publish").
void TakeLogin(MqttUrl& url, const std::string& passwordFile, const std::string& caFile, const std::string& what);

// Why this acq cannot reach an mqtts:// broker (its libmosquitto was built
// without TLS), nullptr where it can: tls_openssl.cpp or tls_absent.cpp,
// chosen with the libmosquitto acq is linked with.
const char* TlsAbsence();

// User, password and TLS set on CLIENT as URL says. Throws Failure when TLS
// cannot be set up (a CA file that cannot be read).
void SetUpLogin(struct mosquitto* client, const MqttUrl& url, const std::string& caFile, const std::string& what);

}  // namespace acq
