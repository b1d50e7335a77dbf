// Zigbee gateway core: the services the Zigbee service API hands its work to. Frames and commands
// go to the host over the host link (kora_z3_msg.h); requests whose work is not built here yet keep
// their state in memory.
#pragma once

#include "kora_z3_msg.h"

#include <stdint.h>


typedef struct {
    char dev_name[32];
    int cts;
    int thread_mode;
    int dev_txt_sta;
} z3_host_cfg;


int kora_zigbee_srv_create_host_cfg(z3_host_cfg *cfg, const char *dev_name, int cts, int thread_mode);
int kora_zigbee_srv_init(const z3_host_cfg *cfg, uintptr_t *tid);
// The configuration the service was started with (null before).
const z3_host_cfg *kora_zigbee_srv_get_host_cfg(void);
int kora_z3_set_tx_power(int power);
int kora_z3_set_ncp_mac(const char *mac);
int kora_z3_dev_delete(const char *dev_id, int flag);
int kora_z3_dev_ota_is_running(void);
// Offers the moved image to the device and marks a device OTA as running.
int kora_z3_dev_upgrade_notify(const char *dev_id, uint32_t size);
// Ends the running device OTA (the host's completion).
void kora_z3_dev_ota_done(void);
int kora_z3_get_channel(void);
int kora_z3_change_channel(int channel);

// ---- Host messages, NCP and network ----


// Coordinator version: 0 and the text (at most 10 characters) once known, -1 before.
int kora_z3_getZigbeeVer(char *ver);
// Sets the coordinator version the host announced (null forgets it); a version is also handed to
// the NCP ready callback (kora_z3_ncp_ready).
void kora_z3_set_zigbee_ver(const char *ver);

typedef void (*Z3_NCP_UPGRADE_CB)(int result);
// Asks the host to update the NCP from the moved image; the host's answer goes to the callback.
int kora_z3_ncp_upgrade_start(Z3_NCP_UPGRADE_CB cb);
// The host's answer to the NCP update (relayed to the kept callback).
void kora_z3_ncp_upgrade_result(int result);

typedef void (*Z3_SCAN_CB)(int result, const void *data, uint32_t len);
// -2 for a mask with bits outside channels 11..26 or no channel.
int kora_z3_network_scan(uint32_t channel_mask, Z3_SCAN_CB cb);
typedef void (*Z3_RF_TEST_CB)(int result, uint32_t rx_packets);
int kora_z3_RfTestStart(Z3_RF_TEST_CB cb, int mode, int channel, int npacket, int flag, const void *data, int power);
// Forms a new network with a random PAN id, power 13 and the channel.
int kora_z3_create_network_chan(int channel);

// ---- Devices ----

int kora_z3_dev_bind_inform(const char *dev_id);
// ids: count slots of 26 bytes; count 1..8, else -2.
int kora_z3_dev_list_bcast(const char (*ids)[26], uint32_t count);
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
// 0 when the version is at least the minimum, -1 "ncp ver invalid." otherwise.
int kora_zigbee_mgr_ncp_ver_check(const char *ver, const char *min_ver);
typedef void (*Z3_ERRNO_CB)(int err);
int kora_zigbee_mgr_reg_errno_cb(Z3_ERRNO_CB cb);
typedef struct {
    uint8_t raw[12];
} z3_mgr_ops;
int kora_zigbee_mgr_reg_ops(const z3_mgr_ops *ops);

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

// ---- Reliable transport (MCU images) ----

typedef struct {
    uint8_t type; // 9: MCU image
    char version[11];
    uint32_t size;
} z3_mcu_ota_req;
int kora_reliable_mcu_ota_start(const char *dev_id, const z3_mcu_ota_req *req, int flag, const char *path, void *arg);

// ---- Lua manager hooks (nothing fills them in this system) ----

typedef struct {
    int (*get_grp_indexs)(const char *dev_id, uint8_t *idx, uint32_t *cnt);   // 0
    int (*get_grp_eps)(const char *dev_id, uint8_t *eps, uint32_t *cnt);      // 1
    int (*get_dp_eps)(const char *dev_id, uint8_t dpid, uint8_t *ep);         // 2
    int (*is_handled)(const char *dev_id, int *flag);                         // 3: flag 0 = handled
    int (*dev_query)(const char *dev_id);                                     // 4
    int (*dev_join)(const char *dev_id, const char *key);                     // 5
    int (*dev_config)(void *dev);                                             // 6
    int (*dev_del)(const char *dev_id);                                       // 7
    int (*data_down)(const char *dev_id, void **cmd, uint8_t kind);           // 8
    int (*data_report)(const char *dev_id, const void *data, uint32_t len);   // 9
    int (*config_step_a)(void *dev);                                          // 10
    int (*config_step_b)(void *dev);                                          // 11
    int (*config_step_c)(void *dev);                                          // 12
    int (*local_data_clear)(void);                                            // 13
} z3_lua_mgr_ops;
// The operator table (never null; every hook null until a manager fills it).
z3_lua_mgr_ops *kora_z3_lua_mgr_get_ops(void);
