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
    // For CLIENT, whose connection mosquitto_connect_async has begun; a lost
    // connection is tried again every RECONNECT_S seconds (the last try at
    // most MAX_RECONNECT_S after the one before).
    MqttNetwork(struct mosquitto* client, int reconnectS, int maxReconnectS);
    ~MqttNetwork();  // Stop(true) when still running
    MqttNetwork(const MqttNetwork&) = delete;
    MqttNetwork& operator=(const MqttNetwork&) = delete;

    // Starts the thread; a MOSQ_ERR_* code (MOSQ_ERR_SUCCESS when it runs).
    int Start();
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
