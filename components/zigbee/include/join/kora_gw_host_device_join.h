// Zigbee host: the interview of joining devices. One temporary join-table entry per device under
// interview; the Basic attributes, the endpoints and descriptors, a device-type probe for a few
// device kinds and the kit product identification fill the join record, which goes to the gateway
// side as 0x1001 (and 0x101B); afterwards the clusters are bound, reporting is configured and two
// private Basic attributes are written. Everything runs in the host's one thread (its callbacks and
// the supervisor of its main loop), so nothing here takes a lock.
#pragma once

#include "kora_gw_host.h"
#include "z3_dev_join_info.h"
#include "z3_host_msg.h"

#include <stddef.h>
#include <stdint.h>

// The record's fields the interview keeps (the rest are asserted in z3_dev_join_info.h).
static_assert(sizeof(((z3_dev_join_info *)0)->ep_desc_mask) == 4, "descriptor mask is 32-bit (20 endpoints)");
static_assert(offsetof(z3_dev_join_info, dev_status) == 960, "dev_status");
static_assert(offsetof(z3_dev_join_info, cSpcFlag) == 964, "cSpcFlag");
static_assert(offsetof(z3_dev_join_info, basic_complete) == 965, "cBasicEnd");
static_assert(offsetof(z3_dev_join_info, zclver) == 966, "zclver");
static_assert(offsetof(z3_dev_join_info, ucType) == 1053, "ucType");
static_assert(offsetof(z3_dev_join_info, read_singly) == 1065, "one-by-one reads");
static_assert(offsetof(z3_dev_join_info, send_status) == 1068, "hand-over state");
static_assert(offsetof(z3_dev_join_info, reserved1072) == 1072, "hand-over wait count");
static_assert(offsetof(z3_dev_join_info, uddd2) == 1080, "uddd2");

// Interview states (dev_status).
#define Z3_JOIN_ST_NEW 0
#define Z3_JOIN_ST_BASIC 1
#define Z3_JOIN_ST_FFC0 2
#define Z3_JOIN_ST_EP 3
#define Z3_JOIN_ST_DESC 4
#define Z3_JOIN_ST_PROBE 5
#define Z3_JOIN_ST_BIND 6

#define Z3_JOIN_REPEAT_MAX 5      // more repeats than this delete the entry
#define Z3_JOIN_BIND_WAIT_MAX 500 // supervisor passes without a successful hand-over
#define Z3_JOIN_SEQ_SLOTS 12
#define Z3_SEND_MAX_MESSAGE_LIMIT 0x72 // send status: the stack holds as many messages as it can
// A bind or reporting send the stack refused as over its message limit is tried again
// after this wait, while the refusals of one device last at most Z3_JOIN_SEND_WAIT_MAX_MS.
#define Z3_JOIN_SEND_WAIT_MS 250
#define Z3_JOIN_SEND_WAIT_MAX_MS 60000

typedef struct z3_join_table_entry {
    struct z3_join_table_entry *next;
    z3_dev_join_info dev_if;
    uint32_t iTxPowerTime;
    uint8_t ucBindState[Z3_JOIN_MAX_EP][Z3_JOIN_MAX_CLUSTER]; // 0 none, 1 sent, 2 answered, 3 skipped
    uint8_t ucEpBindEnd[Z3_JOIN_MAX_EP];                      // 2: every cluster of the endpoint handled
    uint8_t cBindEnd;
    uint32_t iNoBindNum;
    uint8_t cTxPowerEnd;
    uint8_t ucTxPowerSeq[Z3_JOIN_SEQ_SLOTS];
    uint8_t ucWriteNum;
    uint8_t cEncryptAckEnd;
    uint8_t ucEncryptAckSeq[Z3_JOIN_SEQ_SLOTS];
    uint8_t cluster_num[Z3_JOIN_MAX_EP]; // cluster slots each endpoint's descriptor lists
    uint64_t send_retry_ms;              // uptime ms: the refused send waits until then
    uint64_t send_refused_ms;            // uptime ms of the first refusal in a row, 0 for none
} z3_join_table_entry;

// ZDO bind request handed to pal_zigbee_host_send_bind_request (destination endpoint always 1).
typedef PAL_ZG_BIND_REQ_S z3_bind_req;

// One simple descriptor as the host's discovery has it.
typedef struct {
    uint8_t eui64[8];
    uint16_t node_id;
    uint8_t endpoint;
    uint8_t cluster_num; // cluster slots the descriptor fills (0-20); an unused slot also reads 0
    uint16_t profile_id;
    uint16_t device_id;
    uint16_t cluster[Z3_JOIN_MAX_CLUSTER]; // input clusters, then output clusters; unused 0
} z3_simple_desc;
static_assert(sizeof(z3_simple_desc) == 56, "the host's new-device record is 56 bytes");
static_assert(offsetof(z3_simple_desc, cluster_num) == 11, "cluster count at byte 11");

// ---- Join table ----

z3_join_table_entry *get_dev_z3_table(const char *dev_id);
z3_join_table_entry *get_dev_z3_table_by_nodeid(uint16_t node_id);
// A new zero-filled entry holding a copy of the record, at the head; null when rec is null or on
// no memory.
z3_join_table_entry *add_dev_z3_table(const z3_dev_join_info *rec);
int del_dev_z3_table(const char *dev_id); // 0 (also when absent), -1 without an id
void kora_gw_host_join_table_reset(void); // frees every entry
int kora_gw_host_join_table_count(void);
z3_join_table_entry *kora_gw_host_join_table_head(void);

// ---- Product catalogue of the identification (data; tests install their own) ----

typedef struct {
    uint32_t uddd;
    const char *model;
    const char *pid; // "" when the row gives none
} z3_join_model_row;

typedef struct {
    const char *long_model;
    const char *short_model;
} z3_join_model_map_row;

typedef struct {
    const z3_join_model_row *product_model; // REXENSE (with pid), types 2, 4, 5 (uddd only)
    int product_model_num;
    const z3_join_model_row *kit_model; // types 2, 4, 5
    int kit_model_num;
    const z3_join_model_row *ability_model; // types 1, 5
    int ability_model_num;
    const z3_join_model_row *type3; // "KORA-TEC"
    int type3_num;
    const z3_join_model_map_row *model_map; // REXENSE long models to short ones
    int model_map_num;
    const z3_join_model_row *fixed_pid; // types 2, 4: product id (in model) -> uddd
    int fixed_pid_num;
    const char *const *clear_std; // type 4 product ids without the standard-mapping bit
    int clear_std_num;
    const char *const *need_bind; // manufacturer names bound although kit or foreign rules say not
    int need_bind_num;
} z3_join_catalogue;

const z3_join_catalogue *kora_gw_host_join_catalogue_default(void);
// Installs a catalogue (null: the default). The tables must outlive their use.
void kora_gw_host_join_catalogue_set(const z3_join_catalogue *cat);

// ---- Identification and the name helpers ----

int kora_gw_host_manu_identify(z3_join_table_entry *e); // 1 identified, 0 not
int kora_gw_host_rexense_model_map(const char *model, char *out);
int kora_z3_manu_ability_parse(const char *name, char *pid, int pid_cap, uint8_t ability[8]);
int kora_z3_ability_bit_get(const uint8_t *ability, int n);
int kora_z3_manu_ability_bit_get(const char *name, int n);
uint8_t kora_z3_hexchar_upper_value(char c); // 0-9, A-F, else 255
uint8_t kora_z3_hexchar_value(char c);       // 0-9, a-f, A-F, else 0

// ---- State 6: binding, reporting, private writes ----

int kora_gw_host_dev_need_bind(const z3_join_table_entry *e);
int kora_gw_host_dev_bind_step(z3_join_table_entry *e);
int kora_gw_host_bind_and_report(z3_join_table_entry *e, z3_bind_req *req);
// Sends the reporting set of one cluster: the send's status, 0 for a cluster without a set.
int kora_gw_host_report_cfg(uint16_t cluster, const z3_join_table_entry *e, const z3_bind_req *req);
int kora_gw_host_tx_power_write(z3_join_table_entry *e);
int kora_gw_host_encrypt_ack_write(z3_join_table_entry *e);
// A Write Attributes Response from node on cluster 0x0000 with ZCL sequence seq: marks the tx-power
// or safe-mode write of the entry answered. 1 when it matched an entry's write.
int kora_gw_host_join_write_rsp_handle(uint16_t node_id, uint16_t cluster_id, uint8_t seq);

// ---- Device-type probes ----

int kora_gw_host_dev_type_probe(z3_join_table_entry *e);
int kora_gw_host_socket_probe(z3_join_table_entry *e);
int kora_gw_host_occupancy_probe(z3_join_table_entry *e); // 1 when a 0x0406 cluster was found
int kora_gw_host_socket_measure_read(z3_join_table_entry *e);
int kora_gw_host_window_cover_read(z3_join_table_entry *e);
int kora_gw_host_ias_zone_read(z3_join_table_entry *e);
int kora_gw_host_occupancy_read(z3_join_table_entry *e, uint8_t endpoint);
int kora_gw_host_door_lock_read(z3_join_table_entry *e);
int kora_gw_host_ias_zone_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len);
int kora_gw_host_socket_measure_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len);
int kora_gw_host_window_cover_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len);
int kora_gw_host_occupancy_rsp(const z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len);
int kora_gw_host_join_spc_finish(z3_join_table_entry *e); // 0 handed over, 1 not

// ---- The interview ----

int kora_z3_FastDevJoinCb_handle(const uint8_t eui64[8], uint16_t node_id);
// The host's rejoin of a device: a listed (recent) rejoin only re-reads the Basic attributes.
int kora_gw_host_join_rejoin_handle(const uint8_t eui64[8], uint16_t node_id);
int kora_gw_host_active_ep_handle(const uint8_t eui64[8], uint8_t count, const uint8_t *endpoints);
int kora_gw_host_simple_desc_handle(const z3_simple_desc *desc);
int kora_gw_host_read_rsp_dispatch(z3_zcl_msg *msg, uint16_t cluster, const uint8_t *payload, uint16_t len);
int kora_gw_host_basic_rsp_handle(z3_zcl_msg *msg, const uint8_t *payload, uint16_t len);
int kora_gw_host_bind_rsp_handle(const uint8_t eui64[8], uint8_t seq, uint8_t status);
int kora_gw_host_dev_leave_handle(const uint8_t eui64[8], int app_deleted);
int kora_gw_host_join_supervisor(void);

int z3_telink_ReadBasicInfo(const uint8_t eui64[8], z3_join_table_entry *e, int reset);
int kora_gw_host_read_basic_extra(const uint8_t eui64[8], z3_join_table_entry *e, int reset);
uint8_t kora_gw_host_basic_endpoint_get(const z3_join_table_entry *e);
int kora_gw_host_manu_name_split(const char *text, int len); // position after the second '_', 0

// Fills the host's upward table: the supervisor, the join-table lookups and the report callback
// slots of the interview (0 new device, 1 device left, 2 Basic read answers, 3 active endpoints,
// 10 bind answers, 13 announce), which the host adds to its own at start.
void kora_gw_host_join_core_hooks_fill(KORA_GW_HOST_CORE_HOOKS_S *hooks);
