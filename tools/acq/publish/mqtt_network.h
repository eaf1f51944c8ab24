// libmosquitto's network side for one client, on a thread of its own: the
// connection begun, kept alive, read and written, and tried again while the
// broker is away. One implementation a system, chosen when acq is linked:
// mqtt_network_thread.cpp leaves it to libmosquitto's own thread (a select()
// loop), mqtt_network_win32.cpp waits on Winsock events instead, as the
// library's network line does (under Wine 8 a select() with a time-out can
// kill the wineserver, and every program of the prefix waits for good).
#pragma once

struct mosquitto;

namespace acq {

class MqttNetwork {
public:
    // For CLIENT; a connection that fails or is lost is tried again after
    // RECONNECT_S seconds, then every MAX_RECONNECT_S at most.
    MqttNetwork(struct mosquitto* client, int reconnectS, int maxReconnectS);
    ~MqttNetwork();  // Stop(true) when still running
    MqttNetwork(const MqttNetwork&) = delete;
    MqttNetwork& operator=(const MqttNetwork&) = delete;

    // Begins the connection to HOST:PORT (its first try's MOSQ_ERR_* code in
    // CONNECTED: one that failed is tried again) and starts the thread;
    // returns MOSQ_ERR_SUCCESS when the thread runs.
    int Start(const char* host, int port, int keepaliveS, int& connected);
    // A message was handed to the client: the thread sends it without waiting.
    void Wake();
    // Ends the thread once what the client holds to send (a DISCONNECT given
    // before) is written, or at once with FORCE (the broker is away).
    void Stop(bool force);

private:
    struct mosquitto* client_;
    int reconnectS_;
    int maxReconnectS_;
    void* state_ = nullptr;  // the system's own (a thread and its events)
};

}  // namespace acq
