// The engineering service: the table of engineering callbacks that the engineering LAN agent and
// helpers call, the upload of a configuration made in engineering mode, and the service's start.
#pragma once

#include <stdint.h>

#include "kora_svc_upgrade.h"
#include "pal_sw_timer.h"

// One button of a scene panel bound to a scene of a group.
#define ENGR_SCE_BIND_MAX 9
#define ENGR_SCE_ID_MAX 32
#define ENGR_SCE_NAME_MAX 64

typedef struct {
    int btn_id;
    char gid[ENGR_SCE_ID_MAX + 1];
    char sid[ENGR_SCE_ID_MAX + 1];
    char rule_name[ENGR_SCE_NAME_MAX + 1];
} ENGR_SCE_BIND_S;

// Reads one button entry {"btnId":n,"gid":"..","sid":"..","ruleName":".."}: 0, or -2 when a
// member is missing, of the wrong type or too long for the entry.
struct cJSON;
int engr_sce_bind_entry_get(const struct cJSON *item, ENGR_SCE_BIND_S *out);

// The ten engineering callbacks, in this order. An empty slot: the service is not available.
typedef struct {
    int (*gw_lan_ug)(const ug_info *info);                     // 0 the gateway's firmware from the LAN tool
    int (*dev_lan_ug)(const char *dev_id, const ug_info *info); // 1 a sub-device's firmware from the LAN tool
    int (*zig_set_channel)(int channel);                        // 2
    int (*zig_get_channel)(int *channel);                       // 3
    int (*local_log_path)(char *buf, int size);                 // 4 archive of the gateway log
    int (*cfg_sync)(void);                                      // 5 engineering configuration into the normal folder
    int (*finished)(void);                                      // 6 end of the installer's engineering work
    // 7 binds a scene panel's buttons (num entries, 1 to ENGR_SCE_BIND_MAX): 0 on success
    int (*scene_panel)(const char *cid, const ENGR_SCE_BIND_S *binds, uint32_t num);
    int (*cfg_remove)(void); // 8 removal of the engineering configuration
    void *word;              // 9 handed on unchanged
} GW_ENGR_CBS_S;

// Clears the table and copies the given one (null: every slot empty). 0.
int gw_engr_cbs_set(const GW_ENGR_CBS_S *cbs);
// The same for a table that must be given: -2 for null.
int gw_engr_init_cbs(const GW_ENGR_CBS_S *cbs);
// The kept table, or null before gw_engr_init_cbs.
const GW_ENGR_CBS_S *gw_engr_cbs_get(void);

typedef void (*GW_ENGINEER_CHECK_CB)(const char *path);
// Normal mode: when "engineer_stat" is "2" and every sub-device is bound, uploads the folder's
// "cloud.config"; on success "engineer_stat" becomes "3" and cb gets the path; a failed upload is
// tried again by a timer 30 s later, at most three uploads per process. 0 when nothing is due, the
// upload succeeded or its retry is armed; -30 when the folder is missing (the item deleted); else
// the read's or the bind-status code.
int gw_engineer_check(const char *path, GW_ENGINEER_CHECK_CB cb);
// Replaces the uploader (null: gw_put_cloud_config), for tests without a cloud.
void gw_engineer_set_cfg_upload(int (*upload)(const char *path));

// The service's start: gw_engineer_init in engineering mode, else gw_engineer_finish_sync.
int gw_engineer_mode_init(const char *product_id, uint8_t abi);
// The same start with its two arguments in the other order.
int gw_engineer_mode_init_rev(uint8_t abi, const char *product_id);
// The two forms of that start chosen by the caller (the device OS's engineering API): the
// engineering start, and the normal one (a start without any engineering history answers 0).
int gw_engineer_svc_init(void);
int gw_engineer_svc_normal_init(const char *product_id, uint8_t abi);
// 1 once started (either form), 2 started in engineering mode.
int gw_engineer_svc_started(void);
// Engineering start: event subscribers, the DP report pre-handle, the engineering DP engine, group
// scenes and the open soft AP. 0 or the failing step's code.
int gw_engineer_init(void);

// Early init (both modes): keeps the key-value store's folder as the engineering folder (its
// "engineer/" folder when the store is not in it), then in engineering mode gw_engineer_pre_proc.
// 0; -2 without a storage folder.
int gw_engineer_init_pre(void);
int engr_config_path_set(const char *sto_path);
// The engineering folder taken by gw_engineer_init_pre ("" before).
const char *gw_engineer_folder_get(void);
// The engineering data reset (engr_gw_reset).
int gw_engineer_reset(void);

// Local activation: state 2 starts the LAN modules, stores gw_wsm with state 2 and tells the
// application's state callback 1 (activated); any other value does nothing.
void gw_engineer_active_set(uint8_t stat);
int __init_module_in_active(void);
// The version texts of the stored description made those of the running gateway and of
// engineering mode; written back in any case. 0 or the read's or write's code.
#define ENGR_DESC_PV "2.3"
#define ENGR_DESC_BV "40.00"
#define ENGR_DESC_LPV "3.5"
#define ENGR_DESC_CADV "1.0.5"
#define ENGR_DESC_CDV "1.0.0"
int __engr_gw_desc_version_sync(void);
// Group scenes answer the LAN's group (208) and scene (244) commands to the tools.
int engineer_group_scene_cbs_init(void);

// The engineering events of the sub-device manager and their subscribers.
#define ENGR_EVT_DEV_BIND "eng.dev.bind"     // the bound device's record
#define ENGR_EVT_DEV_UNBIND "eng.dev.unbind" // a word holding the id text's address
#define ENGR_EVT_DA_REPORT "eng.da.report"   // engr_da_report_rec
typedef struct {
    uint32_t cmd;
    uint32_t flag;
    const char *data;
    uint32_t len;
} engr_da_report_rec;
// LAN 243 {"products":[{"cid","pid"}]}, 228 {"cid"}, and the record's own command: -2 for a
// missing argument, else the LAN send's result.
int engr_sub_dev_bind_report(void *rec);
int engr_sub_dev_unbind_report(const char *dev_id);
int engr_da_report(const engr_da_report_rec *rec);

// Normal mode after an engineering period. The finish sync converts the stored records when
// "engineer_stat" is "1" (unbound ones deleted, bound ones made unbound for the cloud bind), all
// under the record table's backup; a failing pass restores the records and keeps "1". 0, -2
// without a product id, or the failing step's code (the read's when the item is absent).
int gw_engineer_finish_sync(const char *product_id, uint8_t abi);
// out 1 when no sub-device is created but unbound, else 0.
int gw_get_bind_status(int *out);
// Uploads the path's "cloud.config": 0, -30 missing (the item deleted), or the read's or upload's
// code.
int gw_put_cloud_config(const char *path);
// The upload retry timer (null before a failed upload): tests fire it with pal_sw_timer_trigger.
TIMER_ID gw_engineer_upload_timer_get(void);
// Clears the upload state of the process (tests).
void gw_engineer_upload_state_reset(void);

// Non-zero when engineering mode lets a firmware upgrade run (default 1).
int gw_engineer_upgrade_allow(void);
void gw_engineer_set_upgrade_allow(int allow);
// While upgrades are refused, the upgrade detection and the silent sub-device upgrade check wait
// an hour. 0.
int gw_engineer_upgrade_gate(void);

// The engineering pair of DP command operations, used instead of the DP engine's pair in
// engineering mode: the sender queues a command descriptor for the engineering DP engine (0 when
// queued, and the JSON is then its), the register keeps the sub-device operations (sf_dev_ops).
struct sf_dp_cmd_desc;
int engr_smart_frame_send_cmd(struct sf_dp_cmd_desc *desc);
int engr_smart_frame_reg_dev_ops(const void *ops);
