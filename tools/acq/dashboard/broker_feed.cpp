// The dashboard's MQTT client: its set-up and what it does with the
// broker's words. Its network side is driven by the system's
// broker_feed_*.cpp.
#include "broker_feed.h"

#include <mosquitto.h>

#include <iostream>
#include <utility>

#include "bench_board.h"
#include "errors.h"
#include "mqtt_login.h"
#include "os.h"

namespace acq {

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
    // the feed's thread is woken only when it waits for a batch to begin
    if (me->idle_.load()) {
        std::lock_guard<std::mutex> lock(me->stopMu_);
        me->stopCv_.notify_all();
    }
}

bool BrokerFeed::Pause(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(stopMu_);
    return !stopCv_.wait_until(lock, when, [this] { return stopping_.load(); });
}

}  // namespace acq
