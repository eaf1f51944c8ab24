// The run's messages through libmosquitto, whose network thread (mqtt_network.h) keeps the connection,
// tries again while the broker is away and sends again what it did not
// acknowledge.
#include "run_publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "errors.h"
#include "format.h"
#include "live_json.h"
#include "mqtt_login.h"
#include "os.h"

namespace acq {

namespace {

// mosquitto_lib_init is not thread-safe, so this flag lets it run once for the process, however
// many publishers start.
std::once_flag libraryReady;

// QoS 1 delivers at least once: a message sent again after a lost connection may reach a
// subscriber twice.
const int QOS = 1;

}  // namespace

std::string GoneStateJson() {
    return "{\"state\":\"gone\",\"why\":\"acq left without a word (killed, or its machine or network went away)\"}";
}

// The rows topic is joined once here because each row uses it: prefix "lab" and bench "b1" give
// "lab/b1/rows". stateJson_ starts as running, so a connection made before the first OnState has a
// state to publish.
RunPublisher::RunPublisher(PublishSettings settings) : settings_(std::move(settings)) {
    rowsTopic_ = Topic("rows");
    rowJson_.reserve(512);
    stateJson_ = StateJson(RunState::Running, "");
}

// Finish clears looping_, so the disconnect and stop happen here only when the run ended without
// it. The network must stop before the client is destroyed, because its thread works on client_. A
// Start that threw leaves looping_ false, yet may leave a client to free.
RunPublisher::~RunPublisher() {
    if (client_ != nullptr) {
        if (looping_) {
            mosquitto_disconnect(client_);
            network_->Stop(true);
        }
        mosquitto_destroy(client_);
    }
}

std::string RunPublisher::Topic(const char* leaf) const {
    return settings_.url.prefix + "/" + settings_.bench + "/" + leaf;
}

void RunPublisher::Start() {
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    // The process id keeps two acq processes of one bench on one machine apart: a broker closes
    // the older connection when a second client arrives with the same id.
    std::string id = "acq-" + settings_.bench + "-" + std::to_string(os::ProcessId());
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) throw Failure("--publish: cannot set up the MQTT client (out of memory)");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, &RunPublisher::OnConnect);
    mosquitto_disconnect_callback_set(client_, &RunPublisher::OnDisconnect);
    mosquitto_publish_callback_set(client_, &RunPublisher::OnPublish);
    // the queue is ours: the client may keep every row of it in flight
    mosquitto_max_inflight_messages_set(client_, 100);
    const MqttUrl& url = settings_.url;
    SetUpLogin(client_, url, settings_.caFile, "--publish");
    std::string gone = GoneStateJson();
    // The will travels in the CONNECT packet, so it has to be set before the network starts. It is
    // retained on the topic of the live state, which it therefore replaces.
    mosquitto_will_set(client_, Topic("state").c_str(), static_cast<int>(gone.size()), gone.data(), QOS, true);
    // a broker that is not there yet is tried again by the client's thread
    network_.emplace(client_, RECONNECT_S, RECONNECT_S * 2);
    int connected = MOSQ_ERR_SUCCESS;
    int rc = network_->Start(url.host.c_str(), url.port, KEEPALIVE_S, connected);
    if (connected != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mu_);
        lastError_ = connected == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(connected);
    }
    if (rc != MOSQ_ERR_SUCCESS) throw Failure(std::string("--publish: cannot start the MQTT client: ") + mosquitto_strerror(rc));
    looping_ = true;
}

void RunPublisher::OnConnect(struct mosquitto*, void* self, int rc) {
    auto* me = static_cast<RunPublisher*>(self);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(me->mu_);
        me->lastError_ = mosquitto_connack_string(rc);
        return;
    }
    std::lock_guard<std::mutex> lock(me->mu_);
    // connected_ must be true before the calls below, or PublishRetained would only mark its
    // message as owed again. mu_ stays held to the end, so the held rows go out in the order they
    // were taken, ahead of any row OnRow brings meanwhile.
    me->connected_ = true;
    me->everConnected_ = true;
    // a broker that restarted without keeping retained messages learns them again
    if (me->info_) me->PublishRetained("run", me->RunPayload());
    if (me->info_ || me->retainedOwed_) me->PublishRetained("state", me->stateJson_);
    me->retainedOwed_ = false;
    for (const std::string& row : me->held_) me->HandOverRow(row);
    me->held_.clear();
}

void RunPublisher::OnDisconnect(struct mosquitto*, void* self, int) {
    auto* me = static_cast<RunPublisher*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->connected_ = false;
}

void RunPublisher::OnPublish(struct mosquitto*, void* self, int mid) {
    auto* me = static_cast<RunPublisher*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    // Rows and retained messages share this callback, and a mid found in controlMids_ must not
    // count as a delivered row. The publishing side holds mu_ until the mid is stored, so an
    // acknowledgement that comes early waits for the lock.
    auto control = std::find(me->controlMids_.begin(), me->controlMids_.end(), mid);
    if (control != me->controlMids_.end()) {
        me->controlMids_.erase(control);
        return;
    }
    if (me->pending_ > 0) --me->pending_;
    ++me->tally_.delivered;
}

void RunPublisher::PublishRetained(const char* leaf, const std::string& payload) {
    // while the broker is away the latest run and state go once it is back
    if (!connected_.load()) {
        // No payload is kept: OnConnect builds the run afresh and sends the latest stateJson_, so
        // several changes made while the broker is away shrink to one message per topic.
        retainedOwed_ = true;
        return;
    }
    int mid = 0;
    int rc = mosquitto_publish(client_, &mid, Topic(leaf).c_str(), static_cast<int>(payload.size()), payload.data(), QOS, true);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) controlMids_.push_back(mid);
    if (network_) network_->Wake();
}

std::string RunPublisher::RunPayload() const {
    RunSnapshot snapshot;
    snapshot.info = info_ ? &*info_ : nullptr;
    snapshot.started = info_.has_value();
    snapshot.state = state_;
    snapshot.why = why_;
    snapshot.rows = tally_.rows;
    snapshot.missing = missing_;
    return RunJson(snapshot);
}

void RunPublisher::OnStart(const RunInfo& info) {
    std::lock_guard<std::mutex> lock(mu_);
    info_ = info;
    PublishRetained("run", RunPayload());
}

void RunPublisher::OnRow(const RunRow& row) {
    std::lock_guard<std::mutex> lock(mu_);
    ++tally_.rows;
    for (const auto& value : row.values) {
        if (!value) ++missing_;
    }
    // The bound covers rows held here and rows the client still awaits an acknowledgement for, so
    // it also applies while connected. With queueRows at 100, 60 pending and 40 held, the next row
    // is dropped.
    if (pending_ + static_cast<long long>(held_.size()) >= static_cast<long long>(settings_.queueRows)) {
        ++tally_.dropped;
        return;
    }
    rowJson_.clear();
    AppendRowJson(rowJson_, row);
    if (!connected_.load()) {
        held_.push_back(rowJson_);
        return;
    }
    HandOverRow(rowJson_);
    network_->Wake();
}

void RunPublisher::HandOverRow(const std::string& json) {
    int mid = 0;
    // a connection lost meanwhile: the client keeps the message and sends it again once back
    int rc = mosquitto_publish(client_, &mid, rowsTopic_.c_str(), static_cast<int>(json.size()), json.data(), QOS, false);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
        ++pending_;
    } else {
        ++tally_.dropped;
    }
}

void RunPublisher::OnState(RunState state, const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = state;
    why_ = why;
    stateJson_ = StateJson(state, why);
    PublishRetained("state", stateJson_);
    // the run's description carries the state and the counts too
    if (info_) PublishRetained("run", RunPayload());
}

PublishTally RunPublisher::Finish() {
    // Never started, or already finished: a second call returns the same tally without waiting.
    if (client_ == nullptr || !looping_) return tally_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(FINISH_PATIENCE_S);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Retained messages must be through as well as rows, or the broker could keep an
            // outdated state. The lock ends with this block so that the callbacks can bring the
            // counts down during the sleep.
            if (pending_ == 0 && held_.empty() && controlMids_.empty() && !retainedOwed_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a deliberate disconnect the broker discards the will, so "gone" does not overwrite the
    // final state.
    mosquitto_disconnect(client_);
    network_->Stop(!connected_.load());
    looping_ = false;
    std::lock_guard<std::mutex> lock(mu_);
    // Each row ends in one count: 100 rows with 90 delivered and 3 dropped leave 7 unsent.
    tally_.unsent = pending_ + static_cast<long long>(held_.size());
    return tally_;
}

}  // namespace acq
