// Protocol-55 extension requests of the cloud MQTT layer, and the session stand-in of tests.
#pragma once

#include "mqc_app.h"

// The protocol-55 handler registered under req_type, or null.
MQC_EXT_PROTO_CB mqc_ng_find_ext_proto(const char *req_type);

// A stand-in for the cloud session (tests of modules that publish): while set, raw publishes
// (mqc_custom_pub_async/_sync) go to it in the caller's thread, its result is their completion,
// and the session counts as connected whenever the active network link is up. Null: the session.
typedef int (*MQC_CUSTOM_PUB_SENDER)(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                     uint32_t timeout);
void mqc_custom_pub_set_sender(MQC_CUSTOM_PUB_SENDER sender);
MQC_CUSTOM_PUB_SENDER mqc_custom_pub_get_sender(void);
