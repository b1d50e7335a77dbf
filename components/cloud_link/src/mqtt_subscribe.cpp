// SUBSCRIBE and UNSUBSCRIBE of one topic or of a list, in one packet each.
#include "mqtt_packet.h"
#include "mqtt_packet_priv.h"

#include <string.h>

#include "pal_system.h"

namespace {

// Topics are asked for with QoS 1: the session acknowledges QoS 1 deliveries and refuses QoS 2.
constexpr uint8_t SUB_REQ_QOS = 1;

int send_list(mqtt_broker_handle *h, uint8_t type, const char *const *topics, uint32_t count,
              uint16_t *msg_id)
{
    if (h == nullptr || topics == nullptr || count == 0) {
        return MQTT_ERR_PARAM;
    }
    bool sub = type == MQTT_MSG_SUBSCRIBE;
    uint64_t rem = 2;
    for (uint32_t i = 0; i < count; i++) {
        if (topics[i] == nullptr) {
            return MQTT_ERR_PARAM;
        }
        size_t n = strlen(topics[i]);
        if (n == 0 || n > 0xFFFF) {
            return MQTT_ERR_PARAM;
        }
        rem += 2 + n + (sub ? 1 : 0);
    }
    if (rem > MQTT_REM_LEN_MAX) {
        return MQTT_ERR_PARAM;
    }
    uint32_t pos = 0, total = 0;
    // SUBSCRIBE and UNSUBSCRIBE carry QoS 1 in their fixed header.
    uint8_t *pkt = mqtt_alloc_packet((uint8_t)(type | 0x02), (uint32_t)rem, &pos, &total);
    if (pkt == nullptr) {
        return MQTT_ERR_MALLOC;
    }
    uint16_t id = mqtt_next_msg_id(h, 1);
    pkt[pos++] = (uint8_t)(id >> 8);
    pkt[pos++] = (uint8_t)id;
    for (uint32_t i = 0; i < count; i++) {
        pos += mqtt_put_str(pkt + pos, topics[i], (uint32_t)strlen(topics[i]));
        if (sub) {
            pkt[pos++] = SUB_REQ_QOS;
        }
    }
    int ret = mqtt_send_packet(h, pkt, total);
    pal_free(pkt);
    if (msg_id) {
        *msg_id = id;
    }
    return ret < 0 ? ret : 1;
}

} // namespace

int mqtt_subscribe(mqtt_broker_handle *h, const char *topic, uint16_t *msg_id)
{
    return send_list(h, MQTT_MSG_SUBSCRIBE, &topic, 1, msg_id);
}

int mqtt_subscribe_multi(mqtt_broker_handle *h, const char *const *topics, uint32_t count, uint16_t *msg_id)
{
    return send_list(h, MQTT_MSG_SUBSCRIBE, topics, count, msg_id);
}

int mqtt_unsubscribe(mqtt_broker_handle *h, const char *topic, uint16_t *msg_id)
{
    return send_list(h, MQTT_MSG_UNSUBSCRIBE, &topic, 1, msg_id);
}

int mqtt_unsubscribe_multi(mqtt_broker_handle *h, const char *const *topics, uint32_t count, uint16_t *msg_id)
{
    return send_list(h, MQTT_MSG_UNSUBSCRIBE, topics, count, msg_id);
}
