// The Zigbee side of sub-device replacement: the radio callbacks of the job engine, working on the
// gateway's Zigbee files (backed up into the local backup archive, restored on failure or when
// gateway B gives its borrowed network back, taken over from gateway A, written for the new
// device's upload, entered into the host's device tables on gateway A) and carrying the faulty
// device's groups over to the new one.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#include "dev_replace.h"

#define KORA_ZB_RPL_EP_CLUSTERS 20
#define KORA_ZB_RPL_DEV_TABLE_MAX 1000
#define KORA_ZB_RPL_NEW_DEV_FILE "new_dev_inf_extra"
#define KORA_ZB_RPL_ERR_FILE_MISSING (-952)

// One endpoint of a device as a device-table line holds it.
typedef struct kora_zb_rpl_ep_info {
    struct kora_zb_rpl_ep_info *next; // first: the list helpers' link
    uint8_t endpoint;
    uint16_t device_id;
    uint16_t node_id;
    uint8_t eui64[8]; // least significant byte first
    uint16_t cluster_ids[KORA_ZB_RPL_EP_CLUSTERS];
    int last;         // the line's last number, carried unchanged
} kora_zb_rpl_ep_info;

typedef struct {
    int ep_cnt;
    uint32_t uddd;
    uint32_t uddd2;
    int oem;
    char sw_ver[11];
    char dev_id[17]; // the EUI-64 as 16 lower-case hexadecimal digits, most significant first
    char pid[17];
    kora_zb_rpl_ep_info *eps;
} kora_zb_rpl_dev_info;

// Registers the Zigbee callbacks with the job engine; ncp_ver is the minimum coordinator version
// "major.minor.patch" (null: -2; parts that do not parse stay 0).
int kora_zigbee_replace_init(const char *ncp_ver);

// The callbacks (exposed for tests).
int kora_zb_rpl_ncp_ver_check(void);
int kora_zb_rpl_back_cb(uint16_t *value, uint8_t *upload, uint16_t *value2);
int kora_zb_rpl_final_handle_cb(int success, uint8_t state, int *reboot, int radio);
int kora_zb_rpl_pull_start_cb(void);
int kora_zb_rpl_restore_stage2_cb(void);
int kora_zb_rpl_info_report_pre_cb(const char *new_mac, uint16_t *value, uint8_t *upload);
int kora_zb_rpl_info_report_done_cb(void);
int __kora_gw_user_rpl_dev_pull_start_cb(void);
int __kora_gw_user_dev_rpl_local_info_save_cb(const char *new_mac, cJSON *message, int bind, int radio);
int kora_zb_rpl_grp_action(int action, const char *dev_id, const char *gid, int radio);

// The device's entries of the current device table into rec: 0, -25 no table, -6 none found.
int kora_zb_rpl_dev_table_extract(const char *dev_id, kora_zb_rpl_dev_info *rec);
int kora_zb_rpl_info_file_read(const char *path, kora_zb_rpl_dev_info *rec);
int kora_zb_rpl_info_file_write(const char *path, kora_zb_rpl_dev_info *rec);
int kora_zb_rpl_dev_table_append(const char *path, kora_zb_rpl_dev_info *rec, int free_eps);
void kora_zb_rpl_dev_info_free(kora_zb_rpl_dev_info *rec);
// Adds the device with the DP id to the group-scene file's entry of group and scene: 0 (also for
// an empty or missing file), -6 no such entry, else the failing step's code.
int kora_zb_rpl_grp_sce_file_add(const char *path, const char *dev_id, uint16_t grp, uint16_t sce, int dpid);

// The waits of re-forming the network (10 s after the fault-replacement message, 1 s after the
// network information request) go through this sleep; a test puts its own in place (null: the
// system's).
void kora_zb_rpl_sleep_fn_set(void (*fn)(uint32_t ms));
