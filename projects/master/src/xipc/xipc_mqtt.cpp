#include "xipc_mqtt.h"

#include "process_utils.h"
#include "quarn_log.h"
#include "stTask.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace xipc {

namespace {

// Identifier of the client, "pro_" and the time of construction in seconds.
char s_client_id[128];

[[noreturn]] void fail(int line, int rc)
{
    char text[64];
    snprintf(text, sizeof(text), "line %d return code: %d", line, rc);
    nubra::Process_utils::exit(text, -1);
}

} // namespace

Xipc_mqtt::Xipc_mqtt(const char *host_, int port_) : port(port_), host(host_ ? host_ : "")
{
    int rc = mosquitto_lib_init();
    if (rc != MOSQ_ERR_SUCCESS)
        fail(12, rc);
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    QUARN_LOG_W("mosquitto_lib_version: %d.%d.%d", major, minor, revision);

    snprintf(s_client_id, sizeof(s_client_id), "pro_%ld", (long)time(nullptr));
    client = mosquitto_new(s_client_id, true, this);
    if (!client)
        nubra::Process_utils::exit("mosquitto_new failed!", -1);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);

    mosquitto_disconnect_callback_set(client, mqtt_on_disconnect);
    mosquitto_connect_callback_set(client, mqtt_on_connect);
    mosquitto_message_callback_set(client, mqtt_on_message);

    rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS)
        fail(38, rc);

    stTask_reg(monitor_task_name, monitor_period_ms, stTask_MonitorMqttState, this);
}

Xipc_mqtt::~Xipc_mqtt()
{
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        status_cb = nullptr;
        message_cb = nullptr;
    }
    // While the broker is away the loop thread keeps reconnecting and may never see the disconnect:
    // stop it by force.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    client = nullptr;
}

const char *Xipc_mqtt::client_id()
{
    return s_client_id;
}

bool Xipc_mqtt::mqtt_connect()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    int rc = mosquitto_connect_async(client, host.c_str(), port, keepalive);
    if (rc == MOSQ_ERR_ERRNO)
        QUARN_LOG_E("mosquitto_connect_async, %s", strerror(errno));
    return rc == MOSQ_ERR_SUCCESS;
}

bool Xipc_mqtt::mqtt_publish(const char *topic, const cJSON *msg)
{
    if (get_connect_status() != 1)
        return false;
    if (!topic || !msg)
        return false;
    char *text = cJSON_PrintUnformatted(msg);
    if (!text)
        return false;
    int rc;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        // The payload carries the terminating NUL: the UI process reads it as a C string.
        rc = mosquitto_publish(client, nullptr, topic, (int)strlen(text) + 1, text, qos, false);
    }
    cJSON_free(text);
    return rc == MOSQ_ERR_SUCCESS;
}

void Xipc_mqtt::mqtt_disconnect()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    mosquitto_disconnect(client);
}

void Xipc_mqtt::mqtt_reconnect()
{
    if (!reconnect_enabled)
        return;
    if (get_connect_status() != 1)
        return;
    stTask_reset_countdown(monitor_task_name);
    int rc = mosquitto_reconnect(client);
    if (rc != MOSQ_ERR_SUCCESS)
        fail(__LINE__, rc);
    // The subscriptions follow from the connect callback.
}

void Xipc_mqtt::set_connect_status_callback(status_callback cb)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    status_cb = std::move(cb);
}

void Xipc_mqtt::set_message_callback(message_callback cb)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    message_cb = std::move(cb);
}

void Xipc_mqtt::set_connect_status(int status)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    connect_status = status;
}

int Xipc_mqtt::get_connect_status()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return connect_status;
}

uint32_t Xipc_mqtt::stTask_MonitorMqttState(void *user, cJSON *msg)
{
    cJSON_Delete(msg);
    Xipc_mqtt *self = static_cast<Xipc_mqtt *>(user);
    if (!self)
        return 0;
    int s = self->get_connect_status();
    if (s == 0) {
        QUARN_LOG_W("Try to connect to the MQTT Broker2...");
        if (!self->mqtt_connect())
            QUARN_LOG_E("The connection to the MQTT broker cannot be executed!");
    }
    if (s == self->last_status)
        return 0;
    status_callback cb;
    {
        std::lock_guard<std::recursive_mutex> g(self->lock);
        cb = self->status_cb;
    }
    if (cb)
        cb(s);
    self->last_status = s;
    return 0;
}

void Xipc_mqtt::subscribe_topics()
{
    for (const char *t : topics) {
        QUARN_LOG_I("Subscribe topic \"%s\"", t);
        int rc = mosquitto_subscribe(client, nullptr, t, qos);
        if (rc == MOSQ_ERR_NO_CONN) {
            // The connection went away again: the next connect subscribes anew.
            QUARN_LOG_E("Subscribe Error! The connection will be disconnected..");
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            QUARN_LOG_E("Subscribe Error! The connection will be disconnected..");
            fail(__LINE__, rc);
        }
    }
}

void Xipc_mqtt::mqtt_on_connect(struct mosquitto *, void *obj, int rc)
{
    Xipc_mqtt *self = static_cast<Xipc_mqtt *>(obj);
    if (rc != 0) {
        QUARN_LOG_E("Failed to connect to server! rc: %d", rc);
        self->set_connect_status(0);
        return;
    }
    QUARN_LOG_I("The MQTT broker is successfully to connected!2");
    self->set_connect_status(1);
    // Every connect, the library's own reconnects included, subscribes the inbound topics again: a
    // clean session starts without subscriptions.
    self->subscribe_topics();
}

void Xipc_mqtt::mqtt_on_disconnect(struct mosquitto *, void *obj, int rc)
{
    Xipc_mqtt *self = static_cast<Xipc_mqtt *>(obj);
    if (rc != 0)
        QUARN_LOG_E("The client disconnects unexpected!2");
    else
        QUARN_LOG_W("The client disconnects due to <mosquitto_disconnect> execution.");
    self->set_connect_status(0);
}

void Xipc_mqtt::mqtt_on_message(struct mosquitto *, void *obj, const struct mosquitto_message *msg)
{
    Xipc_mqtt *self = static_cast<Xipc_mqtt *>(obj);
    if (!msg || !msg->topic)
        return;
    message_callback cb;
    {
        std::lock_guard<std::recursive_mutex> g(self->lock);
        cb = self->message_cb;
    }
    if (cb)
        cb(std::string(msg->topic), msg->payload, msg->payloadlen);
}

} // namespace xipc
