// The client's network side on libmosquitto's own thread (mosquitto_loop_start),
// which waits in select() and is woken through the client's socket pair
// whenever a message is handed to it.
#include "mqtt_network.h"

#include <mosquitto.h>

namespace acq {

MqttNetwork::MqttNetwork(struct mosquitto* client, int reconnectS, int maxReconnectS)
    : client_(client), reconnectS_(reconnectS), maxReconnectS_(maxReconnectS) {}

MqttNetwork::~MqttNetwork() {
    if (state_ != nullptr) Stop(true);
}

int MqttNetwork::Start(const char* host, int port, int keepaliveS, int& connected) {
    mosquitto_reconnect_delay_set(client_, static_cast<unsigned>(reconnectS_), static_cast<unsigned>(maxReconnectS_),
                                  false);
    // the thread first: a connect begun before it, whose CONNECT cannot be
    // written yet, leaves the client in its "new" state, where the thread
    // waits for good and never tries again
    int rc = mosquitto_loop_start(client_);
    if (rc == MOSQ_ERR_SUCCESS) state_ = client_;
    connected = mosquitto_connect_async(client_, host, port, keepaliveS);
    return rc;
}

void MqttNetwork::Wake() {}

void MqttNetwork::Stop(bool force) {
    if (state_ == nullptr) return;
    mosquitto_loop_stop(client_, force);
    state_ = nullptr;
}

}  // namespace acq
