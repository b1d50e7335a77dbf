// Zigbee service API of the application: start-up from a JSON configuration, the application's
// Zigbee callbacks, ZCL frames, device delete and upgrades, NCP upgrade, channel, transmit power,
// scan and RF test, the local callback table and the Lua-manager hooks. The work is handed to the
// Zigbee core.
#pragma once

#include "kora_svc_upgrade.h"
#include "kora_z3_app.h"
#include "kora_z3_core.h"

#include <cjson/cJSON.h>
#include <stdint.h>

typedef struct {
    char dev_id[33]; // 16 hex digits of the EUI-64, most significant byte first
    uint16_t node_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint8_t src_ep;
    uint8_t dst_ep;
    uint16_t group_id;
    uint8_t cmd_type; // 0 global, 1 cluster-specific, 2 ZDO
    uint8_t cmd_id;
    uint8_t addr_mode; // 0 unicast, 1 group, 2 broadcast
    uint16_t value16;
    uint8_t no_retry;
    uint16_t msg_len;
    const uint8_t *message;
} kora_zigbee_frame;

typedef struct {
    void (*dev_join)(const char *dev_id, const char *manu, const char *model);
    void (*dev_leave)(const char *dev_id);
    void (*user_leave)(const char *dev_id, int value);
    void (*user_hb)(const char *dev_id, const void *data);
    void (*ota_status)(const char *dev_id, int status);
    void (*ota_block)(const char *dev_id, uint32_t offset, uint32_t len);
    void (*dp_report)(const char *dev_id, const void *dps, uint32_t cnt);
    void (*dp_report_sync)(const char *dev_id, uint8_t value, const void *data, uint32_t cnt);
} kora_zigbee_lc_cbs;

typedef int (*ZIGBEE_PERMIT_JOIN_CB)(int permit, int timeout); // its result is not used

#define ZIGBEE_OTA_DIR "ota-files"
#define ZIGBEE_DEV_OTA_FILE "ZigbeeDevUpgrade.ota"
#define ZIGBEE_NCP_OTA_FILE "NcpUpgrade.ota"
#define ZIGBEE_UPGRADE_WAIT_MAX_S 1800 // the longest wait for a device upgrade by file
#define ZIGBEE_NCP_MIN_VER "1.0.9"
#define ZIGBEE_NCP_KIND 3
#define ZIGBEE_NCP_KIND_RCP 10
#define ZIGBEE_NCP_DETECT_S 15
#define ZIGBEE_COMP_NAME "zigbee"
#define ZIGBEE_COMP_VER "2.0.0-beta.193"
#define ZIGBEE_COMP_TIME 1739849887u

// The permit-join event's subscription that hands "stat.permit" to the registered permit-join
// callback; part of kora_zigbee_svc_init, and alone for a panel that runs without its radio. 0 or
// the event bus's error.
int kora_zigbee_svc_events_init(void);

int kora_zigbee_svc_init(const cJSON *cfg);
int kora_zigbee_svc_start(void);
int kora_zigbee_reg_permit_join_cb(ZIGBEE_PERMIT_JOIN_CB cb);
int kora_zigbee_reg_ncp_ready_cb(Z3_NCP_READY_CB cb);
int kora_zigbee_reg_ncp_reset_cb(const z3_ncp_reset_ops *ops);
int kora_zigbee_reg_errno_cb(Z3_ERRNO_CB cb);
int kora_zigbee_reg_mgr_ops(const z3_mgr_ops *ops);
// The application's own device kinds (policy null: every device) and their callback table.
int kora_zigbee_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs);
int kora_zigbee_send_data(const kora_zigbee_frame *frame);
int kora_zigbee_del_dev(const char *dev_id);
int kora_zigbee_upgrade_dev(const char *dev_id, const ug_info *fw);
// Moves the image into the OTA folder, starts the upgrade and waits (at most
// ZIGBEE_UPGRADE_WAIT_MAX_S) while it runs: 0, -1 busy, failed or not ended in time, -2 arguments.
int kora_zigbee_upgrade_dev_by_file(const char *dev_id, const char *fw_file, const char *version, int mcu);
int kora_zigbee_upgrade_ncp(const char *fw_file, Z3_NCP_UPGRADE_CB cb);
int kora_zigbee_dev_upgrade_start(const char *dev_id, const void *fw);
int kora_zigbee_upgrade_notify(void *data);
int kora_zigbee_set_ncp_mac(const char *mac);
int kora_zigbee_net_reset(void);
int kora_zigbee_get_ncp_ver(char *ver);
int kora_zigbee_rf_test(Z3_RF_TEST_CB cb, int channel, int power, int flag, const void *data, int npacket);
int kora_zigbee_set_tx_power(int power);
int kora_zigbee_print_counters(void);
int kora_zigbee_change_channel(int channel);
int kora_zigbee_get_channel(int *channel);
int kora_zigbee_scan(uint32_t channel_mask, Z3_SCAN_CB cb);
int kora_zigbee_dev_bind_inform(const char *dev_id);
int kora_zigbee_get_uart_speed(const char *dev_name, uint32_t *speed);
int kora_zigbee_dev_list_send(const char (*ids)[26], uint32_t count);
int kora_zigbee_dev_query(const char *dev_id);
zigbee_nw_state *kora_zigbee_get_nw_info(void);

// Local callback table (eight slots), copied whole.
int kora_zigbee_lc_mgr_reg_cbs(const kora_zigbee_lc_cbs *cbs);
const kora_zigbee_lc_cbs *kora_zigbee_lc_mgr_get_cbs(void);
// Clears the table (tests).
void kora_zigbee_lc_mgr_reset(void);

// Lua-manager hooks: each forwards to the Zigbee core's operator table; -1 when the hook is empty.
int kora_zigbee_lc_get_grp_indexs(const char *dev_id, uint8_t ep, uint8_t *idx, uint32_t *cnt);
int kora_zigbee_lc_get_grp_eps(const char *dev_id, uint8_t *eps, uint32_t *cnt);
int kora_zigbee_lc_get_dp_eps(const char *dev_id, uint8_t dpid, uint8_t *ep);
int kora_zigbee_lc_dev_query(const char *dev_id);
int kora_zigbee_lc_dev_join(const char *dev_id, const char *key); // 0
int kora_zigbee_lc_dev_join_by_model(const char *dev_id, const char *manu, const char *model); // 0
int kora_zigbee_lc_dev_config(void *dev);
int kora_zigbee_lc_dev_del(const char *dev_id);
// The DP command (pointer to the command pointer; kind 1 object, 0 raw) to the Lua hook: 0 when it
// executed the command, -1 without a hook.
int kora_zigbee_lc_dev_data_down(const char *dev_id, void **cmd, uint8_t kind);
// The received message to the Lua hook: its result, -1 without a hook.
int kora_zigbee_lc_data_report(const z3_zcl_msg *msg);
int kora_zigbee_lc_local_data_clear(void); // 0

// Singly linked list whose nodes begin with their link.
typedef struct kora_z3_list_node {
    struct kora_z3_list_node *next;
} kora_z3_list_node;
// Unlinks the node (its link is cleared); a node not in the list changes nothing.
void kora_z3_list_remove(kora_z3_list_node **head, kora_z3_list_node *node);
void kora_z3_list_push(kora_z3_list_node **head, kora_z3_list_node *node);

// Engineering-mode operations.
int kora_engr_zigbee_set_channel(int channel);
int kora_engr_zigbee_get_channel(void);
int kora_engr_zigbee_sce_panel_set(const char *dev_id, const void *sce, uint32_t num);

// Forgets the service state (tests).
void kora_zigbee_svc_deinit(void);
// Moves a file: rename(2), or copy and remove across file systems. 0 or -1.
int kora_zigbee_move_file(const char *from, const char *to);
