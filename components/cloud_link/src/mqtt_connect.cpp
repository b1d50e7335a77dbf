// MQTT handle set-up and the session packets: CONNECT, PINGREQ, DISCONNECT.
#include "mqtt_packet.h"
#include "mqtt_packet_priv.h"

#include <string.h>

#include "pal_system.h"

namespace {

// CONNECT flags.
constexpr uint8_t CONNECT_FLAG_USERNAME = 0x80;
constexpr uint8_t CONNECT_FLAG_PASSWORD = 0x40;
constexpr uint8_t CONNECT_FLAG_CLEAN = 0x02;

// Copies text into dst (room for max characters) unless it is empty or missing; -2 when too long.
int set_text(char *dst, uint32_t max, const char *text)
{
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    size_t n = strnlen(text, (size_t)max + 1);
    if (n > max) {
        return MQTT_ERR_PARAM;
    }
    memcpy(dst, text, n);
    dst[n] = '\0';
    return 0;
}

int send_two_bytes(mqtt_broker_handle *h, uint8_t type)
{
    if (h == nullptr) {
        return MQTT_ERR_PARAM;
    }
    const uint8_t pkt[2] = {type, 0x00};
    int ret = mqtt_send_packet(h, pkt, sizeof(pkt));
    return ret < 0 ? ret : 1;
}

} // namespace

int mqtt_init(mqtt_broker_handle *h, const char *client_id)
{
    if (h == nullptr || client_id == nullptr || client_id[0] == '\0' ||
        strnlen(client_id, MQTT_CLIENT_ID_MAX + 1) > MQTT_CLIENT_ID_MAX) {
        return MQTT_ERR_PARAM;
    }
    memset(h, 0, sizeof(*h));
    set_text(h->client_id, MQTT_CLIENT_ID_MAX, client_id);
    h->clean_session = 1;
    h->seq = 1;
    h->alive = MQTT_KEEPALIVE_INIT;
    return 0;
}

int mqtt_init_auth(mqtt_broker_handle *h, const char *username, const char *password)
{
    if (h == nullptr) {
        return MQTT_ERR_PARAM;
    }
    if ((username && strnlen(username, MQTT_USERNAME_MAX + 1) > MQTT_USERNAME_MAX) ||
        (password && strnlen(password, MQTT_PASSWORD_MAX + 1) > MQTT_PASSWORD_MAX)) {
        return MQTT_ERR_PARAM;
    }
    set_text(h->username, MQTT_USERNAME_MAX, username);
    set_text(h->password, MQTT_PASSWORD_MAX, password);
    return 0;
}

void mqtt_set_alive(mqtt_broker_handle *h, uint16_t alive)
{
    if (h) {
        h->alive = alive;
    }
}

void mqtt_set_send(mqtt_broker_handle *h, void *socket_info, MQTT_SEND_FUNC send)
{
    if (h) {
        h->socket_info = socket_info;
        h->send = send;
    }
}

uint16_t mqtt_next_msg_id(mqtt_broker_handle *h, uint8_t qos)
{
    if (h == nullptr || qos == 0) {
        return 0;
    }
    uint16_t id = h->seq;
    h->seq = (uint16_t)(h->seq + 1);
    if (h->seq == 0) {
        h->seq = 1;
    }
    return id;
}

int mqtt_connect(mqtt_broker_handle *h)
{
    if (h == nullptr) {
        return MQTT_ERR_PARAM;
    }
    uint32_t cid_len = (uint32_t)strlen(h->client_id);
    uint32_t user_len = (uint32_t)strlen(h->username);
    uint32_t pass_len = (uint32_t)strlen(h->password);
    uint8_t flags = h->clean_session ? CONNECT_FLAG_CLEAN : 0;
    uint32_t rem = 12 + 2 + cid_len;
    // MQTT 3.1 allows a password only behind a user name.
    if (user_len > 0) {
        flags |= CONNECT_FLAG_USERNAME;
        rem += 2 + user_len;
        if (pass_len > 0) {
            flags |= CONNECT_FLAG_PASSWORD;
            rem += 2 + pass_len;
        }
    }
    // At their longest the texts need two remaining-length bytes (133 bytes).
    uint8_t pkt[3 + 12 + 2 + MQTT_CLIENT_ID_MAX + 2 + MQTT_USERNAME_MAX + 2 + MQTT_PASSWORD_MAX];
    uint32_t pos = 0;
    pkt[pos++] = MQTT_MSG_CONNECT;
    pos += (uint32_t)mqtt_encode_rem_len(rem, pkt + pos);
    pos += mqtt_put_str(pkt + pos, MQTT_PROTOCOL_NAME, 6);
    pkt[pos++] = MQTT_PROTOCOL_LEVEL;
    pkt[pos++] = flags;
    pkt[pos++] = (uint8_t)(h->alive >> 8);
    pkt[pos++] = (uint8_t)h->alive;
    pos += mqtt_put_str(pkt + pos, h->client_id, cid_len);
    if (flags & CONNECT_FLAG_USERNAME) {
        pos += mqtt_put_str(pkt + pos, h->username, user_len);
    }
    if (flags & CONNECT_FLAG_PASSWORD) {
        pos += mqtt_put_str(pkt + pos, h->password, pass_len);
    }
    int ret = mqtt_send_packet(h, pkt, pos);
    // The packet held the password: leave no copy on the stack.
    volatile uint8_t *p = pkt;
    for (uint32_t i = 0; i < pos; i++) {
        p[i] = 0;
    }
    return ret < 0 ? ret : 1;
}

int mqtt_ping(mqtt_broker_handle *h)
{
    return send_two_bytes(h, MQTT_MSG_PINGREQ);
}

int mqtt_disconnect(mqtt_broker_handle *h)
{
    return send_two_bytes(h, MQTT_MSG_DISCONNECT);
}
