// Gateway manager: ties the device OS to the gateway's services. Before the device OS starts it
// converts old stored data, sets the DP command pair, subscribes to the device-OS events, starts
// the gateway base services and sets the LAN service up; it installs the entity callback table with
// its upgrade gate; on the first "dev.init" it starts the sub-device manager, on the first
// "dev.run" the gateway services (then publishes "gw.base.run"), on "dev.reset" it clears the
// gateway's local data. It offers the accidental-reset guard of an activated wired gateway with its
// recovery. The engineering mode flag it reads is the device OS's (kora_engr_api.h).
#pragma once

#include "gw_cntl.h"
#include "kora_engr_api.h" // the engineering mode flag: gw_mgr_get_engr_mode, gw_mgr_set_engr_mode

#define EVENT_GW_BASE_RUN "gw.base.run"
#define GW_MGR_UG_REFUSED 40

// Keys of the accidental-reset guard in "gw_cm_kv_s" (texts with their terminator).
#define GW_MGR_UNACTIVE_REGION_KEY "unactive_ft_region"
#define GW_MGR_UNACTIVE_TOKEN_KEY "unactive_ft_token"
#define GW_MGR_UNACTIVE_REGIST_KEY "unactive_ft_regist_key"
// Delay of the recovery after kora_gw_wired_unactive_recover_start.
#define GW_MGR_RECOVER_DELAY_MS 30000

// Gives the device OS the gateway manager's entries of its start-up (kora_iot_reg_gw_mgr_cbs):
// gw_mgr_pre_init, and the completion of the entity table that gw_mgr_init installs. Once, before
// the gateway is enabled.
void gw_mgr_reg_devos_cbs(void);
// Fills network configuration's upward table (called by gw_mgr_reg_devos_cbs).
void gw_mgr_reg_netcfg_cbs(void);

// Prepares the gateway before the device OS starts; 0.
int gw_mgr_pre_init(void);
// Completes and installs the entity callback table (slots 9 and 10 behind the upgrade gate); a
// null table does nothing.
void gw_mgr_init(const GW_ENTITY_CBS_S *cbs);
// The gateway services of an activated gateway; 0, or -2 without a storage folder.
int gw_mgr_services_start(void);
// Registers the Zigbee core's debug logs "z3NetInfo" and "wifi_rssi" and its uploader; 0 or the
// first registration's code (-4 when a name is taken).
int gw_mgr_zigbee_debug_log_reg(void);
// The gateway's own upgrade gate: 1 when a firmware upgrade may run, 40 when refused.
int gw_mgr_upgrade_allowed(void);
// Leaves the upgrade service's pre-upgrade callback in place when the services start.
void gw_mgr_keep_pre_ug_cb(void);
// Clears the gateway's local configuration data (sub-device records, group scenes, the common
// key-value databases, linkage rules); 0.
int gw_mgr_local_data_clear(void);

// Accidental-reset guard of an activated gateway: keeps the region, pairing token and registration
// key in "gw_cm_kv_s", marks the gateway not activated (state 1), publishes "dev.reset" (2) and
// reboots. 0 (also when the gateway is not activated), or the gw_wsm write code.
int kora_gw_wired_unactive_prevent_false_touch(void);
// Arms the recovery 30 s later: with state 1 and all three items kept, the gateway is activated
// again with the kept token and the items are deleted. 0 or the timer's code.
int kora_gw_wired_unactive_recover_start(void);

// Drops the subscriptions, the once-flags, the recovery timer and the kept checks, and leaves
// engineering mode (tests).
void gw_mgr_deinit(void);
