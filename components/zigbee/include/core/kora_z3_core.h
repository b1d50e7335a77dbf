// Zigbee gateway core: the services the Zigbee service API hands its work to. Frames and commands
// go to the host over the host link (kora_z3_msg.h); requests whose work is not built here yet keep
// their state in memory.
#pragma once

#include "kora_z3_dev_del.h"
#include "kora_z3_msg.h"
#include "kora_z3_ota.h"
#include "kora_z3_radio.h"
#include "kora_z3_ver.h"
#include "kora_zigbee_mgr.h"
#include "subdev_core.h"

#include <stddef.h>
#include <stdint.h>


// The host record of the service start (kora_zigbee_mgr.h).
typedef zb_host_cfg z3_host_cfg;

// ---- Host messages, NCP and network ----




// Forms a new network with a random PAN id, power 13 and the channel.
int kora_z3_create_network_chan(int channel);

// ---- Devices ----

int kora_z3_dev_query(const char *dev_id);
// Downloads the firmware of the record and starts the device OTA; refused while one runs.
int kora_z3_dev_upgrade(const char *dev_id, const void *fw);
// Sets a scene panel: 0, -1 when the device is unknown.
int gw_adapter_sce_panel_set(const char *dev_id, const void *sce, uint32_t num, int flag);

// ---- Zigbee manager ----

typedef struct {
    int enable;
    char *phy_port;
    char *ota_force_flag;
    char *ota_force_file;
} z3_rcp_cfg;
int kora_zigbee_srv_set_rcp_cfg(const z3_rcp_cfg *cfg);
// The RCP record last handed over (null before).
const z3_rcp_cfg *kora_zigbee_srv_get_rcp_cfg(void);
typedef void (*Z3_ERRNO_CB)(int err);
int kora_zigbee_mgr_reg_errno_cb(Z3_ERRNO_CB cb);
typedef struct {
    uint8_t raw[12];
} z3_mgr_ops;
int kora_zigbee_mgr_reg_ops(const z3_mgr_ops *ops);
int kora_zigbee_srv_set_ops(const z3_mgr_ops *ops); // -2 for null

// Network state of the Zigbee core.
typedef struct {
    uint32_t init_stat;
    uint8_t channel;
    uint8_t net_up;
    uint16_t pan_id;
} zigbee_nw_state;
zigbee_nw_state *kora_z3_get_nw_state(void);

// Clears the Zigbee side's local data before a network factory reset.
int kora_z3_local_data_clear(void);

// ---- Zigbee host ----

int kora_z3_check_and_get_uart_speed(const char *dev_name, uint32_t *speed);

// ---- Reliable transport (MCU images): kora_reliable_mcu.h ----

// ---- Lua manager hooks (nothing fills them in this system; kora_z3_hooks.h sets them) ----

typedef struct {
    int (*get_grp_indexs)(const char *dev_id, uint8_t ep, uint8_t *idx, uint32_t *cnt); // 0
    int (*get_grp_eps)(const char *dev_id, uint8_t *eps, uint32_t *cnt);      // 1
    int (*get_dp_eps)(const char *dev_id, uint8_t dpid, uint8_t *ep);         // 2
    int (*is_handled)(const char *dev_id, int *flag);                         // 3: flag 0 = handled
    int (*dev_query)(const char *dev_id);                                     // 4
    int (*dev_join)(const char *dev_id, const char *key);                     // 5
    int (*dev_config)(void *dev);                                             // 6
    int (*dev_del)(const char *dev_id);                                       // 7
    int (*data_down)(const char *dev_id, void **cmd, uint8_t kind);           // 8
    int (*data_report)(const z3_zcl_msg *msg);                                // 9: the received message
    int (*config_step_a)(void *dev);                                          // 10
    int (*config_step_b)(void *dev);                                          // 11
    int (*config_step_c)(void *dev);                                          // 12
    int (*local_data_clear)(void);                                            // 13
} z3_lua_mgr_ops;
// The operator table (never null; every hook null until a manager fills it).
z3_lua_mgr_ops *kora_z3_lua_mgr_get_ops(void);

// ---- Start-up and network formation ----

#define QX_Z3_INIT_END 9
#define Z3_LGW_NKEY "lgw_nkey"
#define Z3_APP_CHANNEL_KEY "zig_channel_key"
#define Z3_FORM_PAN_ID 0x2345
#define Z3_TIME_2000_OFFSET 946684800u // posix time of 2000-01-01 00:00:00 UTC
#define ZG_ERRNO_HOST_CONNECT_FAIL 2

// Start-up of the gateway side: own modules, the create-network decision, the host link and the
// comm checks (one a second) until the host's version answer. 0 once the host answered, when an
// NCP update runs, or after 49 unanswered checks (error number 2 to the service's handler); the
// code of a module that could not start; -1 on an impossible state.
int kora_z3_init(void);
// Forms the network (kora_z3_NetInit, repeated after 100 waits of 100 ms) or asks the host for it,
// and saves it in "lgw_nkey"; blocks until saved. 0, or -1 on a resource failure or bad state.
int kora_z3_network_init(void);
int kora_z3_comm_check(void);
int kora_z3_net_info_request(void);
// Formation requests (message 0x01): start-up (PAN 0x2345, power 6, the stored application
// channel or channel 11 chosen freely), a given channel and the random one (random PAN, power 13).
int kora_z3_NetInit(void);
int kora_z3_NetInit_by_channel(uint8_t channel);
int kora_z3_NetInit_random(void);
// Writes "lgw_nkey": 0, -3 without memory, -1001 when the store refuses it.
int kora_z3_net_key_save(const char *eui_text, uint16_t channel, uint16_t pan_id, const uint8_t key[16]);
// Rebuilds "lgw_nkey" from the host's network-information file in backup_dir: the copy that
// zigbee_net_valid_flag names, else the other. -1 without the flag file, -2 when no copy opens,
// -1..-11 for the first line without a colon, -12 for a copy of fewer than eleven lines.
int kora_z3_net_info_backup_recover(const char *backup_dir);
// Decides whether a network must be formed (kora_z3_get_create_network_flag). Always 0.
int kora_z3_NetDataInit(void);
uint8_t kora_z3_get_create_network_flag(void);
// 1 once the host answered the comm check.
uint32_t kora_z3_get_msg_init_end(void);
// Handler of the network information 0x1003 (the 76-byte z3_net_info).
void kora_z3_net_info_handle(const void *payload, int len);
// The groups-and-scenes notify handle and the data-point layout slots (kora_z3_grp_scene.h).
int kora_z3_sce_init(void);
// Answer to the host's time request 0x1007: 0 (also without an answer before 2018), -1 before
// the time and its zone are known or when the send fails.
int kora_z3_time_sync(int log_flag);
QXZ3_GLOBALS_S *kora_z3_get_globals(void);
// The coordinator's EUI-64 text from the network information ("" before).
void kora_z3_core_get_address(char out[17]);
// Group membership file under the storage path (0) or the backup path (1).
void kora_z3_get_grp_file(int which, char *path, size_t size);
// The update-running flag isUg: while set, the host wait of kora_z3_init ends at once.
void kora_z3_set_ota_running(uint32_t running);
uint32_t kora_z3_get_ota_running(void);
// The permit flag: a permit-join window is open (set by the join window's module).
void kora_z3_set_permit(uint32_t open);
uint32_t kora_z3_get_permit(void);

// The application's stored channel ("zig_channel_key", a little-endian uint32): 0 for 11..26, -1
// for a bad length or channel, the store's code when none is stored, -2 for null.
int kora_zigbee_app_channel_get(uint32_t *channel);
// A Zigbee error number for the application's handler; without one the gateway is reset.
int kora_zigbee_zg_errno_handle(int err);

// Pending filter-link queries of a device (the map's values): the free callback frees every node
// with its item, then the list.
typedef struct z3_filter_node {
    struct z3_filter_node *next;
    void *item;
} z3_filter_node;
typedef struct {
    z3_filter_node *head;
} z3_filter_list;
void kora_z3_filter_map_free_cb(void *value);

// What the start-up needs of the user-device list; the user-device module fills the table once at
// start. An empty slot: nothing is loaded and the list counts as empty.
typedef struct {
    int (*user_dev_list_load)(void);
    int (*user_dev_list_cnt)(void);
    int (*user_dev_find)(const char *dev_id); // 1 for a user-registered device
    void (*user_dev_upgrade_end)(const char *dev_id, int status, const char *version);
    int (*dev_status_query)(const char *dev_id); // the status query of one device
} z3_core_ext_ops;
void kora_z3_core_set_ext_ops(const z3_core_ext_ops *ops); // null empties the table
// A copy of the table in force (slots may be empty).
z3_core_ext_ops kora_z3_core_get_ext_ops(void);
