// The feed's network side on Windows: acq's MQTT network thread
// (publish/mqtt_network_win32.cpp, which waits on Winsock events, never in
// select()) keeps the connection, tries again while the broker is away and
// takes each message into the board as it comes; the feed's thread only
// paces the batches, waking the board's long polls at most every FEED_BATCH.
#include <mosquitto.h>

#include <iostream>

#include "bench_board.h"
#include "broker_feed.h"
#include "mqtt_network.h"

namespace acq {

bool BrokerFeed::AwaitMessage(long long taken) {
    std::unique_lock<std::mutex> lock(stopMu_);
    idle_ = true;
    stopCv_.wait(lock, [this, taken] { return stopping_.load() || taken_.load() != taken; });
    idle_ = false;
    return !stopping_.load();
}

void BrokerFeed::Start() {
    thread_ = std::thread([this] { Loop(); });
}

void BrokerFeed::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    thread_.join();
}

void BrokerFeed::Loop() {
    MqttNetwork network(client_, FEED_RECONNECT_S, FEED_RECONNECT_MOST_S);
    int connected = MOSQ_ERR_SUCCESS;
    // a broker that is not there yet is tried again by the network thread
    if (network.Start(url_.host.c_str(), url_.port, FEED_KEEPALIVE_S, connected) != MOSQ_ERR_SUCCESS) {
        std::cerr << "dashboard: cannot start the MQTT client's network thread\n" << std::flush;
        return;
    }
    long long ended = taken_;
    // the first message after a quiet moment ends its batch at once
    while (AwaitMessage(ended)) {
        auto batchStart = std::chrono::steady_clock::now();
        ended = taken_;
        board_.EndBatch();
        // what comes next waits for the next batch
        if (!Pause(batchStart + FEED_BATCH)) break;
    }
    mosquitto_disconnect(client_);
    // the DISCONNECT goes once written, at once when the broker is away
    network.Wake();
    network.Stop(!connected_.load());
}

}  // namespace acq
