// Cloud MQTT application layer: the gateway's one MQTT session to the cloud broker, the dispatch
// of received messages by protocol number and by "reqType", the connection events, and every
// publish the gateway makes over the session.
//
// Received messages and their handlers run on the session thread "mq_cntl_task", one at a time;
// connection events run on "wq_highpri". A synchronous publish is refused on "mq_cntl_task" (it
// would wait for an acknowledgement that the same thread has to read).
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "mqtt_client.h"
#include "uni_utilities.h"

#define MQC_ERR_OFFLINE (-5890)    // the session is not connected or its link is down
#define MQC_ERR_REPLAY (-5888)     // a replayed (source, sequence)
#define MQC_ERR_CMD_TIME (-5889)   // command-time check failed

#define MQC_PRO_TABLE_MAX 40
#define MQC_REQ_TYPE_MAX 32

// Protocol numbers of the extension commands and their answers.
#define MQC_PRO_EXT_APP 64
#define MQC_PRO_EXT_APP_ANSWER 65
#define MQC_PRO_EXT_22 22
#define MQC_PRO_EXT_22_ANSWER 23
#define MQC_PRO_EXT_NG 55
#define MQC_PRO_ACK 26
#define MQC_PRO_UPGD_PROGRESS 16

#define GW_BROKER_URL_LEN 129

// Handler of a protocol number: the parsed root {"protocol","t","data"[,"ackId"]}; it must not
// keep the tree.
typedef int (*MQ_PRO_HANDLE_CB)(cJSON *root);
// Handler of an extension "reqType": the "data" object.
typedef int (*MQC_EXT_PROTO_CB)(cJSON *data);
// Completion of a publish: 0 after the PUBACK, -2318 without one in time.
typedef void (*MQ_PUB_ASYNC_IFM_CB)(int result, void *prv_data);
// 0 forbids connecting now.
typedef int (*MQC_PERMIT_HOOK)(void);

typedef struct {
    char url[GW_BROKER_URL_LEN];
    uint16_t port;
} mqc_broker_info;

// Services of other subsystems the layer asks, each optional. A null user flag reads the device
// OS's own (kora_devos_get_user_flag). The status check is the cloud HTTP layer's
// (iot_httpc_gw_status_check), which it registers at its start; while the slot is null a refused
// connect asks nothing.
typedef struct {
    int (*gw_status_check)(void); // the cloud's view of the gateway (after repeated refusals)
    int (*devos_user_flag)(void); // non-zero lets commands through during a gateway upgrade
} mqc_app_svc_cbs;

// --- session ---------------------------------------------------------------------------------
// Also fills the cloud table of the log-sequence uploader (log_seq.h).
int mqc_app_init(void);
// Starts the session once the gateway is activated; 0 also when it runs. -1 not activated or no
// broker URL; -3 out of memory; else the client's code.
int mqc_app_start(void *arg);
void mqc_app_disconnect(void);
void mqc_app_close(void);
void mqc_app_quit(void);
// 1 when the session is connected and the link it runs over is up.
int mqc_get_conn_stat(void);
void mqc_app_set_permit_hook(MQC_PERMIT_HOOK hook);
MQC_PERMIT_HOOK mqc_app_get_permit_hook(void);
void mqc_app_set_link_switch(int on);
void mqc_app_set_health_period(uint32_t seconds);
int mqc_app_set_link(void *link);
int mqc_app_get_link(void **link);
int mqc_app_get_broker(mqc_broker_info *out);
int mqc_app_ping(void);
void mqc_app_set_svc_cbs(const mqc_app_svc_cbs *cbs);
// Sets only the status-check slot (null empties it).
void mqc_app_set_gw_status_check(int (*check)(void));
// The session's receive entry (also fed by tests): one PUBLISH payload on the command topic.
void mqc_app_recv_cb(uint8_t *data, uint32_t len);

// --- dispatch --------------------------------------------------------------------------------
// -2 when 40 handlers are registered.
int mqc_app_reg_proto_handler(int32_t protocol, MQ_PRO_HANDLE_CB handler);
// Extension handlers of protocols 64, 22 and 55: 0; -2 null name or handler, or a name over 32
// characters; -4 registered; -3 out of memory. Unregistering an absent name gives 0.
int mqc_app_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler);
int mqc_app_unreg_ext_proto(const char *req_type);
int mqc_pro22_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler);
int mqc_pro22_unreg_ext_proto(const char *req_type);
int mqc_ng_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler);
int mqc_ng_unreg_ext_proto(const char *req_type);
// The handler of protocols 64, 22 and 55: -2 without "reqType", -6 when none is registered.
int mqc_app_ext_proto_dispatch(cJSON *root);

// --- replay check of received cloud frames ------------------------------------------------------
// A ring of the last sequence of up to 5 sources (a sixth source replaces the oldest entry). A
// sequence not above its source's last one is refused with -5888; source 0 is never refused. The
// check runs only while the time-check switch is 1 (a session without TLS).
int mqc_seq_check(uint32_t source, uint32_t seq);
// The same ring check whatever the switch says (LAN payloads).
int mqc_seq_ring_check(uint32_t source, uint32_t seq);
// Empties the ring and turns the switch off.
void mqc_seq_check_init(void);
void mqc_set_time_check(uint32_t on);
uint32_t mqc_get_time_check(void);

// --- publishing --------------------------------------------------------------------------------
// The next serial of the gateway's reports: one counter for this layer's publishes and the DP
// engine's reports, kept outside this layer.
uint32_t sf_get_serial_no(void);

// Enveloped publish on "smart/device/out/<id>" with the next serial; -5890 offline (nothing is
// packed or queued). timeout_s 0: 3 s.
int mqc_prot_data_rept(int32_t protocol, const char *data, uint8_t qos, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb,
                       void *prv);
int mqc_prot_data_rept_with_seq(int32_t protocol, uint32_t seq, const char *data, uint8_t qos, uint32_t timeout_s,
                                MQ_PUB_ASYNC_IFM_CB cb, void *prv);
// Message block data: serial (u32), text length (u32), text.
int mqc_dp_report_async(RFC_DATA_S *blk, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv);
int mqc_obj_dp_query(RFC_DATA_S *blk);
int mqc_send_custom_mqtt_msg(int32_t protocol, const char *data);
int mqc_app_topic_pub(const char *topic, int32_t protocol, const char *data);
int mqc_app_ext_proto_data_rept(const char *data, uint8_t qos);
int mqc_pro23_data_rept(const char *data, uint8_t qos);
int mqc_ng_data_rept(const char *data, uint8_t qos);
// Protocol 16 as plain JSON. -2 percent above 100.
int mqc_upgd_progress_rept(uint32_t percent, const char *dev_id, uint8_t fw_type, uint32_t remain_s);
// The bytes unchanged on topic; -5890 offline.
int mqc_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s,
                         MQ_PUB_ASYNC_IFM_CB cb, void *prv);
// The same, waiting for the acknowledgement (QoS 1); QoS 0 returns as soon as the bytes are sent.
// -2 on "mq_cntl_task".
int mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s);

// Media frames on "d/m/o/<id>": 55 AA 00 00, form, length, the record, CRC-32 (big-endian).
typedef struct {
    uint16_t id;
    uint32_t posix;
    uint8_t step;
    uint32_t offset;
    uint16_t len;
    const uint8_t *data;
} dt_body;
typedef struct {
    uint16_t id;
    uint8_t map_id;
    uint8_t clear_type;
    uint8_t data_type;
    uint32_t posix;
    uint32_t offset;
    uint16_t len;
    const uint8_t *data;
} dt_body_v2;
// The frames themselves (len + 25 and len + 27 bytes): the bytes written; -2 short buffer.
int mqc_media_frame_v1(const dt_body *b, uint8_t *out, uint32_t size);
int mqc_media_frame_v2(const dt_body_v2 *b, uint8_t *out, uint32_t size);
int mqc_media_pub_async(const dt_body *b, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv);
int mqc_media_pub_async_v2(const dt_body_v2 *b, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv);
// Serialised: one synchronous media publish at a time. -2 on "mq_cntl_task".
int mqc_media_pub_sync(const dt_body *b, uint32_t timeout_s);
int mqc_media_pub_sync_v2(const dt_body_v2 *b, uint32_t timeout_s);
int mqc_media_data_send(uint8_t type, uint16_t id, uint32_t offset, const uint8_t *data, uint32_t len);
int mqc_media_raw_send(uint16_t id, uint32_t offset, const uint8_t *data, uint32_t len);
// Wake-up packet (9 bytes) and heart-beat packet (2 bytes) into buf; *len in: room, out: bytes.
int mqc_get_wakeup_data(uint8_t *buf, uint32_t *len);
int mqc_get_heartbeat_data(uint8_t *buf, uint32_t *len);
int mqc_app_unsub_wakeup(void);
int mqc_app_subscribe(const char *topic);
int mqc_app_subscribe_many(const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb);
int mqc_app_unsubscribe_many(const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb);
int mqc_app_get_keepalive(void);
int mqc_app_get_socket_fd(void);
void mqc_app_restart(void);
