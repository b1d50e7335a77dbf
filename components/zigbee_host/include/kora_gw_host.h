// Zigbee host: start and main loop, the host's state record, its path tables, the host side of the
// UDP link to the gateway side, the gateway command handlers and the periodic tasks.
#pragma once

#include "pal_zigbee_host.h"
#include "z3_host_msg.h"

#include <stddef.h>
#include <stdint.h>

// Host configuration record, filled by the Zigbee service; the host keeps a copy.
typedef struct {
    char dev_name[64];    // 0: NCP serial device
    uint32_t reserved0;   // 64
    char storage_dir[64]; // 68
    char backup_dir[64];  // 132
    char bin_dir[64];     // 196
    char tmp_dir[64];     // 260
    uint8_t log_level;    // 324
    uint8_t cts;          // 325: 1 RTS/CTS at the default speed
    uint8_t thread_mode;  // 326: 1 thread of the gateway process, 0 child process
    uint8_t dev_txt_sta;  // 327: the application's devices_txt_state
    uint32_t reserved1;   // 328
    int (*zg_errno)(int err); // 332 on the board, 336 on a 64-bit PC (thread mode only)
} zb_host_cfg;

static_assert(offsetof(zb_host_cfg, storage_dir) == 68, "storage dir");
static_assert(offsetof(zb_host_cfg, backup_dir) == 132, "backup dir");
static_assert(offsetof(zb_host_cfg, bin_dir) == 196, "bin dir");
static_assert(offsetof(zb_host_cfg, tmp_dir) == 260, "tmp dir");
static_assert(offsetof(zb_host_cfg, log_level) == 324, "log level");
static_assert(offsetof(zb_host_cfg, dev_txt_sta) == 327, "dev_txt_sta");
static_assert(offsetof(zb_host_cfg, reserved1) == 328, "reserved word");
static_assert(sizeof(void *) != 4 || (offsetof(zb_host_cfg, zg_errno) == 332 && sizeof(zb_host_cfg) == 336),
              "336 bytes on a 32-bit board");
static_assert(sizeof(void *) != 8 || (offsetof(zb_host_cfg, zg_errno) == 336 && sizeof(zb_host_cfg) == 344),
              "344 bytes on a 64-bit PC");

// Names handed to kora_gw_host_set_path (eleven texts, in this order).
typedef struct {
    const char *bin_dir;
    const char *storage_dir;
    const char *tmp_dir;
    const char *backup_dir;
    const char *devflag_name;
    const char *devices_name;
    const char *devices1_name;
    const char *nwk_info_name;
    const char *nwk_info_bak_name;
    const char *nwk_valid_flag_name;
    const char *iaszone_name;
} ZG_HOST_PATH_S;

// Host path table.
typedef struct {
    char bin_dir[33];
    char storage_dir[33];
    char tmp_dir[33];
    char backup_dir[33];
    char devflag_path[65];
    char devices_path[65];
    char devices1_path[65];
    char iaszone_path[65];
    char nwk_info_path[65];
    char nwk_info_bak_path[65];
    char nwk_valid_flag_path[65];
} ZG_HOST_PATH_TBL_S;

// Names handed to pal_zigbee_host_storage_set (ten texts, in this order).
typedef struct ZG_HOST_STORAGE_S {
    const char *bin_dir;
    const char *storage_dir;
    const char *tmp_dir;
    const char *backup_dir;
    const char *ota_dir_name;
    const char *ncp_image_name;
    const char *dev_image_name;
    const char *part1_name;
    const char *part2_name;
    const char *part3_name;
} ZG_HOST_STORAGE_S;

// Host storage table.
typedef struct {
    char bin_dir[33];
    char storage_dir[33];
    char tmp_dir[33];
    char backup_dir[33];
    char zigbee_ota_dir[65];
    char zigbee_ncp_ug_file[65];
    char zigbee_dev_ug_file[129];
    char ncp_ver_flag_file[65];
    char NcpUpgrade_backup_ota_file[65];
    char NcpUpgrade_backup65_ota_file[65];
    char coo_upgrating_file[65];
    char coo_upgdate65_file[65];
    char ota_file_name_part1[33];
    char ota_file_name_part2[33];
    char ota_file_name_part3[33];
} ZG_HOST_STORAGE_TBL_S;

// Serial settings handed to pal_zigbee_host_uart_set (36 bytes).
typedef struct ZG_HOST_UART_S {
    char dev_name[32];
    uint32_t cts;
} ZG_HOST_UART_S;
static_assert(sizeof(ZG_HOST_UART_S) == 36, "serial settings are 36 bytes");

// Values of net_status.
#define Z3_NET_START 0
#define Z3_NET_FORM_REQ 1
#define Z3_NET_FORMING 2
#define Z3_NET_UP 3
#define Z3_NET_LEFT 4
#define Z3_NET_DOWN 5

// The host's state record. Touched only from the host loop thread.
typedef struct {
    int send_sock;
    int recv_sock;
    uint8_t zcl_buf[255];
    uint8_t form_req;
    int net_status;
    z3_create_params create_params;
    uint32_t ota_report_time;
    uint32_t uni_time;
    uint32_t local_time;
    uint32_t posix_time;
    uint32_t ota_report_cnt;
    uint32_t rf_test_running;
    z3_rf_test_info rfInfo;
    void *dev_info_list;
    uint32_t dev_info_num;
    char coo_eui_str[33];
    uint8_t tx_power_window;
    uint32_t tx_power_window_start;
    int permit_join_state;
    uint8_t flow_ctrl;
    uint8_t net_down;
    int8_t tx_power;
    uint8_t reserved;
    uint8_t ncp_resetandinit_flag;
    uint8_t mac_write_supported;
    uint8_t recovery;
    uint8_t recovery_stage;
    int8_t force_tx_power;
} Z3_HOST_GLOBALS_S;

// The one state record (the get and set operations are plain reads and writes of its fields).
Z3_HOST_GLOBALS_S *kora_gw_host_globals(void);
// Sets net_status and logs "set network status %d".
void kora_gw_host_set_net_status(int status);
int kora_gw_host_get_net_status(void);

// ---- Start and main loop ----

int kora_gw_host_main(const zb_host_cfg *cfg);
int kora_gw_host_start(const char *bin_dir, const char *storage_dir, const char *tmp_dir, const char *backup_dir,
                       const zb_host_cfg *cfg, int cts);
// The kept configuration (null before kora_gw_host_main).
const zb_host_cfg *kora_gw_host_get_cfg(void);
// 1 once kora_gw_host_main has been entered.
int kora_gw_host_is_started(void);
// The application's devices_txt_state of the configuration (1 when no configuration was given).
uint8_t kora_gw_host_get_dev_txt_sta(void);

// Builds the framework's argument vector: argc 3 ("Silicon_host", "-p", dev) with cts 1, else 5
// ("Silicon_host", "-n", "1", "-p", dev). argv needs room for 6 entries (the last is null).
int kora_gw_host_build_argv(const char *dev_name, int cts, char **argv);

int kora_gw_host_set_path(const ZG_HOST_PATH_S *path);
const ZG_HOST_PATH_TBL_S *kora_gw_host_get_path(void);
int kora_z3_host_storage_set(const ZG_HOST_STORAGE_S *cfg);
const ZG_HOST_STORAGE_TBL_S *kora_z3_host_get_storage(void);
const char *kora_z3_host_get_bin_dir(void);
void kora_z3_host_storage_print(void);

// Forwarders of the host-operate table: slot host_reboot_req (0), slot send_zg_errno (its result,
// -1 when empty).
int kora_gw_host_reboot_request(int reason);
int kora_gw_host_zg_errno_report(int err);

// Device-type word and EUI-64 helpers.
int kora_gw_host_uddd_bit25(uint32_t uddd);
int kora_gw_host_uddd_bit5(uint32_t uddd);
// "%d.%d.%d" of bits 7-6, 5-4 and 3-0 when bit 25 of uddd is set, else "1.0.0"; out holds 16 bytes.
void kora_gw_host_ver_text(uint32_t uddd, uint8_t ver, char out[16]);
// 1 when the 8 bytes are all zero (a null pointer counts as not zero).
int kora_gw_host_eui64_is_zero(const uint8_t *eui64);

// ---- Host-operate callbacks and the network-information files ----

struct PAL_ZG_NWK_DATA_S;
// Sets the paths, logs them and registers the host-operate table for host 0. 0 or the failure's code.
int kora_gw_host_operate_init(const ZG_HOST_PATH_S *path);
void kora_gw_host_dir_print(void);
int kora_gw_host_reboot_req_cb(int reason);                 // 0x1020 sub-code 1
int kora_gw_host_ncp_hard_reset_req_cb(int status);         // 0x1020 sub-code 2
int kora_gw_host_enter_bootloader_req_cb(bool enter);       // 0x1020 sub-code 3 and the flag
int kora_gw_host_set_ncp_resetandinit_flag_cb(bool flag);
int kora_gw_host_send_zg_errno_cb(int zg_errno);            // the configuration's zg_errno, -1 without
// Save: 0, -2 paths unset, -1 the copy could not be written (the selector then stays).
int kora_gw_host_nwk_info_save_cb(const struct PAL_ZG_NWK_DATA_S *record);
// Restore: 0 and a record to give back through the free, -1 no selector or no complete copy, -2 the
// copies cannot be opened, -3 out of memory.
int kora_gw_host_nwk_info_restore_cb(struct PAL_ZG_NWK_DATA_S **out);
void kora_gw_host_nwk_info_free_cb(struct PAL_ZG_NWK_DATA_S *record);
void kora_gw_host_operate_reset_for_test(void);

// ---- Host link ----

// Sends the whole 1208-byte message to the gateway side (0, or -1 when the send fails).
int kora_gw_host_msg_send(const host_msg *msg);
// The same to the debug port.
int kora_gw_host_msg_send_aux(const host_msg *msg);
// Builds a message of id with len payload bytes and sends it to the gateway side.
int kora_gw_host_msg_send_data(uint32_t id, const void *data, uint32_t len);
// One pass: periodic tasks, network keeping, flow control, at most one command.
void kora_gw_host_msg_poll(void);
// Host process initialisation: state record, report callbacks, join table, special-task queue, socket.
int kora_gw_host_proc_init(void);
// Marks a stack status of a ZCL send: 0x18, 0x22, 0xA1 pause receiving; 0x91 marks the network down.
void kora_gw_host_note_send_status(int status);
// Starts a network recovery: leave keeping the device table, restore twice.
void kora_gw_host_recovery_start(void);
int spc_task_msg_push(const uint8_t eui64[8], uint16_t node_id, uint8_t join_type);

// Join record (1132 bytes) fields the host writes.
#define Z3_JOIN_REC_LEN 1132
#define Z3_JOIN_REC_TIME_OFS 1056
#define Z3_JOIN_REC_RETRY_OFS 1060
#define Z3_JOIN_REC_BIND_STATE_OFS 1068
int kora_gw_host_dev_bind_send(uint8_t *join_rec, int reset_flag);
int kora_gw_host_dev_desc_send(const uint8_t *join_rec);
int kora_gw_host_dev_left_send(const char *dev_id, int flag);
// The leave report (0x1002) of a device that left the network on its own: 64 bytes, the first 8 its
// EUI-64 (least significant byte first); the gateway side unbinds the device on it.
#define Z3_LEAVE_RPT_LEN 64
int kora_gw_host_dev_leave_rpt_send(const uint8_t eui64[8]);
int kora_gw_host_zcl_report_send(z3_zcl_msg *rec, const uint8_t *data, uint16_t len, uint8_t cmd_id);
int kora_gw_host_reset_result_send(const z3_zcl_msg *rec, uint8_t result);
int kora_gw_host_time_req_send(void);

// Network scan collector callbacks (report callback slots 23 and 24).
void kora_host_network_scan_cb(uint16_t pan_id, uint8_t channel, int8_t rssi, uint8_t lqi);
void kora_host_network_scan_status(uint8_t status);

// ---- ZCL frames on the host and the rejoin table ----

// Device id text of an EUI-64 (least significant byte first): 16 lower-case digits, most
// significant first; out holds 17 bytes.
void kora_gw_host_eui_text(const uint8_t eui64[8], char out[17]);
// The text back into 8 bytes; 0, or -1 for a text that is not 16 hexadecimal digits.
int kora_gw_host_eui_parse(const char *text, uint8_t eui64[8]);

// Message 0x0005 (payload and its length): 0 once checked and the send attempted, 2 for an
// unsupported command type, 255 for a refused request.
int kora_gw_host_zcl_cmd_handle(const uint8_t *payload, uint32_t len);
// Frame builders of the device interview; each returns the EmberStatus of the send.
int kora_gw_host_zcl_read_attr(const uint8_t eui64[8], uint8_t dst_ep, uint16_t node_id, uint16_t cluster_id,
                               const uint16_t *attrs, uint8_t count);
int kora_gw_host_zcl_write_attr(const uint8_t eui64[8], uint8_t dst_ep, uint16_t node_id, uint16_t cluster_id,
                                uint16_t attr_id, uint8_t attr_type, const uint8_t *value, uint8_t *seq_out);
int kora_gw_host_zcl_config_report_send(const char *dev_id, uint8_t dst_ep, uint16_t node_id, uint16_t cluster_id,
                                        const uint8_t *records, uint16_t len);
// Application version (attribute 0x0001) of a Basic Read Attributes Response (0x01) or report
// (0x0A); a report's power-on flag (0xFFE4) goes to second. 0, or -1.
int kora_gw_host_basic_ver_get(uint8_t *ver, const uint8_t *payload, uint16_t len, uint8_t cmd_id,
                               uint8_t *second);

// Rejoin table: devices that have just rejoined, by device id text (case-insensitive).
int kora_gw_host_rejoin_find(const char *dev_id);   // 1 when listed
int kora_gw_host_rejoin_add(const char *dev_id);    // adds or refreshes its time; 0, or -1
int kora_gw_host_rejoin_remove(const char *dev_id); // 0, or -1 when not listed
// 1 when frames may be sent to the device: not listed, or listed more than secs ago (then removed).
int kora_gw_host_rejoin_check(const char *dev_id, uint32_t secs);
int kora_gw_host_rejoin_count(void);
void kora_gw_host_rejoin_clear(void);

// ---- NCP event callbacks to the gateway ----

// Fills the report callbacks the host implements (all but the OTA slots 8 and 9; 25 and 26 stay empty).
void kora_gw_host_report_cbs_fill(ZG_HOST_REPORT_CBS_S *cbs);
// Slot 4: an incoming frame (record with its data pointer) to message 0x1004; 0, -2 (too long) or
// the send's result.
int kora_gw_host_incoming_zcl_cb(z3_zcl_msg *rec);
typedef int (*ZG_HOST_INCOMING_ZCL_CB)(z3_zcl_msg *rec);
// Slot 5: online refresh, message 0x1005 (0x1013 with use_1013).
int kora_z3_DevOnlineFresh(const z3_zcl_msg *rec, int with_version, uint8_t version, int reset_dup, int use_1013,
                           int route_refresh, uint8_t lqi);
// Slot 6: stack status (0x90 up: net_status 3 and 0x300C; 0x91 down: net_status 5).
int kora_gw_host_stack_status_cb(uint8_t status);
// Device OTA: the update ended (message 0x1009); a block was sent (message 0x100A, at most one in
// 10 s).
void kora_gw_host_ota_done_cb(const uint8_t eui64[8], uint8_t status, uint32_t version);
void kora_gw_host_ota_block_cb(const uint8_t eui64[8], uint32_t offset);
// Slot 14: opens the 60 s power boost window unless the power is forced or already high.
void kora_gw_host_tx_power_boost_cb(void);
// Slot 11: a rejoin: power boost, rejoin table, message 0x1026.
int kora_z3_DeviceRejoinCb(const uint8_t eui64[8]);
// Slot 16: identify time, message 0x100F.
int kora_gw_host_identify_cb(uint16_t seconds);
// Slot 27: a leave request was sent, message 0x101A.
int kora_gw_host_leave_sent_cb(const uint8_t eui64[8], uint8_t options);
// Slot 28: every failed send (does nothing, returns its argument).
uint16_t kora_gw_host_send_fail_hook(uint16_t destination);
// Slots 7 and 12: the UTC (local) time last received from the gateway side, handed out once;
// none pending: a time request (0x1007) and 0.
uint32_t kora_gw_host_get_utc_time_cb(void);
uint32_t kora_gw_host_get_local_time_cb(void);
// Green Power admission check, shared with the devices' firmware: CRC-16 (MSB first, crc_poly,
// from crc_init) over the identifier bytes; the check byte is (crc >> 8) ^ crc ^ check_xor. The
// values are settings without built-in defaults; unset, every GPD is refused.
typedef struct {
    int configured;
    uint16_t crc_init;
    uint16_t crc_poly;
    uint8_t check_xor;
} KORA_GW_HOST_GPD_CHECK_S;
void kora_gw_host_gpd_check_set(const KORA_GW_HOST_GPD_CHECK_S *cfg); // null: unset
// Reads {"gpd_check": {"crc_init": n, "crc_poly": n, "check_xor": n}} from the host's settings file
// (all three whole numbers in range); 0, or -1 and the check stays unset.
int kora_gw_host_gpd_check_load(const char *logical_path);
uint16_t kora_gw_host_gpd_crc(const uint8_t *id, uint8_t len);
// Slot 20 (GPD address {8 identifier bytes, application id, endpoint}, GPD device id, manufacturer
// data {16, name[8], app version, model[6], check byte}): join record 0x1001, or the GPD is removed
// (-1). -2 for a null address.
int kora_gw_host_gpd_join_cb(const uint8_t *addr, uint8_t gpd_device_id, const uint8_t *mfg);
// The core hooks' answer when a hook is empty.
#define KORA_GW_HOST_NOT_READY (-4)
// Slot 0: a 56-byte new-device record {EUI-64, node id, endpoint, pad, profile, device id, 20
// cluster ids (0 unused)} to the interview.
int kora_gw_host_new_device_cb(const uint8_t rec56[56]);
// Slot 1: a device left (flag 0) or was removed by the host (flag 1): its duplicate-filter entry
// goes, the interview forgets it.
int kora_gw_host_device_left_cb(const uint8_t eui64[8], int flag);
// Slot 2: a Read Attributes Response to the interview once its sender is resolved (else 0).
int kora_gw_host_read_attr_rsp_cb(z3_zcl_msg *rec, uint16_t cluster_id, const uint8_t *payload, uint16_t len);
// Slot 3: an Active Endpoints answer to the interview; 0.
int kora_gw_host_active_ep_rsp_cb(const uint8_t eui64[8], uint8_t count, const uint8_t *endpoints);
// Slot 10: a ZDO Bind response (ZDO sequence) or Configure Reporting Response (cluster's low byte).
int kora_gw_host_bind_rsp_cb(const uint8_t eui64[8], uint8_t seq_or_cluster, uint8_t status);
// Slot 13: an announce of a device the device table lacks, to the fast join.
int kora_gw_host_fast_join_cb(const uint8_t eui64[8], uint16_t node_id);
// Slot 15: a neighbour's link (eui64 may be null) heard by forwarder, as message 0x20F2 when the
// forwarder directly follows the node on the collected route chain; 0.
int lqi_get(const uint8_t *eui64, uint16_t node_id, int8_t rssi, uint8_t lqi, uint16_t forwarder);
// Slot 17: a known device joined again: forgotten and interviewed again; 1.
int kora_gw_host_join_double_cb(const uint8_t eui64[8], uint16_t node_id);
int kora_gw_host_double_fast_join(const uint8_t eui64[8], uint16_t node_id);
// Slot 18: an unknown device announced or answered an address request while the network is
// closed: it stays (whitelisted, or the device mode allows it) or gets a leave request; 0.
int kora_gw_host_addr_rsp_cb(const uint8_t eui64[8], uint16_t node_id);
// Slot 21: a Green Power pairing that removes a device; 0.
int kora_gw_host_gpd_leave_cb(const uint8_t *addr, uint8_t gpd_device_id, const uint8_t *rec);
// Slot 22: 1 when the device is on the join whitelist.
int kora_gw_host_whitelist_join_cb(const uint8_t eui64[8]);
// Slot 19: a 40-byte group or scene report as message 0x2010.
int kora_gw_host_group_scene_rpt_cb(const void *rec40);
// Duplicate filter of the nine filtered clusters: 1 to forward, 0 to drop (a repeat within 7 s).
int kora_gw_host_zcl_dup_filter(const char *dev_id, const z3_zcl_msg *rec);
int kora_gw_host_zcl_dup_delete(const char *dev_id);
void kora_gw_host_zcl_dup_clear(void);

// ---- Device-table and IAS-zone files (host-operate slots 8-15) ----

void kora_gw_host_device_table_save_cb(const PAL_ZG_DEVICE_TABLE_S *items, uint16_t count);
int kora_gw_host_device_table_delete_cb(void);
uint16_t kora_gw_host_device_table_load_cb(PAL_ZG_DEVICE_TABLE_S **out);
void kora_gw_host_device_table_free_cb(PAL_ZG_DEVICE_TABLE_S *items);
int kora_gw_host_iaszone_table_save_cb(const PAL_ZG_IAS_TABLE_S *items, uint16_t count);
int kora_gw_host_iaszone_table_delete_cb(void);
uint16_t kora_gw_host_iaszone_table_load_cb(PAL_ZG_IAS_TABLE_S **out);
void kora_gw_host_iaszone_table_free_cb(PAL_ZG_IAS_TABLE_S *items);
// The format check and conversion of 11-cluster devices files, run by every load.
int kora_gw_host_device_table_load_pre(void);
// devflag.ini into the flag word; a bit of it set and written back (0, -1001, -1).
void kora_gw_host_dev_file_flag_load(void);
int kora_gw_host_dev_file_flag_set(int value, int bit);
uint32_t kora_gw_host_dev_file_flag_get(void);
uint8_t kora_gw_host_dev_file_max_clusters(void);
// The devices file written last, devices.txt and devices1.txt.
const char *kora_gw_host_dev_file_cur_get(void);
const char *kora_gw_host_dev_file_main_get(void);
const char *kora_gw_host_dev_file_alt_get(void);
void kora_gw_host_dev_file_reset(void); // flag word 0, 11 cluster ids (host start, tests)
// The lock of the device-table files, held by the host's saves and deletes; another writer of the
// files (an append of a replaced device) takes it too.
void kora_gw_host_dev_file_lock(void);
void kora_gw_host_dev_file_unlock(void);

// ---- Calls up into the gateway core, filled by the Zigbee service at start ----

typedef struct {
    int (*join_supervisor)(void);   // kora_gw_host_join_supervisor, once per poll
    void (*join_table_clear)(void); // empties the temporary join table
    uint16_t (*join_table_node_id)(const char *dev_id); // node id of the join record, 0xFFFF when none
    int (*join_table_dev_id)(uint16_t node_id, char *dev_id, size_t cap); // 0 with the device id text
    // The interview's steps (kora_gw_host_join_*, kora_z3_FastDevJoinCb_handle); empty: -4.
    int (*join_new_device)(const uint8_t rec56[56]);
    int (*join_read_attr_rsp)(z3_zcl_msg *rec, uint16_t cluster_id, const uint8_t *payload, uint16_t len);
    int (*join_active_ep_rsp)(const uint8_t eui64[8], uint8_t count, const uint8_t *endpoints);
    int (*join_bind_rsp)(const uint8_t eui64[8], uint8_t seq_or_cluster, uint8_t status);
    int (*join_device_removed)(const uint8_t eui64[8], bool flag);
    int (*fast_join)(const uint8_t eui64[8], uint16_t node_id);
    // Double join: find or add the join entry of dev_id, take node_id, clear its interview state
    // and retries, start the Basic reads. 0, or -1.
    int (*join_restart)(const char *dev_id, uint16_t node_id);
    // 1 when an unknown device announced on a closed network may stay (engineering mode with the
    // normal-mode marker, or normal mode with the engineering marker); empty: 0.
    int (*closed_join_keep)(void);
    int (*join_write_rsp)(uint16_t node_id, uint16_t cluster_id, uint8_t seq); // a Write Attributes Response
    // 1 while the join table holds an entry (its supervisor counts passes); empty: 0.
    int (*join_pending)(void);
} KORA_GW_HOST_CORE_HOOKS_S;
// Copies the table (null empties it); an empty slot does nothing.
void kora_gw_host_set_core_hooks(const KORA_GW_HOST_CORE_HOOKS_S *hooks);

// ---- Host parts built on the host link (ZCL sends, discovery, whitelist, radio, routes) ----

typedef struct {
    void (*zcl_cmd_handle)(const uint8_t *payload, uint32_t len);                      // ZCL send (0x05)
    int (*new_device_join)(uint16_t node_id, const uint8_t *entry, uint8_t join_type); // special task
    int (*whitelist_add)(const char *dev_id, uint32_t value);                          // 0x16
    int (*set_ncp_cca_level)(uint8_t level);                                           // 0x2012
    int (*set_ncp_cca_level_manu)(uint8_t level, uint16_t manufacturer_code);          // formation
    void (*route_chain_clear)(void);
    int (*route_chain_append)(uint16_t node_id, int is_start);
    void (*lqi_all_request)(void);
    void (*lqi_chain_request)(uint16_t node_id);
    // 0 when node b directly follows node a on the collected route chain; empty: not on it.
    int (*route_next_hop)(uint16_t a, uint16_t b);
} KORA_GW_HOST_PART_OPS_S;
// Copies the table (null empties it); an empty slot does nothing.
void kora_gw_host_set_part_ops(const KORA_GW_HOST_PART_OPS_S *ops);

// ---- Tests ----

// Ports of the link: the host's own, the gateway side's and the debug port (0 keeps a port).
void kora_gw_host_set_ports_for_test(uint16_t host_port, uint16_t gw_port, uint16_t aux_port);
// The link runs as once the gateway side was heard from: what is held goes out, nothing more is held
// (a test that drives the host without a gateway side sending to it).
void kora_gw_host_link_core_heard_for_test(void);
// Makes the main loop of kora_gw_host_main end after its pass and close the socket.
void kora_gw_host_stop_for_test(void);

// Debug setting: the port of the debug tool that alone may send 0x0012, 0x0013, 0x2008 and 0x2011.
#define ZB_HOST_DEBUG_CFG_FILE "/appconfigs/zigbee_host.json"
// The trust centre's keys of the installation ("tc_link_key", "distributed_key", "safemode_key",
// 32 hexadecimal digits each), read at the host process initialisation from a regular file that
// only its owner may read. Missing keys keep the protocol defaults (the safe-mode key: unset).
// 0, -1 without a usable file or with a key that is not taken.
#define ZB_HOST_JOIN_KEYS_FILE "/appconfigs/zigbee_join_keys.json"
int kora_gw_host_join_keys_load(const char *logical_path);
// The tool port in force (0: none); read from the setting at the host process initialisation.
uint16_t kora_gw_host_get_tool_port(void);
