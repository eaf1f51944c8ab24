// log --publish: the publisher set up around a log run, its password found,
// and its tally told.
#include "publish_log.h"

#include <iostream>

#include "errors.h"
#include "mqtt_login.h"
#include "os.h"
#include "run_publisher.h"

namespace acq {

// Replaces the same characters that IsTopicLevel refuses and cuts at its limit of 64 bytes, so the
// result passes that check. The two must change together.
std::string DefaultBenchName() {
    std::string bench = os::HostName();
    if (bench.empty()) return "bench";
    for (char& c : bench) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f) c = '-';
    }
    if (bench.size() > 64) bench.resize(64);
    return bench;
}

// OPTIONS is taken by value, so the publisher is added to this call's copy and the caller's list
// of watchers never holds a pointer to a local object.
int RunLogPublished(LogOptions options, const PublishRequest& request,
                    const std::function<int(const LogOptions&)>& run) {
    std::string why;
    std::optional<MqttUrl> url = ParseMqttUrl(request.url, &why);
    if (!url) throw UsageError("--publish " + request.url + ": " + why);
    if (url->tls && TlsAbsence() != nullptr) throw Failure(std::string("log --publish mqtts:// ") + TlsAbsence());
    PublishSettings settings;
    settings.bench = request.bench.empty() ? DefaultBenchName() : request.bench;
    if (!IsTopicLevel(settings.bench)) {
        throw UsageError("--bench " + settings.bench + ": give a name without /, + or # (64 characters at most)");
    }
    settings.caFile = request.caFile;
    settings.queueRows = request.queueRows;
    // TakeLogin changes the URL in place, so the copy into settings has to come after it, or the
    // publisher would miss a password from the file or the environment.
    TakeLogin(*url, request.passwordFile, request.caFile, "--publish");
    settings.url = *url;

    RunPublisher publisher(settings);
    publisher.Start();
    std::cerr << "log: publishing to " << ShownMqttUrl(*url) << " under " << publisher.Topic("") << "\n" << std::flush;
    options.watchers.push_back(&publisher);
    int code = 0;
    try {
        code = run(options);
    } catch (const std::exception& e) {
        // The publisher is told of the failure and finished before the exception goes on,
        // unchanged, to the caller. No tally is printed on this path.
        publisher.OnState(RunState::Failed, e.what());
        publisher.Finish();
        throw;
    }
    PublishTally tally = publisher.Finish();
    // With 3 rows dropped and 2 unsent the message says 5 could not be published; the exit code
    // stays the one that the run returned.
    long long lost = tally.dropped + tally.unsent;
    std::cerr << "log: " << tally.delivered << " of " << tally.rows << " rows published";
    if (lost > 0) {
        std::cerr << "; " << lost << " could not be (" << tally.dropped << " beyond the queue of "
                  << settings.queueRows << " rows while the broker was away, " << tally.unsent
                  << " still queued at the end); the CSV has every row";
    }
    std::cerr << "\n";
    return code;
}

}  // namespace acq
