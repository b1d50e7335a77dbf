// Services of the cloud MQTT layer used by the runtime: the extension-request registry of cloud
// protocol 55 and the synchronous custom publish.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define MQC_ERR_OFFLINE (-5890) // "mqc is offline"

// Handler of one "reqType" of protocol 55: called in the MQTT receiving path with the request tree.
typedef int (*MQC_EXT_PROTO_CB)(cJSON *req);

// 0, -4 when the name is already registered, -3 without memory, -2 for a null argument.
int mqc_ng_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler);
// The handler registered under req_type, or null.
MQC_EXT_PROTO_CB mqc_ng_find_ext_proto(const char *req_type);

// Publishes len bytes on topic and waits for the publish to complete; the time-out argument goes
// to the MQTT client unchanged. Answers the completion result, -2 for a null topic or data,
// -3 without memory, MQC_ERR_OFFLINE while no MQTT client is connected.
int mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout);

// What carries a custom publish (the MQTT client once it is connected, or a test's stand-in);
// null means offline. It runs in the publisher's thread and answers the completion result.
typedef int (*MQC_CUSTOM_PUB_SENDER)(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                     uint32_t timeout);
void mqc_custom_pub_set_sender(MQC_CUSTOM_PUB_SENDER sender);
