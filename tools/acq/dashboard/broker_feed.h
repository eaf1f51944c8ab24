// The broker's messages into the board, read in batches: libmosquitto's
// client on a thread of the dashboard's own that takes whatever has come, at
// most every FEED_BATCH, and then wakes the board's long polls once. Thirty
// benches at 10 rows a second, each at its own moment, would otherwise wake
// the dashboard 300 times a second and each long poll as often.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt_url.h"

struct mosquitto;
struct mosquitto_message;

namespace acq {

class BenchBoard;

// Batches at most this often: a row waits FEED_BATCH at most before a long
// poll has it, and the first row after a quiet moment not at all.
constexpr auto FEED_BATCH = std::chrono::milliseconds(40);

class BrokerFeed {
public:
    // Sets up the client for URL (its login and TLS); throws Failure when it
    // cannot be (a CA file that cannot be read).
    BrokerFeed(BenchBoard& board, const MqttUrl& url, const std::string& caFile);
    ~BrokerFeed();
    BrokerFeed(const BrokerFeed&) = delete;
    BrokerFeed& operator=(const BrokerFeed&) = delete;

    // Starts reaching the broker, and again whenever it is lost.
    void Start();
    // Leaves the broker and ends the thread.
    void Stop();

    bool Connected() const { return connected_.load(); }

private:
    static void OnConnect(struct mosquitto*, void* self, int rc);
    static void OnDisconnect(struct mosquitto*, void* self, int rc);
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
    void Loop();
    // Waits until WHEN, or less when the feed is stopped; false once stopped.
    bool Pause(std::chrono::steady_clock::time_point when);

    BenchBoard& board_;
    MqttUrl url_;
    struct mosquitto* client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    int lastRefusal_ = 0;  // said once, not at every try
    int tries_ = 0;        // since the broker was last reached
    long long taken_ = 0;  // messages taken, for the batch's end
    std::mutex stopMu_;
    std::condition_variable stopCv_;
};

}  // namespace acq
