// The broker's messages into the board, in batches: whatever has come is
// taken into the board, and its long polls are woken once for it, at most
// every FEED_BATCH. Thirty benches at 10 rows a second, each at its own
// moment, would otherwise wake the dashboard 300 times a second and each long
// poll as often. How the client's network side is driven is the system's own,
// chosen when acq is linked: broker_feed_posix.cpp reads the broker in
// batches on the feed's thread (mosquitto_loop, a select()), and
// broker_feed_win32.cpp leaves the reading to acq's event-driven MQTT network
// thread (publish/mqtt_network.h) while the feed's thread paces the batches.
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
// The feed's keep-alive with the broker, in seconds.
constexpr int FEED_KEEPALIVE_S = 10;
// Seconds before the next try to reach the broker: one more each try, to
// FEED_RECONNECT_MOST_S at most.
constexpr int FEED_RECONNECT_S = 1;
constexpr int FEED_RECONNECT_MOST_S = 4;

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
    // Waits until a message has been taken since TAKEN (or the feed is
    // stopped); false once stopped. For a network side that takes the
    // messages on a thread of its own.
    bool AwaitMessage(long long taken);

    BenchBoard& board_;
    MqttUrl url_;
    struct mosquitto* client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    int lastRefusal_ = 0;  // said once, not at every try
    int tries_ = 0;        // since the broker was last reached
    std::atomic<long long> taken_{0};  // messages taken, for the batch's end
    std::atomic<bool> idle_{false};     // the feed's thread waits in AwaitMessage
    std::mutex stopMu_;
    std::condition_variable stopCv_;
};

}  // namespace acq
