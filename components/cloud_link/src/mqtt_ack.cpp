// Parsers of the acknowledgements the session checks: CONNACK and SUBACK.
#include "mqtt_packet.h"
#include "mqtt_packet_priv.h"

int mqtt_parse_connack_rc(const uint8_t *buf, uint32_t len)
{
    uint32_t rl = 0;
    int hl = mqtt_packet_header_len(buf, len, &rl);
    if (hl < 0 || MQTT_MSG_TYPE(buf[0]) != MQTT_MSG_CONNACK || rl < 2) {
        return MQTT_ERR_MALFORMED;
    }
    // Variable header: a reserved byte (session-present in later versions), then the return code.
    return buf[hl + 1];
}

int32_t mqtt_parse_suback_codes(const uint8_t *buf, uint32_t len, const uint8_t **codes)
{
    uint32_t rl = 0;
    int hl = mqtt_packet_header_len(buf, len, &rl);
    if (hl < 0 || MQTT_MSG_TYPE(buf[0]) != MQTT_MSG_SUBACK || rl < 2) {
        return MQTT_ERR_MALFORMED;
    }
    if (codes) {
        *codes = buf + hl + 2;
    }
    return (int32_t)(rl - 2);
}
