// Zigbee service API of the application: start-up from a JSON configuration, ZCL frames, device
// delete and upgrade by file, transmit power, NCP address, channel and the local callback table.
#pragma once

#include "kora_z3_app.h"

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

#define ZIGBEE_OTA_DIR "ota-files"
#define ZIGBEE_DEV_OTA_FILE "ZigbeeDevUpgrade.ota"
#define ZIGBEE_UPGRADE_WAIT_MAX_S 1800 // the longest wait for a device upgrade by file

int kora_zigbee_svc_init(const cJSON *cfg);
int kora_zigbee_svc_start(void);
int kora_zigbee_send_data(const kora_zigbee_frame *frame);
int kora_zigbee_del_dev(const char *dev_id);
int kora_zigbee_upgrade_dev_by_file(const char *dev_id, const char *fw_file, const char *version, int mcu);
int kora_zigbee_set_tx_power(int power);
int kora_zigbee_set_ncp_mac(const char *mac);
int kora_zigbee_change_channel(int channel);
int kora_zigbee_get_channel(int *channel);
int kora_zigbee_lc_mgr_reg_cbs(const kora_zigbee_lc_cbs *cbs);
const kora_zigbee_lc_cbs *kora_zigbee_lc_mgr_get_cbs(void);

// The application's notices: permit join (called on every "stat.permit"), NCP ready and NCP
// hard reset (handed to the Zigbee core), and its own device kinds (policy null: every device).
typedef int (*ZIGBEE_PERMIT_JOIN_CB)(int permit, int timeout);
int kora_zigbee_reg_permit_join_cb(ZIGBEE_PERMIT_JOIN_CB cb);
int kora_zigbee_reg_ncp_ready_cb(Z3_NCP_READY_CB cb);
int kora_zigbee_reg_ncp_reset_cb(const z3_ncp_reset_rec *rec);
int kora_zigbee_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs);
// Starts a device's firmware update from a firmware record (ug_info). -2 for a null id or record;
// -4 while the device OTA download of the Zigbee side is not available.
int kora_zigbee_upgrade_dev(const char *dev_id, const void *fw);
// Forgets the started state (tests).
void kora_zigbee_svc_deinit(void);
// Moves a file: rename(2), or copy and remove across file systems. 0 or -1.
int kora_zigbee_move_file(const char *from, const char *to);
