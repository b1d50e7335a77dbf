// Direct MQTT connection: before activation the gateway waits on a short-lived session of its own,
// authenticated with its factory identity, for the pairing token (cloud protocol 46 on
// "d/ai/<uuid>") and hands region, token and cloud environment to its registered callbacks.
#pragma once

#include <stdint.h>

#define EVENT_MQTT_DIRECT_CONNECTED "mqtt.dir.con"
#define EVENT_MQTT_DIRECT_DISCONNECTED "mqtt.dir.disc"

#define MQTT_DIRECT_PROTOCOL 46
#define MQTT_DIRECT_TOKEN_CB_MAX 3

// Handed to the token callbacks: fixed-size fields without terminators (14 bytes).
#pragma pack(push, 1)
typedef struct {
    char region[2];
    char token[8];
    char env[4];
} direct_token_info;
#pragma pack(pop)

typedef void (*DIRECT_TOKEN_CB)(const direct_token_info *info);

// 0 when started or already started; the discovery's or the session's code otherwise.
int mqtt_direct_start(void);
// 0 when not started; otherwise the result of queueing the quit on "wq_system".
int mqtt_direct_stop(void);
// -2 for null; 0 when registered (or already); -24 when all three slots are taken.
int mqtt_direct_reg_token_cb(DIRECT_TOKEN_CB cb);
int mqtt_direct_is_connected(void);
// The cloud environment name (kept by pointer); "pro" while none is set.
void mqtt_direct_set_env(const char *env);

// The cloud endpoint discovery for an environment, which fills the broker fields of the
// activation record; 0 or a negative code. Until the cloud HTTP services provide it, a start
// without one uses the broker fields as they are.
typedef int (*MQTT_DIRECT_DISCOVERY_FUNC)(const char *env);
void mqtt_direct_set_discovery(MQTT_DIRECT_DISCOVERY_FUNC func);
