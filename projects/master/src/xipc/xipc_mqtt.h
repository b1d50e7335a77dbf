// xipc::Xipc_mqtt: the master's client of the panel's own MQTT broker (127.0.0.1:1883), transport of
// the UI link.
//
// One libmosquitto client with the library's network thread. The task "z8task_montiorMqttState"
// (every 2000 ms, tick thread) starts a connection whenever the status reads 0 and reports sampled
// status changes to the owner. Every successful connect (the monitor's or the library's own
// reconnect) subscribes the three inbound topics, so the master is never left deaf. Every message is
// handed to the owner's callback; publications are JSON trees sent as unformatted text with the
// terminating NUL, QoS 2.
#pragma once

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <functional>
#include <mutex>
#include <string>

namespace xipc {

class Xipc_mqtt {
public:
    using status_callback = std::function<void(int status)>;
    using message_callback = std::function<void(const std::string &topic, const void *payload, int len)>;

    // Creates the client, starts the network thread and registers the monitor task; nothing is
    // connected until the first monitor run. The port is 1883 in the product; tests may give another.
    // Failures end the process (exit code -1).
    explicit Xipc_mqtt(const char *host, int port = 1883);
    // Stops the network thread and destroys the client (components live for the process; this
    // serves tests). The monitor task stays registered: tests reset the scheduler themselves.
    ~Xipc_mqtt();
    Xipc_mqtt(const Xipc_mqtt &) = delete;
    Xipc_mqtt &operator=(const Xipc_mqtt &) = delete;

    bool mqtt_connect();
    // Publishes msg (kept by the caller) on topic. False when not connected, when the text cannot be
    // made or when the library refuses.
    bool mqtt_publish(const char *topic, const cJSON *msg);
    void mqtt_disconnect();
    void mqtt_reconnect();

    void set_connect_status_callback(status_callback cb);
    void set_message_callback(message_callback cb);
    void set_connect_status(int status);
    int get_connect_status();

    // Body of the task "z8task_montiorMqttState"; returns 0.
    static uint32_t stTask_MonitorMqttState(void *user, cJSON *msg);

    // The client identifier of the last construction ("pro_<seconds>").
    static const char *client_id();

    static constexpr const char *monitor_task_name = "z8task_montiorMqttState";
    static constexpr int monitor_period_ms = 2000;

private:
    static void mqtt_on_connect(struct mosquitto *mosq, void *obj, int rc);
    static void mqtt_on_disconnect(struct mosquitto *mosq, void *obj, int rc);
    static void mqtt_on_message(struct mosquitto *mosq, void *obj, const struct mosquitto_message *msg);
    void subscribe_topics();

    int port;
    int keepalive = 5;
    int qos = 2;
    const char *topics[3] = {"go2master", "omvex2master", "ui2master"};
    std::string host;
    struct mosquitto *client = nullptr;
    std::recursive_mutex lock;
    int connect_status = 0;
    status_callback status_cb;
    message_callback message_cb;
    bool reconnect_enabled = false;

    // Last status seen by the monitor (tick thread only).
    int last_status = 0;
};

} // namespace xipc
