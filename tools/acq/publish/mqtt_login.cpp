// The broker's password and TLS, shared by the publisher and the dashboard.
#include "mqtt_login.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "errors.h"

namespace acq {

// A named file wins even when its first line is empty: it replaces the URL's password and sets
// hasPassword. An environment variable that is set but empty counts as absent, so the URL's
// password stays.
void TakeLogin(MqttUrl& url, const std::string& passwordFile, const std::string& caFile, const std::string& what) {
    if (!caFile.empty() && !url.tls) throw UsageError("--ca-file is for an mqtts:// broker");
    const char* fromEnvironment = std::getenv(PASSWORD_VARIABLE);
    if (!passwordFile.empty()) {
        std::ifstream in(passwordFile, std::ios::binary);
        if (!in) throw Failure("--password-file " + passwordFile + ": cannot be read");
        std::string line;
        std::getline(in, line);
        // Binary mode leaves the CR of a CRLF line ending in place, so "pw\r\n" gives "pw"; spaces
        // are kept.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        url.password = line;
        url.hasPassword = true;
    } else if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        url.password = fromEnvironment;
        url.hasPassword = true;
    }
    // Checked last, so that a password from any of the three sources needs a user in the URL.
    if (url.hasPassword && url.user.empty()) {
        throw UsageError(what + ": a password needs a user: mqtt://USER@BROKER/PREFIX");
    }
}

void SetUpLogin(struct mosquitto* client, const MqttUrl& url, const std::string& caFile, const std::string& what) {
    if (!url.user.empty()) {
        // A null password sends the user name alone, which differs from an empty password.
        mosquitto_username_pw_set(client, url.user.c_str(), url.hasPassword ? url.password.c_str() : nullptr);
    }
    if (!url.tls) return;
    int rc;
    if (caFile.empty()) {
        rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    } else {
        // Tested first so that the message can name the unreadable file.
        if (access(caFile.c_str(), R_OK) != 0) throw Failure("--ca-file " + caFile + ": cannot be read");
        rc = mosquitto_tls_set(client, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) throw Failure(what + ": cannot set up TLS: " + mosquitto_strerror(rc));
}

}  // namespace acq
