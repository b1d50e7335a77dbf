// Engineering (installer) mode API: the engineering gateway entity, the application's engineering
// callbacks and the Zigbee functions the engineering tools may use, the gateway events that move
// the gateway between engineering and normal operation, the flag files that say how the
// sub-devices were configured, and the engineering LAN commands "engineer_abi" and
// "bind_panel_scene".
#pragma once

#include "gw_cntl.h"
#include "gw_engineer.h"

#include <stdint.h>

// The application's engineering table, six words.
typedef struct {
    int (*local_log_path_cb)(char *buf, int size);        // 0 archive of the gateway log for a tool
    int (*cfg_sync_cb)(void);                             // 1 engineering configuration into the normal folder
    int (*finished_cb)(void);                             // 2 end of the installer's engineering work
    int (*cfg_remove_cb)(void);                           // 3 removal of the engineering configuration
    int (*gw_upgrade_cb)(const ug_info *fw);              // 4 the gateway's own upgrade (may be null)
    void *word;                                           // 5 handed on unchanged
} ENGR_INFRA_CBS_S;

// The Zigbee engineering table, five functions.
typedef struct {
    int (*upgrade_by_id)(const char *dev_id, int a, int b); // 0
    int (*upgrade_by_rec)(const char *dev_id, const ug_info *fw); // 1 with the upgrade record
    int (*set_channel)(int channel);                        // 2
    int (*get_channel)(int *channel);                       // 3
    int (*set_scene_panel)(const char *dev_id, const ENGR_SCE_BIND_S *binds, uint32_t num); // 4
} ENGR_ZIG_CBS_S;

// The scene-panel button entry (ENGR_SCE_BIND_S) is the engineering service's (gw_engineer.h).

// Where "bind_panel_scene" keeps a panel's buttons: the Zigbee gateway core's composite scenes
// (kora_engineer_composite_sce_set), registered by the Zigbee service at its engineering start
// (kora_engr_zigbee_enable). Its answer is the command's; while none is registered the command
// answers -1 (its "ret" 3).
typedef int (*ENGR_COMPOSITE_SCE_SET_CB)(const char *dev_id, const ENGR_SCE_BIND_S *binds, int num, int dp_id);
void kora_engineer_reg_composite_sce_cb(ENGR_COMPOSITE_SCE_SET_CB cb);

#define ENGR_DEV_FLAG_FILE "engineer_dev_flag.ini"
#define ENGR_NORMAL_DEV_FLAG_FILE "normal_dev_flag.ini"
#define ENGR_FOLDER "/engineer/"
#define ENGR_STAT_KEY "engineer_stat"
#define ENGR_STORAGE_PATH_LEN 65
#define ENGR_SUB "gw_engr"

// Puts the gateway manager into engineering mode (before the device OS starts). 0.
int kora_engr_mode_set(void);
// 1 in engineering mode, else 0.
int kora_engr_mode_get(void);

// The engineering mode flag itself stands here, below the sub-devices and the gateway manager that
// read it. 1 while the gateway runs in engineering (installer) mode, else 0.
int gw_mgr_get_engr_mode(void);
// Switches engineering mode on (before the device OS starts; never off): registers the engineering
// API pre-handle table and switches the LAN multi-gateway features off. 0.
int gw_mgr_set_engr_mode(void);
// Switches engineering mode off again (tests).
void kora_engr_mode_clear(void);
// Registers the engineering API pre-handle table with the public API: the registration's result.
int gw_engineer_api_pre_handle_init(void);

// The engineering gateway entity initialisation. net_mode 0 wired, 1 Wi-Fi, 2 wired and Wi-Fi;
// another mode, a null table, product id or version: -2 with nothing initialised. Else the result
// of the first failing step, or 0.
int kora_engr_gw_entity_init(uint8_t net_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                             const char *product_id, const char *sw_ver, const GW_ATTACH_ATTR_S *attrs,
                             uint32_t attr_num);

// Registers the application's tables (in engineering mode only; outside it keeps nothing), the
// engineering gateway events, and starts the engineering service. 0 or the failing step's code.
int kora_user_iot_engineer_register(const char *product_id, const ENGR_INFRA_CBS_S *infra,
                                    const ENGR_ZIG_CBS_S *zig);

// The gateway layer's built-in Zigbee table, registered by the Zigbee service. 0; -2 for null.
int kora_engineer_reg_zig_cb(const ENGR_ZIG_CBS_S *cbs);
// 1 once the built-in table is registered.
int kora_engineer_get_kora_zigbee_used(void);
// The built-in table: 0; -4 when none is registered.
int kora_engineer_get_kora_zig_cbs(ENGR_ZIG_CBS_S *out);

// Sends a text to every engineering LAN client.
int kora_engr_ext_data_report(const char *text);
// *flag = 1 when "engineer_stat" is 1 (a configuration waits to be applied). 0 or the read error.
int kora_engr_get_stat(int *flag);
// The storage folder (engineering folder in engineering mode, made when missing) into buf of 65
// bytes. 0; -2 for a null buffer, a folder that cannot be made or that does not fit.
int kora_iot_get_storage_path(char *buf);

// Flag files in the backup folder: on creates the file, off removes it.
void kora_iot_set_engineer_dev_flag(int on);
void kora_iot_set_normal_dev_flag(int on);
// 1 when the flag file exists, else 0.
int kora_iot_is_engineer_dev(void);
int kora_iot_is_normal_dev(void);
