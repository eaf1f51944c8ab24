// log with --publish: the run published to an MQTT broker while it goes.
#pragma once

#include <functional>
#include <string>

#include "commands.h"
#include "run_publisher.h"

namespace acq {

// What the command line gave for --publish.
struct PublishRequest {
    std::string url;           // mqtt[s]://[USER[:PASSWORD]@]BROKER[:PORT]/PREFIX
    std::string bench;         // "" for the host's name
    std::string passwordFile;  // "" for none: then ACQ_MQTT_PASSWORD, then the URL
    std::string caFile;        // "" for the system's CA store
    std::size_t queueRows = QUEUE_ROWS;
};

// The host's name as a topic level: "bench-3" stays, "a/b" gives "a-b".
std::string DefaultBenchName();

// Publishes the run that RUN takes with OPTIONS (a publisher among its
// watchers) and says at the end what became of its rows. The log itself is
// never held up by the broker; the exit code is the log's. Throws UsageError
// for a malformed URL or bench name, Failure for a password file that cannot
// be read, before anything starts.
int RunLogPublished(LogOptions options, const PublishRequest& request,
                    const std::function<int(const LogOptions&)>& run);

}  // namespace acq
