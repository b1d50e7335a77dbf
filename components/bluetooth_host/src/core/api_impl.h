// Command surface of the mesh gateway core: one function per gateway command. A call checks that
// the command can be taken now, writes its arguments (static commands into the one shared
// parameter area, dynamic ones into a block of their own) and posts a command message to the data
// hub's queue without waiting; the outcome comes later in the core's reports, tagged with the
// call's handle. Codes: 0 posted, 2 queue full or no memory or a bad string, 9 not accepted now,
// 10 an argument out of range. Calls come from one thread; nothing here is locked.
#pragma once

#include "core/bgapi_step.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_util.h"

#include <stdint.h>

#define MESH_GW_OK 0
#define MESH_GW_FULL 2
#define MESH_GW_NOT_NOW 9
#define MESH_GW_RANGE 10
#define MESH_GW_NO_CMD 67
#define MESH_GW_NO_DEST 0xFFFF
#define MESH_GW_DEFAULT_ADDR 0x2001
#define MESH_GW_GROUP_NAME_MAX 30
#define MESH_GW_DFU_PATH_MAX 255

// The message the hub's queue carries.
typedef struct {
    uint16_t dest;        // 0xFFFF: no single destination
    uint32_t agentHandle; // the request in every later report
    void *dyn;            // a dynamic command's block (the hub frees it)
    void *params;         // a static command's parameter area
    uint8_t cmdId;
} mesh_gw_cmd_msg;

// A dynamic command's status and the handle of its message (-1 when not posted).
typedef struct {
    uint8_t status;
    int32_t agentHandle;
} mesh_gw_dyn_rt;

// Members of the parameter area (hub: the hub's generator fills the field).
typedef struct {
    uint32_t first;
    uint16_t addr;
    uint8_t key_len;
    uint8_t key[16];
} mesh_gw_init_params;
typedef struct {
    uint16_t netkey_index; // hub
    uint16_t addr;
} mesh_gw_addr_params;
typedef struct {
    uint16_t zero;
    uint8_t key[16];
    uint8_t index;
    uint16_t netkey_index; // hub
} mesh_gw_appkey_params;
typedef struct {
    uint16_t netkey_index; // hub
    uint16_t addr;
    uint8_t count, interval;
} mesh_gw_trans_params;
typedef struct {
    uint16_t netkey_index; // hub
    uint16_t addr;
    uint8_t value;
} mesh_gw_value_params;
typedef struct {
    uint16_t addr;
    uint16_t netkey_index; // hub
    uint8_t value, count, interval;
} mesh_gw_relay_params;
typedef struct {
    uint16_t addr;
    uint8_t value;
} mesh_gw_friend_params;
// Heartbeat publication of a node: a = node address (low half) and destination (high half); b =
// count log (bits 0-7), period log (8-15), TTL (16-23); c = features (low half); d unused.
typedef struct {
    uint32_t a, b, c;
    uint16_t d;
} mesh_gw_hb_pub_rec;
// The gateway's heartbeat subscription: a = source node (low half) and the gateway's address
// (high half); b = period log (low byte).
typedef struct {
    uint32_t a;
    uint16_t b;
} mesh_gw_hb_sub_rec;
// Application key indexes a key refresh record carries.
#define MESH_GW_KR_APPKEY_MAX 8
typedef struct {
    uint32_t status;
    uint8_t rec[12];
    uint16_t v3, v2;       // the call's third and second values
    uint16_t rec_w2, rec_w1; // the record's second and first 16-bit words
} mesh_gw_vm_params;
typedef struct {
    uint32_t status; // hub
    uint8_t rec[32];  // a mesh_gw_import_rec
    uint32_t seq_base; // hub
} mesh_gw_import_params;

// The network that import_network brings in: the provisioner's restore record (the host side's
// mesh_ncp_restore_rec, whose node records the hub also enters into its node table), the groups
// to form with their keys, and the gateway's address and IV index. The caller keeps them until the
// command has ended.
typedef struct {
    uint8_t appkey_index;
    char name[31];
    uint8_t flag;
    uint8_t reserved;
    uint16_t ctrl_addr;
} mesh_gw_import_group;
static_assert(sizeof(mesh_gw_import_group) == 36, "imported group record");
typedef struct {
    const void *restore;
    const mesh_gw_import_group *groups;
    uint32_t iv_index;
    uint16_t group_count;
    uint16_t addr;
} mesh_gw_import_rec;
static_assert(sizeof(mesh_gw_import_rec) <= 32, "the import record fits the API's 32 bytes");
typedef struct {
    char path[MESH_GW_DFU_PATH_MAX + 1];
    uint32_t v[4];
} mesh_gw_dfu_params;
typedef struct {
    uint8_t friend_cred, ttl, retrans;
    uint16_t interval;
    uint32_t period;
} mesh_gw_pub_params;
// Group commands: the name and the call's values (the hub's working fields follow).
typedef struct {
    char name[MESH_GW_GROUP_NAME_MAX + 1];
    char new_name[MESH_GW_GROUP_NAME_MAX + 1];
    uint8_t option;
    uint8_t key_rec[20];
    uint8_t on_off;
    uint16_t lightness, temperature, delta_uv;
    uint16_t value;
    uint8_t vendor_msg[396];
} mesh_gw_group_params;

typedef struct {
    mesh_gw_init_params gateway_init;
    uint8_t scan_option;
    uint8_t bgapi_enable;
    uint8_t print_level;
    mesh_gw_addr_params online;
    mesh_gw_appkey_params create_app_key;
    mesh_gw_trans_params trans;
    mesh_gw_value_params ttl;
    mesh_gw_value_params beacon;
    mesh_gw_relay_params relay;
    mesh_gw_friend_params set_friend;
    uint16_t get_friend_addr, get_relay_addr, query_dev_addr, del_dev_addr;
    uint8_t key_refresh[20];
    mesh_gw_hb_pub_rec hb_pub;
    mesh_gw_hb_sub_rec hb_sub;
    mesh_gw_vm_params enable_vm, disable_vm;
    mesh_gw_import_params import;
    mesh_gw_dfu_params dfu;
    mesh_gw_pub_params pub;
    uint8_t commission_coex;
    uint32_t coex_params;
    mesh_gw_group_params group;
    mesh_node_rec *device; // the hub's device-record buffer
} mesh_gw_api_params;

// Dynamic blocks.
typedef struct {
    uint16_t addr, appkey_index;
    uint8_t rest[20];
} mesh_gw_add_appkey_blk;
typedef struct {
    uint8_t uuid_len;
    uint8_t uuid[16];
    uint8_t mac[6];
    uint8_t oob_len;
    uint8_t oob[16];
    uint8_t bearer;
    uint8_t ext;
    uint16_t unicast;
    uint8_t elem_count;
    uint8_t attention;
} mesh_gw_add_device_blk;
typedef struct {
    uint16_t dest, a, b, c;
    uint8_t d;
    uint8_t params[16];
    uint8_t len;
} mesh_gw_send_rec;
typedef struct {
    uint32_t w0; // hub
    uint16_t b;
    uint16_t h1, h2; // hub
    uint16_t a;
    uint16_t dest;
    uint16_t c;
    uint16_t netkey_index; // hub
    uint8_t d;
    uint8_t tid; // hub
    uint8_t params[16];
    uint8_t len;
} mesh_gw_send_blk;
typedef struct {
    const uint16_t *models;
    uint8_t count;
} mesh_gw_model_filter;
typedef struct {
    char name[MESH_GW_GROUP_NAME_MAX + 1];
    uint16_t addr;
    mesh_gw_model_filter filter;
} mesh_gw_group_blk;
typedef struct {
    uint32_t first;
    uint16_t addr;
    uint8_t key_len;
    uint8_t key[16];
} mesh_gw_init_rec;
typedef struct {
    const char *path;
    uint32_t v[4];
} mesh_gw_dfu_rec;

// Start, version, the hub's hand-over of the parameter area and the flags.
int mesh_gw_hub_obj_init(void);
mesh_gw_task_obj *mesh_gw_hub_obj(void);
const char *mesh_gw_version(void);
void mesh_gw_api_set_params_area(mesh_gw_api_params *area);
void mesh_gw_set_api_ready(void);
void mesh_gw_set_api_exclusive(uint8_t value);
void mesh_gw_set_prov_ready(uint8_t value);
uint8_t mesh_gw_post_msg(mesh_gw_cmd_msg *msg);
// The hub took a message off its queue: a static command of its id may be posted again (until
// then a second call is refused with 9, so that it cannot rewrite the first call's arguments).
void mesh_gw_api_msg_taken(const mesh_gw_cmd_msg *msg);
// Test access: flags clear, handles from 1, no parameter area, the hub's task object forgotten
// (after the core's queues were reset); the last handle given out.
void mesh_gw_api_reset(void);
void mesh_gw_api_handle_set(uint32_t last);

uint8_t mesh_gw_gateway_init(const mesh_gw_init_rec *rec, uint8_t use_defaults);
uint8_t mesh_gw_scan_start(uint8_t option);
uint8_t mesh_gw_scan_stop(void);
mesh_gw_dyn_rt mesh_gw_add_appkey(uint16_t addr, uint16_t appkey_index);
uint8_t mesh_gw_create_app_key(const uint8_t *key_rec);
uint8_t mesh_gw_set_trans_params(uint8_t count, uint8_t interval, uint16_t addr);
mesh_gw_dyn_rt mesh_gw_add_device(const uint8_t *uuid_rec, const uint8_t *mac, const char *oob_hex, uint8_t bearer);
uint8_t mesh_gw_key_refresh_start(const uint8_t *rec20);
uint8_t mesh_gw_set_node_hb_pub(const mesh_gw_hb_pub_rec *rec);
uint8_t mesh_gw_set_gw_hb_sub(const mesh_gw_hb_sub_rec *rec);
uint8_t mesh_gw_get_gw_hb_report(void);
mesh_gw_dyn_rt mesh_gw_gw_send(const mesh_gw_send_rec *rec);
mesh_gw_dyn_rt mesh_gw_gw_client_get(const mesh_gw_send_rec *rec);
uint8_t mesh_gw_set_friend(uint8_t value, uint16_t addr);
uint8_t mesh_gw_get_friend(uint16_t addr);
uint8_t mesh_gw_set_relay(uint8_t value, uint8_t count, uint8_t interval, uint16_t addr);
uint8_t mesh_gw_get_relay(uint16_t addr);
uint8_t mesh_gw_get_online_status(uint16_t addr);
mesh_gw_dyn_rt mesh_gw_reset_node(uint16_t addr);
uint8_t mesh_gw_set_device(const mesh_node_rec *rec);
uint8_t mesh_gw_query_dev_meta(uint16_t addr);
uint8_t mesh_gw_del_dev_local_db(uint16_t addr);
uint8_t mesh_gw_set_ttl(uint8_t ttl, uint16_t addr);
uint8_t mesh_gw_set_beacon(uint8_t value, uint16_t addr);
uint8_t mesh_gw_ncp_dfu(const mesh_gw_dfu_rec *rec);
mesh_gw_dyn_rt mesh_gw_gw_send_vendor_model(const mesh_vendor_msg *msg);
uint8_t mesh_gw_bgapi_enable(uint8_t enable);
uint8_t mesh_gw_set_print_level(uint8_t level);
uint8_t mesh_gw_get_bt_address(void);
uint8_t mesh_gw_dump_device_table(void);
uint8_t mesh_gw_dump_group_table(void);
uint8_t mesh_gw_form_group_appkey(const char *name, uint8_t option, const uint8_t *key_rec20);
mesh_gw_dyn_rt mesh_gw_join_group(uint16_t addr, const char *name, const mesh_gw_model_filter *filter);
uint8_t mesh_gw_rename_group(const char *old_name, const char *new_name);
mesh_gw_dyn_rt mesh_gw_del_dev_from_group(uint16_t addr, const char *name, const mesh_gw_model_filter *filter);
uint8_t mesh_gw_enable_vm(const uint8_t *rec12, uint16_t v2, uint16_t v3);
uint8_t mesh_gw_disable_vm(const uint8_t *rec12, uint16_t v2, uint16_t v3);
uint8_t mesh_gw_ctrl_on_off(const char *name, uint8_t on_off);
uint8_t mesh_gw_ctrl_lightness(const char *name, uint16_t lightness);
uint8_t mesh_gw_ctrl_ctl(const char *name, uint16_t lightness, uint16_t temperature, uint16_t delta_uv);
uint8_t mesh_gw_ctrl_vm(const char *name, uint16_t value, const uint8_t *vendor_msg396);
uint8_t mesh_gw_get_group(const char *name);
uint8_t mesh_gw_del_group(const char *name);
uint8_t mesh_gw_commission_coex(uint8_t enable);
uint8_t mesh_gw_set_coex_params(const uint32_t *param);
uint8_t mesh_gw_set_pub_params(uint8_t friend_cred, uint8_t ttl, uint8_t retrans, uint16_t interval, uint32_t period);
uint8_t mesh_gw_import_network(const uint8_t *rec32);
