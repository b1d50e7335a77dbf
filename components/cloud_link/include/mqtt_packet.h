// MQTT 3.1 packet codec of the cloud link (protocol name "MQIsdp", protocol level 3).
//
// The builders write each packet whole through the handle's send function; the parsers read a
// packet that lies in a buffer and never look past the length they are given. No I/O of its own.
#pragma once

#include <stdint.h>

// Packet types (high four bits of the first byte).
#define MQTT_MSG_CONNECT 0x10
#define MQTT_MSG_CONNACK 0x20
#define MQTT_MSG_PUBLISH 0x30
#define MQTT_MSG_PUBACK 0x40
#define MQTT_MSG_PUBREC 0x50
#define MQTT_MSG_PUBREL 0x60
#define MQTT_MSG_PUBCOMP 0x70
#define MQTT_MSG_SUBSCRIBE 0x80
#define MQTT_MSG_SUBACK 0x90
#define MQTT_MSG_UNSUBSCRIBE 0xA0
#define MQTT_MSG_UNSUBACK 0xB0
#define MQTT_MSG_PINGREQ 0xC0
#define MQTT_MSG_PINGRESP 0xD0
#define MQTT_MSG_DISCONNECT 0xE0

#define MQTT_MSG_TYPE(first_byte) ((uint8_t)((first_byte) & 0xF0))
#define MQTT_MSG_QOS(first_byte) ((uint8_t)(((first_byte) >> 1) & 0x03))

#define MQTT_PROTOCOL_NAME "MQIsdp"
#define MQTT_PROTOCOL_LEVEL 3

// Longest texts the handle keeps (characters, without the terminator).
#define MQTT_CLIENT_ID_MAX 50
#define MQTT_USERNAME_MAX 49 // holds "acon_" + a 32-character uuid + "|pv=" + a short version
#define MQTT_PASSWORD_MAX 16

#define MQTT_KEEPALIVE_INIT 300 // seconds, until set
#define MQTT_REM_LEN_MAX 268435455u // the largest value four length bytes can carry
#define MQTT_SUB_RET_FAIL 0x80 // SUBACK return code of a refused topic

// Codec results besides the send function's own negative values.
#define MQTT_ERR_PARAM (-2)
#define MQTT_ERR_MALLOC (-2306)
#define MQTT_ERR_MALFORMED (-1) // parsers: the packet does not hold what its type needs

// Writes a whole packet; answers the bytes written or a negative code.
typedef int (*MQTT_SEND_FUNC)(void *socket_info, const void *data, uint32_t len);

typedef struct {
    void *socket_info;
    MQTT_SEND_FUNC send;
    char client_id[MQTT_CLIENT_ID_MAX + 1];
    char username[MQTT_USERNAME_MAX + 1];
    char password[MQTT_PASSWORD_MAX + 1];
    uint8_t clean_session;
    uint16_t seq;   // next message id; never 0
    uint16_t alive; // keep-alive in seconds
} mqtt_broker_handle;

// Handle set-up. Init: -2 for a null handle, a missing or empty client id or one above
// MQTT_CLIENT_ID_MAX characters; clean session on, message ids from 1, keep-alive 300 s.
int mqtt_init(mqtt_broker_handle *h, const char *client_id);
// An empty or missing text keeps the old one; -2 for a text above its limit (nothing changes).
int mqtt_init_auth(mqtt_broker_handle *h, const char *username, const char *password);
void mqtt_set_alive(mqtt_broker_handle *h, uint16_t alive);
void mqtt_set_send(mqtt_broker_handle *h, void *socket_info, MQTT_SEND_FUNC send);
// QoS 1 and 2 take the counter's value and advance it (skipping 0); QoS 0 gives 0.
uint16_t mqtt_next_msg_id(mqtt_broker_handle *h, uint8_t qos);

// Builders: 1 when sent (publish: 0; puback: 0), else the send function's negative result, -1 for
// a short write, -2 for bad arguments or -2306 without memory.
int mqtt_connect(mqtt_broker_handle *h);
int mqtt_ping(mqtt_broker_handle *h);
int mqtt_disconnect(mqtt_broker_handle *h);
int mqtt_publish_with_qos(mqtt_broker_handle *h, const char *topic, const uint8_t *msg, uint32_t len,
                          uint8_t retain, uint8_t qos, uint16_t msg_id);
int mqtt_puback(mqtt_broker_handle *h, uint16_t msg_id);
int mqtt_subscribe(mqtt_broker_handle *h, const char *topic, uint16_t *msg_id);
int mqtt_subscribe_multi(mqtt_broker_handle *h, const char *const *topics, uint32_t count, uint16_t *msg_id);
int mqtt_unsubscribe(mqtt_broker_handle *h, const char *topic, uint16_t *msg_id);
int mqtt_unsubscribe_multi(mqtt_broker_handle *h, const char *const *topics, uint32_t count, uint16_t *msg_id);

// Encodes a remaining length into out (4 bytes room); the number of bytes, -2 above the maximum.
int mqtt_encode_rem_len(uint32_t rem_len, uint8_t *out);

// Parsers over a packet at buf with len bytes available.
// Number of remaining-length bytes (1-4) when they are all within len; 0 when more bytes are
// needed; MQTT_ERR_MALFORMED when a fourth length byte still announces a fifth.
int mqtt_num_rem_len_bytes(const uint8_t *buf, uint32_t len);
// The remaining length, or MQTT_ERR_MALFORMED (bad encoding, or not within len).
int64_t mqtt_parse_rem_len(const uint8_t *buf, uint32_t len);
// Message id of a PUBLISH with QoS 1 or 2, of a PUBACK, SUBACK or UNSUBACK; 0 for a QoS 0 PUBLISH;
// MQTT_ERR_MALFORMED when the packet is too short.
int32_t mqtt_parse_msg_id(const uint8_t *buf, uint32_t len);
// Topic of a PUBLISH: its length (0 for an empty one) and *topic into buf; MQTT_ERR_MALFORMED.
int32_t mqtt_parse_pub_topic(const uint8_t *buf, uint32_t len, const uint8_t **topic);
// Payload of a PUBLISH: its length and *msg into buf; MQTT_ERR_MALFORMED.
int32_t mqtt_parse_pub_msg(const uint8_t *buf, uint32_t len, const uint8_t **msg);
// Return code of a CONNACK (the fourth byte), MQTT_ERR_MALFORMED below 4 bytes.
int mqtt_parse_connack_rc(const uint8_t *buf, uint32_t len);
// Return codes of a SUBACK (behind the message id): their count and *codes; MQTT_ERR_MALFORMED.
int32_t mqtt_parse_suback_codes(const uint8_t *buf, uint32_t len, const uint8_t **codes);
