// The dashboard's MQTT client: libmosquitto driven by mosquitto_loop on our
// thread, which keeps the connection, tries again while the broker is away
// and paces its reads.
#include "broker_feed.h"

#include <mosquitto.h>

#include <algorithm>
#include <iostream>

#include "bench_board.h"
#include "errors.h"
#include "mqtt_login.h"
#include "os.h"

namespace acq {

namespace {

constexpr int KEEPALIVE_S = 10;
// Seconds before the next try to reach the broker: one more each try, to this at most.
constexpr int RECONNECT_S = 1;
constexpr int RECONNECT_MOST_S = 4;
// How long one wait for the broker lasts at most, so that the keep-alive is
// kept while nothing comes.
constexpr int LOOP_WAIT_MS = 1000;
// A batch reads this many messages at most, so that a flood still lets the
// board's readers in.
constexpr int MOST_BATCH_MESSAGES = 2000;

}  // namespace

BrokerFeed::BrokerFeed(BenchBoard& board, const MqttUrl& url, const std::string& caFile) : board_(board), url_(url) {
    mosquitto_lib_init();
    std::string id = "acq-dashboard-" + std::to_string(os::ProcessId());
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) throw Failure("dashboard: cannot set up the MQTT client (out of memory)");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // our thread runs the loop, the main one leaves the broker at the end
    mosquitto_threaded_set(client_, true);
    mosquitto_connect_callback_set(client_, &BrokerFeed::OnConnect);
    mosquitto_disconnect_callback_set(client_, &BrokerFeed::OnDisconnect);
    mosquitto_message_callback_set(client_, &BrokerFeed::OnMessage);
    try {
        SetUpLogin(client_, url_, caFile, "dashboard");
    } catch (...) {
        mosquitto_destroy(client_);
        throw;
    }
}

BrokerFeed::~BrokerFeed() {
    Stop();
    mosquitto_destroy(client_);
}

void BrokerFeed::OnConnect(struct mosquitto* client, void* self, int rc) {
    auto* me = static_cast<BrokerFeed*>(self);
    if (rc != 0) {
        if (std::exchange(me->lastRefusal_, rc) != rc) {
            std::cerr << "dashboard: the broker refused: " << mosquitto_connack_string(rc) << "\n" << std::flush;
        }
        return;
    }
    me->lastRefusal_ = 0;
    me->tries_ = 0;
    me->connected_ = true;
    std::cerr << "dashboard: subscribed to " << me->url_.prefix << "/+/run, rows and state\n" << std::flush;
    for (const char* leaf : {"run", "rows", "state"}) {
        std::string topic = me->url_.prefix + "/+/" + leaf;
        // QoS 0: with a clean session nothing outlives a lost connection, so
        // QoS 1 would only add an acknowledgement to send for every row
        mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
    }
}

void BrokerFeed::OnDisconnect(struct mosquitto*, void* self, int rc) {
    auto* me = static_cast<BrokerFeed*>(self);
    if (me->connected_.exchange(false) && rc != 0) {
        std::cerr << "dashboard: lost the broker; trying again (the page shows what it last said)\n" << std::flush;
    }
}

void BrokerFeed::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* me = static_cast<BrokerFeed*>(self);
    std::string_view payload(static_cast<const char*>(message->payload), message->payload != nullptr ? message->payloadlen : 0);
    me->board_.Take(message->topic != nullptr ? message->topic : "", payload, BoardClock::now());
    ++me->taken_;
}

void BrokerFeed::Start() {
    // a broker that is not there yet is tried again by the loop
    mosquitto_connect_async(client_, url_.host.c_str(), url_.port, KEEPALIVE_S);
    thread_ = std::thread([this] { Loop(); });
}

void BrokerFeed::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    // wakes the loop's wait through libmosquitto's own pipe
    mosquitto_disconnect(client_);
    thread_.join();
}

bool BrokerFeed::Pause(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(stopMu_);
    return !stopCv_.wait_until(lock, when, [this] { return stopping_.load(); });
}

void BrokerFeed::Loop() {
    while (!stopping_) {
        // waits for the broker's next message (or the keep-alive's moment)
        long long before = taken_;
        int rc = mosquitto_loop(client_, LOOP_WAIT_MS, 1);
        if (stopping_) break;
        if (rc != MOSQ_ERR_SUCCESS) {
            // lost, refused or never reached: again after a moment
            ++tries_;
            if (!Pause(std::chrono::steady_clock::now() + std::chrono::seconds(std::min(RECONNECT_S * tries_, RECONNECT_MOST_S)))) break;
            mosquitto_reconnect_async(client_);
            continue;
        }
        if (taken_ == before) continue;
        auto batchStart = std::chrono::steady_clock::now();
        // everything else that has come meanwhile joins the batch
        for (int n = 0; n < MOST_BATCH_MESSAGES; ++n) {
            long long had = taken_;
            if (mosquitto_loop(client_, 0, 1) != MOSQ_ERR_SUCCESS || taken_ == had) break;
        }
        board_.EndBatch();
        // what comes next waits for the next batch
        if (!Pause(batchStart + FEED_BATCH)) break;
    }
    mosquitto_disconnect(client_);
    // the DISCONNECT leaves with the loop's last write
    mosquitto_loop(client_, 0, 1);
}

}  // namespace acq
