// MQTT packet core: remaining-length coding, the whole-packet send and the header parsers.
#include "mqtt_packet.h"
#include "mqtt_packet_priv.h"

#include <string.h>

#include "pal_system.h"

int mqtt_encode_rem_len(uint32_t rem_len, uint8_t *out)
{
    if (rem_len > MQTT_REM_LEN_MAX || out == nullptr) {
        return MQTT_ERR_PARAM;
    }
    int n = 0;
    do {
        uint8_t b = rem_len % 128;
        rem_len /= 128;
        if (rem_len > 0) {
            b |= 0x80;
        }
        out[n++] = b;
    } while (rem_len > 0);
    return n;
}

int mqtt_num_rem_len_bytes(const uint8_t *buf, uint32_t len)
{
    if (buf == nullptr) {
        return MQTT_ERR_MALFORMED;
    }
    // Up to four length bytes follow the first byte; each but the last has its top bit set.
    for (uint32_t i = 1; i <= 4; i++) {
        if (i >= len) {
            return 0;
        }
        if ((buf[i] & 0x80) == 0) {
            return (int)i;
        }
    }
    return MQTT_ERR_MALFORMED;
}

int64_t mqtt_parse_rem_len(const uint8_t *buf, uint32_t len)
{
    int n = mqtt_num_rem_len_bytes(buf, len);
    if (n <= 0) {
        return MQTT_ERR_MALFORMED;
    }
    uint32_t value = 0;
    uint32_t mult = 1;
    for (int i = 1; i <= n; i++) {
        value += (uint32_t)(buf[i] & 0x7F) * mult;
        mult *= 128;
    }
    return value;
}

int mqtt_packet_header_len(const uint8_t *buf, uint32_t len, uint32_t *rem_len)
{
    int n = mqtt_num_rem_len_bytes(buf, len);
    if (n <= 0) {
        return MQTT_ERR_MALFORMED;
    }
    int64_t rl = mqtt_parse_rem_len(buf, len);
    // The whole packet must lie within len.
    if (rl < 0 || (uint64_t)(1 + n) + (uint64_t)rl > len) {
        return MQTT_ERR_MALFORMED;
    }
    *rem_len = (uint32_t)rl;
    return 1 + n;
}

int32_t mqtt_parse_msg_id(const uint8_t *buf, uint32_t len)
{
    uint32_t rl = 0;
    int hl = mqtt_packet_header_len(buf, len, &rl);
    if (hl < 0) {
        return MQTT_ERR_MALFORMED;
    }
    uint8_t type = MQTT_MSG_TYPE(buf[0]);
    uint32_t pos = (uint32_t)hl;
    if (type == MQTT_MSG_PUBLISH) {
        if (MQTT_MSG_QOS(buf[0]) == 0) {
            return 0;
        }
        if (rl < 2) {
            return MQTT_ERR_MALFORMED;
        }
        uint32_t tlen = ((uint32_t)buf[pos] << 8) | buf[pos + 1];
        if ((uint64_t)tlen + 4 > rl) {
            return MQTT_ERR_MALFORMED;
        }
        pos += 2 + tlen;
    } else if (type != MQTT_MSG_PUBACK && type != MQTT_MSG_SUBACK && type != MQTT_MSG_UNSUBACK &&
               type != MQTT_MSG_PUBREC && type != MQTT_MSG_PUBREL && type != MQTT_MSG_PUBCOMP) {
        return MQTT_ERR_MALFORMED;
    } else if (rl < 2) {
        return MQTT_ERR_MALFORMED;
    }
    return (int32_t)(((uint32_t)buf[pos] << 8) | buf[pos + 1]);
}

int mqtt_send_packet(mqtt_broker_handle *h, const uint8_t *data, uint32_t len)
{
    if (h->send == nullptr) {
        return -1;
    }
    int ret = h->send(h->socket_info, data, len);
    if (ret < 0) {
        return ret;
    }
    return (uint32_t)ret == len ? (int)len : -1;
}

uint8_t *mqtt_alloc_packet(uint8_t type, uint32_t rem_len, uint32_t *pos, uint32_t *total)
{
    uint8_t hdr[5];
    hdr[0] = type;
    int n = mqtt_encode_rem_len(rem_len, hdr + 1);
    if (n < 0) {
        return nullptr;
    }
    *total = 1 + (uint32_t)n + rem_len;
    uint8_t *pkt = (uint8_t *)pal_malloc(*total);
    if (pkt == nullptr) {
        return nullptr;
    }
    memcpy(pkt, hdr, 1 + (size_t)n);
    *pos = 1 + (uint32_t)n;
    return pkt;
}

uint32_t mqtt_put_str(uint8_t *out, const char *text, uint32_t len)
{
    out[0] = (uint8_t)(len >> 8);
    out[1] = (uint8_t)len;
    memcpy(out + 2, text, len);
    return len + 2;
}
