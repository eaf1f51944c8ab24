// A log run published to an MQTT broker, as a RunWatcher: under
// PREFIX/BENCH/ the run's description ("run", retained), each row ("rows",
// QoS 1) and the run's state ("state", retained; the broker gives "gone" in
// its place when acq dies without a word). A network thread of the client's
// (mqtt_network.h) talks to the broker, and the log's thread only hands each
// row to it; while the broker is away rows wait in a bounded queue, and those
// that do not fit are counted, never waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt_network.h"
#include "mqtt_url.h"
#include "run_record.h"

struct mosquitto;

namespace acq {

// Rows held for the broker while it is away: at 10 rows a second, over a
// quarter of an hour; a row's message is under 200 bytes for 14 channels.
constexpr std::size_t QUEUE_ROWS = 10000;
// Seconds between two tries to reach the broker again.
constexpr int RECONNECT_S = 1;
// Seconds of silence after which the broker takes acq as gone.
constexpr int KEEPALIVE_S = 10;
// At the end, how long the rows still queued may take to reach the broker.
constexpr int FINISH_PATIENCE_S = 5;

struct PublishSettings {
    MqttUrl url;
    std::string bench;     // one topic level
    std::string caFile;    // "" for the system's CA store (mqtts only)
    std::size_t queueRows = QUEUE_ROWS;
};

// What became of the run's rows, said at the end.
struct PublishTally {
    long long rows = 0;       // rows the log gave
    long long delivered = 0;  // acknowledged by the broker
    long long dropped = 0;    // did not fit in the queue while the broker was away
    long long unsent = 0;     // still queued when acq had to stop waiting
};

// "gone": the state the broker publishes when acq's connection dies.
std::string GoneStateJson();

class RunPublisher final : public RunWatcher {
public:
    explicit RunPublisher(PublishSettings settings);
    ~RunPublisher() override;
    RunPublisher(const RunPublisher&) = delete;
    RunPublisher& operator=(const RunPublisher&) = delete;

    // Sets up the client and starts trying to reach the broker; the run need
    // not wait for it. Throws Failure when the client cannot be set up (a CA
    // file that cannot be read).
    void Start();
    // Lets the queued rows go for FINISH_PATIENCE_S at most, leaves the broker
    // cleanly (the retained state stays as the run ended) and tells the tally.
    PublishTally Finish();

    bool Connected() const { return connected_.load(); }
    std::string Topic(const char* leaf) const;

    void OnStart(const RunInfo& info) override;
    void OnRow(const RunRow& row) override;
    void OnState(RunState state, const std::string& why) override;

private:
    static void OnConnect(struct mosquitto*, void* self, int rc);
    static void OnDisconnect(struct mosquitto*, void* self, int rc);
    static void OnPublish(struct mosquitto*, void* self, int mid);
    void PublishRetained(const char* leaf, const std::string& payload);  // with mu_ held
    void HandOverRow(const std::string& json);                           // with mu_ held, connected
    std::string RunPayload() const;                                        // with mu_ held

    PublishSettings settings_;
    struct mosquitto* client_ = nullptr;
    std::optional<MqttNetwork> network_;
    bool looping_ = false;
    std::string rowsTopic_;

    mutable std::mutex mu_;
    std::optional<RunInfo> info_;
    std::string stateJson_;
    RunState state_ = RunState::Running;
    std::string why_;
    std::string rowJson_;       // reused for each row
    std::vector<int> controlMids_;  // run and state messages not yet acknowledged
    long long pending_ = 0;     // row messages handed to the client, not yet acknowledged
    // Rows taken while the broker is away, handed to the client once it is
    // back: libmosquitto loses a message handed to it while it reconnects
    // (between its reset of the messages in flight and its new socket),
    // so nothing is handed to it until it has connected.
    std::deque<std::string> held_;
    bool retainedOwed_ = false;  // a run or state left for the broker's return
    PublishTally tally_;
    long long missing_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<bool> everConnected_{false};
    std::string lastError_;
};

}  // namespace acq
