// MQTT 3.1 client session: one connection to a broker kept up by a thread of its own.
//
// The thread takes the next URL of its broker table ("mqtts://host" over TLS, "mqtt://host" over
// TCP), connects, sends CONNECT and SUBSCRIBE, reads and dispatches, pings at the keep-alive
// period and, after any failure, closes and reconnects after a randomised back-off. Every wait of
// the session's schedule (back-off, pauses, keep-alive and answer time-outs, QoS 1 time-outs) runs
// on the gateway layer's clock (uni_get_system_time); socket waits are real.
#pragma once

#include <stdint.h>

typedef struct mqtt_client mqtt_client;

// Result codes.
#define MQTT_CLIENT_ERR_RECV (-2304)        // reading a packet failed, the peer closed, or a close came
#define MQTT_CLIENT_ERR_STATE (-2305)       // the operation does not fit the session's state
#define MQTT_CLIENT_ERR_MALLOC (-2306)      // no memory for a packet or the receive buffer
#define MQTT_CLIENT_ERR_RESOLVE (-2307)     // every URL of the table failed
#define MQTT_CLIENT_ERR_ACK (-2313)         // an acknowledgement of the wrong type, or a refused CONNACK
#define MQTT_CLIENT_ERR_TOO_LONG (-2316)    // a packet above the length limit, or a bad length encoding
#define MQTT_CLIENT_ERR_QOS1_TIMEOUT (-2318) // QoS 1 result: no PUBACK in time, or the session closed

// Session states.
#define MQTT_STAT_TRANS_CONNECTED 2
#define MQTT_STAT_CONNECT_SENT 3
#define MQTT_STAT_TO_SUBSCRIBE 4
#define MQTT_STAT_SUBSCRIBE_SENT 6
#define MQTT_STAT_ONLINE 7
#define MQTT_STAT_QUIT 8
#define MQTT_STAT_FINISHED 9
#define MQTT_STAT_TO_CONNECT 10

#define MQTT_CLIENT_RECV_BUF_LEN 512
#define MQTT_CLIENT_QOS1_SLOTS 8
#define MQTT_CLIENT_DEF_MAX_PACKET (256u * 1024u) // default limit of a remaining length

// Texts of a session (copied at creation; the password is never logged).
typedef struct {
    const char *subscribe_topic;
    const char *client_id;
    const char *username;
    const char *password;
} mqtt_client_strings;

// Messages on the fixed topics: payload (followed by a zero byte) and its length.
typedef void (*MQTT_RECV_CB)(uint8_t *data, uint32_t len);
typedef void (*MQTT_CONNECTED_CB)(void);
typedef void (*MQTT_DISCONNECTED_CB)(void);
typedef void (*MQTT_CONN_DENY_CB)(uint8_t deny_cnt);
// 0 not permitted (back-off), -1 ask again in 100 ms, anything else: go on.
typedef int (*MQTT_PERMIT_CONN_CB)(void);
typedef void (*MQTT_PRE_CONN_CB)(void);
// QoS 1 result: 0 after the PUBACK, or MQTT_CLIENT_ERR_QOS1_TIMEOUT.
typedef void (*MQTT_PUB_RESULT_CB)(int result, void *user_data);
// Messages of a subscription-list entry: the entry's topic, payload (zero-terminated), length.
typedef void (*MQTT_SUB_MSG_CB)(const char *topic, uint8_t *payload, uint32_t len);

// URL and port in use.
typedef struct {
    const char *url;
    uint16_t port;
} mqtt_client_url;

// Domains are host names, optionally with ":port" (that port becomes the table's). A TLS flag of 0
// (plain MQTT) is refused with -2 unless the plain-MQTT test setting allows it. keepalive 0: the
// process default. The wake-up table is kept but never used: the session does not leave TLS.
// 0 with *out; -2 bad arguments; -3 out of memory; else a mutex, work-item or timer error.
int mqtt_client_create(const char *const *domains, uint8_t domain_cnt, uint16_t port, uint32_t tls,
                       const mqtt_client_strings *strs, uint16_t keepalive, MQTT_RECV_CB recv_cb,
                       const char *const *wakeup_domains, uint8_t wakeup_cnt, uint16_t wakeup_port,
                       mqtt_client **out);
int mqtt_client_set_event_cbs(mqtt_client *cli, MQTT_CONNECTED_CB connected, MQTT_DISCONNECTED_CB disconnected,
                              MQTT_CONN_DENY_CB deny, MQTT_PERMIT_CONN_CB permit, MQTT_PRE_CONN_CB pre_connect);
// State 10 and the session thread (stack 4096, priority 4) under name.
int mqtt_client_start(mqtt_client *cli, const char *name);
int mqtt_client_set_auth(mqtt_client *cli, const char *username, const char *password);
// Requests a close of the connection (from_thread: called by the session thread itself).
void mqtt_client_close(mqtt_client *cli, int from_thread);
// When online, forces a reconnect about 1 s later.
void mqtt_client_restart(mqtt_client *cli);
void mqtt_client_disconnect(mqtt_client *cli);
// Ends the session: its thread closes, leaves and frees it.
void mqtt_client_quit(mqtt_client *cli);
// Frees a session whose thread is not running (a failed start), or is called by the thread itself.
void mqtt_client_release(mqtt_client *cli);
int mqtt_client_is_connected(mqtt_client *cli);
int mqtt_client_is_blocked(mqtt_client *cli);
int mqtt_client_ping(mqtt_client *cli);
int mqtt_client_get_socket_fd(mqtt_client *cli);
int mqtt_client_get_keepalive(mqtt_client *cli);
int mqtt_client_set_default_keepalive(uint16_t seconds);
int mqtt_client_set_link(mqtt_client *cli, void *link);
int mqtt_client_get_link(mqtt_client *cli, void **link);
int mqtt_client_get_url(mqtt_client *cli, mqtt_client_url *out);
// Moves the session's subscription from its first fixed topic to topic on the current connection
// (the switch to plain MQTT is refused); 0, or -1 when offline or a send fails.
int mqtt_client_unsubscribe(mqtt_client *cli, const char *topic);

// Messages (QoS 0 or 1; timeout_s 0 means 3 s).
int mqtt_pub_msg_with_qos(mqtt_client *cli, const char *topic, uint8_t qos, const uint8_t *data, uint32_t len,
                          uint32_t timeout_s, MQTT_PUB_RESULT_CB cb, void *user_data);
int mqtt_client_subscribe(mqtt_client *cli, const char *topic);
int mqtt_client_subscribe_many(mqtt_client *cli, const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb);
int mqtt_client_unsubscribe_many(mqtt_client *cli, const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb);

// Settings. The largest remaining length a received packet may announce (default 256 KiB; a
// longer one is refused before anything is allocated).
void mqtt_client_set_max_packet_len(uint32_t bytes);
// Test setting: allows sessions without TLS ("mqtt://"); off by default.
void mqtt_client_set_plain_allowed(int allowed);
int mqtt_client_get_plain_allowed(void);
// IP address text (16 bytes) of a link, for binding the session's sockets; until a link manager
// provides one, a session without such a source does not bind its sockets.
typedef int (*MQTT_LINK_IP_FUNC)(void *link, char ip[16]);
void mqtt_client_set_link_ip_func(MQTT_LINK_IP_FUNC func);

// Password of the cloud sessions: the lower-case hexadecimal of bytes 4 to 11 of the MD5 digest
// of secret (16 characters and a terminator). 0, -2 for a missing argument, -1 on a digest error.
int mqtt_client_make_password(const char *secret, char out[17]);
