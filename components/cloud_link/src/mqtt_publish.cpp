// PUBLISH and PUBACK: building, and the parsers of a received PUBLISH.
#include "mqtt_packet.h"
#include "mqtt_packet_priv.h"

#include <string.h>

#include "pal_system.h"

int mqtt_publish_with_qos(mqtt_broker_handle *h, const char *topic, const uint8_t *msg, uint32_t len,
                          uint8_t retain, uint8_t qos, uint16_t msg_id)
{
    if (h == nullptr || topic == nullptr || (msg == nullptr && len > 0) || qos > 2) {
        return MQTT_ERR_PARAM;
    }
    size_t tlen = strlen(topic);
    if (tlen == 0 || tlen > 0xFFFF) {
        return MQTT_ERR_PARAM;
    }
    uint64_t rem = 2 + (uint64_t)tlen + (qos > 0 ? 2 : 0) + len;
    if (rem > MQTT_REM_LEN_MAX) {
        return MQTT_ERR_PARAM;
    }
    uint8_t type = (uint8_t)(MQTT_MSG_PUBLISH | (qos << 1) | (retain ? 1 : 0));
    uint32_t pos = 0, total = 0;
    uint8_t *pkt = mqtt_alloc_packet(type, (uint32_t)rem, &pos, &total);
    if (pkt == nullptr) {
        return MQTT_ERR_MALLOC;
    }
    pos += mqtt_put_str(pkt + pos, topic, (uint32_t)tlen);
    if (qos > 0) {
        pkt[pos++] = (uint8_t)(msg_id >> 8);
        pkt[pos++] = (uint8_t)msg_id;
    }
    if (len > 0) {
        memcpy(pkt + pos, msg, len);
    }
    int ret = mqtt_send_packet(h, pkt, total);
    pal_free(pkt);
    return ret < 0 ? ret : 0;
}

int mqtt_puback(mqtt_broker_handle *h, uint16_t msg_id)
{
    if (h == nullptr) {
        return MQTT_ERR_PARAM;
    }
    const uint8_t pkt[4] = {MQTT_MSG_PUBACK, 0x02, (uint8_t)(msg_id >> 8), (uint8_t)msg_id};
    int ret = mqtt_send_packet(h, pkt, sizeof(pkt));
    return ret < 0 ? ret : 0;
}

int32_t mqtt_parse_pub_topic(const uint8_t *buf, uint32_t len, const uint8_t **topic)
{
    uint32_t rl = 0;
    int hl = mqtt_packet_header_len(buf, len, &rl);
    if (hl < 0 || MQTT_MSG_TYPE(buf[0]) != MQTT_MSG_PUBLISH || rl < 2) {
        return MQTT_ERR_MALFORMED;
    }
    uint32_t tlen = ((uint32_t)buf[hl] << 8) | buf[hl + 1];
    uint32_t need = 2 + tlen + (MQTT_MSG_QOS(buf[0]) > 0 ? 2 : 0);
    if (need > rl) {
        return MQTT_ERR_MALFORMED;
    }
    if (topic) {
        *topic = buf + hl + 2;
    }
    return (int32_t)tlen;
}

int32_t mqtt_parse_pub_msg(const uint8_t *buf, uint32_t len, const uint8_t **msg)
{
    int32_t tlen = mqtt_parse_pub_topic(buf, len, nullptr);
    if (tlen < 0) {
        return MQTT_ERR_MALFORMED;
    }
    uint32_t rl = 0;
    int hl = mqtt_packet_header_len(buf, len, &rl);
    uint32_t head = 2 + (uint32_t)tlen + (MQTT_MSG_QOS(buf[0]) > 0 ? 2 : 0);
    if (msg) {
        *msg = buf + hl + head;
    }
    return (int32_t)(rl - head);
}
