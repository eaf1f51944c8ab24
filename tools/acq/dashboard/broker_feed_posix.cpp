// The feed's network side where a select() is safe: libmosquitto driven by
// mosquitto_loop on the feed's thread, which keeps the connection, tries
// again while the broker is away and paces its reads, so that what comes
// while a batch waits stays in the socket until the next.
#include <mosquitto.h>

#include <algorithm>

#include "bench_board.h"
#include "broker_feed.h"

namespace acq {

namespace {

// How long one wait for the broker lasts at most, so that the keep-alive is
// kept while nothing comes.
constexpr int LOOP_WAIT_MS = 1000;
// A batch reads this many messages at most, so that a flood still lets the
// board's readers in.
constexpr int MOST_BATCH_MESSAGES = 2000;

}  // namespace

void BrokerFeed::Start() {
    // a broker that is not there yet is tried again by the loop
    mosquitto_connect_async(client_, url_.host.c_str(), url_.port, FEED_KEEPALIVE_S);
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

void BrokerFeed::Loop() {
    while (!stopping_) {
        // waits for the broker's next message (or the keep-alive's moment)
        long long before = taken_;
        int rc = mosquitto_loop(client_, LOOP_WAIT_MS, 1);
        if (stopping_) break;
        if (rc != MOSQ_ERR_SUCCESS) {
            // lost, refused or never reached: again after a moment
            ++tries_;
            auto delay = std::chrono::seconds(std::min(FEED_RECONNECT_S * tries_, FEED_RECONNECT_MOST_S));
            if (!Pause(std::chrono::steady_clock::now() + delay)) break;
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
