// Data-point engine: the gateway's single entry for DP commands and queries of every source, and
// the path of every DP report to the cloud and the LAN (filters, rate rules, composition,
// acknowledgement), with the DP sync after reconnects and the retransfer of unconfirmed commands.
#pragma once

#include "com_protocol.h"
#include "dev_cntl.h"
#include "kora_dp_cplx.h"
#include "sf_serial_no.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <stdint.h>

// Source of a command (DP_CMD_LAN 0 and DP_CMD_MQ 1 come with the envelope's targets).
typedef uint8_t DP_CMD_TP_E;
#define DP_CMD_TIMER 2
#define DP_CMD_SCENE_LINKAGE 3
#define DP_CMD_RELIABLE_TRANSFER 4
#define DP_CMD_BT 5
#define DP_CMD_SCENE_LINKAGE_LAN 6
#define DP_CMD_MQ_DAEMON 8 // only in query records

// Transfer type of a command ("ctype").
typedef enum {
    DTT_SCT_UNC = 0,
    DTT_SCT_BNC = 1,
    DTT_SCT_MNC = 2, // multicast
    DTT_SCT_SCENE = 3,
} DTT_SCT_E;

// Error codes of the engine.
#define SF_DP_PROCESSED (-3584)   // a DP count callback has handled the DP
#define SF_NO_VALID_DP (-3585)    // nothing to convert or to report
#define SF_DP_TYPE_MISMATCH (-3586)
#define SF_DEV_NOT_BIND (-3587)
#define SF_ENUM_OUT_OF_RANGE (-3588)
#define SF_NO_CHANNEL (-3589)
#define SF_SILENT_DROP (-3591)    // a pre hook stops a report without error
#define SF_MQ_OFFLINE (-5890)     // the cloud session is offline
#define SF_MQ_ACK_TIMEOUT (-2318) // the acknowledgement did not come in time
#define SF_LAN_NO_CLIENT (-5378)

typedef union {
    int32_t dp_bool;
    int32_t dp_value;
    char *dp_str;
    uint32_t dp_enum;
    uint32_t dp_bitmap;
    KORA_DP_BIN_S dp_bin; // struct and array: length and bytes
} DP_VALUE_U;

// One typed DP of a command or a report.
typedef struct {
    uint8_t dpid;
    uint8_t type; // DP_PROP_TP_E
    DP_VALUE_U value;
    uint32_t time_stamp; // seconds
} obj_dp_data;

struct recv_obj_dp_cmd {
    uint8_t cmd_tp; // DP_CMD_TP_E
    uint8_t dtt_tp; // DTT_SCT_E
    char *cid;      // null: the gateway itself
    char *mb_id;
    uint32_t dps_cnt;
    obj_dp_data dps[];
};

struct recv_raw_dp_cmd {
    uint8_t cmd_tp;
    uint8_t dtt_tp;
    char *cid;
    uint8_t dpid;
    char *mb_id;
    uint32_t len;
    uint8_t data[];
};

struct recv_dp_query {
    uint8_t cmd_tp; // 0 LAN, 1 cloud, 8 cloud "daemon" query
    char *cid;
    uint32_t cnt;
    uint8_t dpid[];
};

typedef struct recv_obj_dp_cmd recv_obj_dp_cmd;
typedef struct recv_raw_dp_cmd recv_raw_dp_cmd;
typedef struct recv_dp_query recv_dp_query;

// The descriptor queued for a command: the JSON object belongs to it once accepted.
typedef struct sf_dp_cmd_desc {
    uint8_t cmd_tp;
    cJSON *cmd_js;
} sf_dp_cmd_desc;

// Sub-device operations of the sub-device layer (all four required).
typedef struct {
    void (*for_each_dev)(int (*cb)(DEV_CNTL_N_S *dev, void *arg), void *arg);
    int (*dev_online)(DEV_CNTL_N_S *dev);
    uint32_t (*retrans_interval)(DEV_CNTL_N_S *dev); // ms before the first two resends
    int (*dev_bound)(const char *dev_id);
} sf_dev_ops;

typedef enum { DP_REPT_OBJ = 0, DP_REPT_RAW = 1, DP_REPT_STAT = 2, DP_REPT_CMD_COMPOSE = 10 } dp_rept_type;

typedef struct {
    const char *dev_id; // null: the gateway
    const obj_dp_data *dps;
    uint32_t dps_cnt;
    uint32_t force_send;
    uint8_t form; // 0 none, 1 "query", 2 "sync"
    uint8_t add_seq;
    uint32_t seq;
} obj_dp_rept;

typedef struct {
    const char *dev_id;
    uint8_t dpid;
    const uint8_t *data;
    uint32_t len;
    const char *time_str;
    uint32_t timeout; // seconds
    uint32_t retransmit;
    uint8_t add_seq;
    uint32_t seq;
    uint32_t async;   // 0: wait for the acknowledgement
} raw_dp_rept;

typedef struct {
    const char *dev_id;
    const obj_dp_data *dps;
    uint32_t dps_cnt;
    uint32_t timeout;
    uint32_t keep_on_fail;
    uint8_t add_seq;
    uint32_t seq;
} stat_dp_rept;

typedef struct {
    uint8_t rept_type;
    const void *rept;
    const char *dps_str; // valid only during the call
    uint8_t form;
} dp_rept_cb_data;

typedef struct {
    uint32_t dpid;
    uint8_t cmd_from;
    const char *dev_id;
} dp_recv_filter_data;

typedef struct {
    int (*dp_recv_filter_cb)(const dp_recv_filter_data *d);
    int (*dp_rept_pre_cb)(const dp_rept_cb_data *d);
    int (*dp_rept_post_cb)(int result, const dp_rept_cb_data *d);
    uint32_t need_full_data;
} sf_dp_rept_cbs;

// What the engine needs of the cloud MQTT layer and the LAN and BLE services. Each function may
// be absent: no publish function reads as offline, no LAN function as no LAN client.
typedef void (*SF_PUB_CB)(int result, void *arg);
typedef struct {
    int (*reg_proto_handler)(uint32_t protocol, int (*handler)(cJSON *msg));
    int (*get_conn_stat)(void); // 1 when the cloud session is up
    // Publishes protocol 4 (QoS 1) with the block's serial and text; the completion is called once.
    int (*dp_report_async)(RFC_DATA_S *blk, uint32_t timeout_s, SF_PUB_CB cb, void *arg);
    int (*obj_dp_query)(RFC_DATA_S *blk);
    int (*lan_valid_conn_num)(void);
    int (*lan_data_report_post)(RFC_DATA_S *blk); // takes over one reference
    int (*ble_is_connected)(void);
    int (*get_nw_status)(void); // the gateway's network status (2: cloud reachable and connected)
    // A report (dp_rept_type and its record) for the phone on BLE, when BLE is the one channel;
    // the BLE service checks each DP's channel itself.
    int (*ble_dp_report)(uint8_t type, const void *rept);
} sf_link_ops;

// Cloud API request (signed HTTPS call of the cloud HTTP layer); the caller frees *result.
// The default, and what a null callback restores, is the gateway's signed sender.
typedef int (*SF_CLOUD_API_CB)(const char *api, const char *ver, const char *body, char **result);

int smart_frame_init(void);
void sf_set_link_ops(const sf_link_ops *ops);
const sf_link_ops *sf_get_link_ops(void);
void sf_set_cloud_api(SF_CLOUD_API_CB cb);
SF_CLOUD_API_CB sf_get_cloud_api(void);

// Commands.
int sf_send_gw_dev_cmd(const sf_dp_cmd_desc *desc);
int sf_mqc_dp_cmd_cb(cJSON *msg);
int sf_mqc_dp_query_cb(cJSON *msg);
int sf_dp_cnt_reg(int (*cb)(uint16_t dpid, const cJSON *value));
int sf_trans_type_register_cb(uint8_t tp, void (*cb)(uint16_t dpid, const cJSON *cmd));
int sf_reg_dev_ops(const sf_dev_ops *ops);
const sf_dev_ops *sf_get_dev_ops(void);
int sf_set_null_dp_query(uint32_t on);
cJSON *sf_dp_cmd_filter(cJSON *dps);
DP_CNTL_S *sf_get_dp_cntl(const char *dev_id, uint8_t dpid);
int sf_dp_equal_check(const cJSON *cmd);
int sf_respone_obj_dp_query(uint8_t cmd_tp, const cJSON *cid, const cJSON *dpid);
int sf_obj_dp_qry_dpid(DEV_CNTL_N_S *dev, const uint8_t *dpid, uint8_t cnt);
// The "query" report text of the listed DPs' current values (pal_free): 0, -2, -7, -3.
int sf_dp_query_text(DEV_CNTL_N_S *dev, const uint8_t *dpid, uint8_t cnt, char **out);
// Adds the DP's current value to o as a member named by its id (bool, number, text or enum name).
void sf_dp_cur_value_to_json(cJSON *o, const DP_CNTL_S *dp);
int sf_parse_dps_json(const char *dev_id, const char *dps, obj_dp_data **out, uint32_t *cnt);
void sf_dps_free(obj_dp_data *dps, uint32_t cnt);

// Reports.
int qx_dp_report(uint8_t type, const void *rept);
int sf_regist_dp_rept_cb(const sf_dp_rept_cbs *cbs);
int sf_set_rept_timeout(uint32_t timeout);
int sf_set_raw_async_rept_cb(void (*cb)(int result, const char *text));
int sf_reg_dev_matter_report_cb(int (*cb)(const dp_rept_cb_data *d));
int sf_get_rept_chan(uint32_t *chan);
int __sf_add_devid_time_to_dpstr(const char *dev_id, const char *dps, const char *time_str, const char *form,
                                 uint8_t add_seq, uint32_t seq, char **out);
int __sf_mk_rfc_msg_data(const char *text, uint32_t len, RFC_DATA_S **out);
int __sf_mk_rfc_msg_data_seq(const char *text, uint32_t len, RFC_DATA_S **out, uint32_t serial);
void sf_mqtt_async_dp_cb(int result, void *blk);
int sf_set_dp_id_rule(uint32_t rule);
uint32_t sf_get_dp_id_rule(void);
int sf_dp_rept_chan_allowed(const char *dev_id, uint8_t dpid, uint8_t chan, const DP_CNTL_S *dp);
int sf_dp_flow_ctrl(uint8_t dpid, const DP_RATE_RULE_S *rule, uint32_t now);
int sf_dp_rept_verify(uint8_t type, const obj_dp_data *d, const DP_CNTL_S *dp);
int sf_dp_set_pv_stat_text(const char *text, uint8_t stat, int count, uint32_t *raw_cnt);

// DP sync and cloud fetch.
int sf_dp_sync_restart(void);
int sf_mqtt_con_cb(void *data);
void sf_dp_sync_task(void *data);
char *sf_pack_local_obj_data(DEV_CNTL_N_S *dev, uint32_t limit, int wrap, int *complete, int reset_flow_ctl,
                             int force);
int sf_dp_get_from_cloud(const uint8_t *dpid, uint32_t cnt, recv_obj_dp_cmd **obj, recv_raw_dp_cmd **raw);
void sf_free_obj_dp_cmd(recv_obj_dp_cmd *cmd);

// Reliable retransfer.
void sf_reliable_transfer_tick(void *data);
void sf_reliable_transfer_scan(void *data);
int sf_reliable_transfer_cb(DEV_CNTL_N_S *dev, void *arg);
int sf_compose_single_dp(const char *dev_id, const obj_dp_data *d, char **out);
