// The engineering service: the table of engineering callbacks that the engineering LAN agent and
// helpers call, the upload of a configuration made in engineering mode, and the service's start.
#pragma once

#include <stdint.h>

// The ten engineering callbacks, in this order.
typedef struct {
    int (*upgrade)(const char *dev_id, int a, int b); // 0 upgrade dispatcher (gateway or Zigbee device)
    int (*zig_upgrade_rec)(const void *rec);          // 1 upgrade a Zigbee device with an upgrade record
    int (*zig_set_channel)(int channel);              // 2
    int (*zig_get_channel)(int *channel);             // 3
    int (*local_log_path)(char *buf, int size);       // 4 archive of the gateway log
    int (*cfg_sync)(void);                            // 5 engineering configuration into the normal folder
    int (*finished)(void);                            // 6 end of the installer's engineering work
    int (*zig_scene_panel)(const char *data);         // 7 set a scene panel
    int (*cfg_remove)(void);                          // 8 removal of the engineering configuration
    void *word;                                       // 9 handed on unchanged
} GW_ENGR_CBS_S;

// Keeps a copy of the table. 0; -2 for a null table.
int gw_engr_init_cbs(const GW_ENGR_CBS_S *cbs);
// The kept table, or null before gw_engr_init_cbs.
const GW_ENGR_CBS_S *gw_engr_cbs_get(void);

typedef void (*GW_ENGINEER_CHECK_CB)(const char *path);
// When "engineer_stat" is 2, uploads the engineering configuration of the folder path; after a
// successful upload sets "engineer_stat" to 3 and calls cb with the path. 0 when nothing is to be
// uploaded or the upload succeeded; -2 for a null path; else the upload's error.
int gw_engineer_check(const char *path, GW_ENGINEER_CHECK_CB cb);
// The upload of the configuration to the cloud (null: none yet, the check answers -4).
void gw_engineer_set_cfg_upload(int (*upload)(const char *path));

// The service's start in engineering mode, and outside it with the product id and ability class.
int gw_engineer_svc_init(void);
int gw_engineer_svc_normal_init(const char *product_id, uint8_t abi);
// 1 once started (either form), 2 started in engineering mode.
int gw_engineer_svc_started(void);

// Early init of engineering mode: takes the key-value store's folder, under which the engineering
// folder "engineer/" lies. 0; -2 without a storage folder.
int gw_engineer_init_pre(void);
// The engineering folder taken by gw_engineer_init_pre ("" before).
const char *gw_engineer_folder_get(void);
// The engineering data reset: removes "cloud.config", "app.config" and "sub_dev.config" from the
// engineering folder. 0.
int gw_engineer_reset(void);
// Non-zero when engineering mode lets a firmware upgrade run (default 1).
int gw_engineer_upgrade_allow(void);
void gw_engineer_set_upgrade_allow(int allow);

// The engineering pair of DP command operations, used instead of the DP engine's pair in
// engineering mode: the sender hands a command descriptor to the engineering DP handler (0 when it
// took it, and the JSON is then its; -1 without a handler), the register keeps the sub-device
// operations.
struct sf_dp_cmd_desc;
typedef int (*ENGR_DP_CMD_HANDLER)(struct sf_dp_cmd_desc *desc);
int engr_smart_frame_send_cmd(struct sf_dp_cmd_desc *desc);
int engr_smart_frame_reg_dev_ops(const void *ops);
void engr_smart_frame_set_cmd_handler(ENGR_DP_CMD_HANDLER handler);
const void *engr_smart_frame_get_dev_ops(void);
