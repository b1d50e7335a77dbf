// Gateway manager: ties the device OS to the gateway's services. It installs the entity callback
// table with its upgrade gate, starts the gateway services on the first "dev.run" (then publishes
// "gw.base.run"), clears the gateway's local data on "dev.reset" and keeps the engineering mode.
#pragma once

#include "gw_cntl.h"

#define EVENT_GW_BASE_RUN "gw.base.run"
#define GW_MGR_UG_REFUSED 40

// Nonzero while the gateway runs in engineering (installer) mode, else 0.
int gw_mgr_get_engr_mode(void);
// Switches engineering mode on (before the device OS starts; never off). 0.
int gw_mgr_set_engr_mode(void);

// Prepares the gateway before the device OS starts (its event subscriptions); 0.
int gw_mgr_pre_init(void);
// Completes and installs the entity callback table (slots 9 and 10 behind the upgrade gate).
void gw_mgr_init(const GW_ENTITY_CBS_S *cbs);
// The gateway services of an activated gateway; 0, or -2 without a storage folder.
int gw_mgr_services_start(void);
// 1 when a firmware upgrade may run, 40 when refused.
int gw_mgr_upgrade_allowed(void);
void gw_mgr_keep_pre_ug_cb(void);
// Clears the gateway's local configuration data; 0.
int gw_mgr_local_data_clear(void);

// Hooks of the services the manager starts and clears, filled by the integrator as they exist.
typedef struct {
    int (*services_start)(const char *sto_path, const char *gw_id); // group scenes ... sub-devices
    int (*local_data_clear)(void);
    int (*engineer_reset)(void);
} GW_MGR_HOOKS_S;
void gw_mgr_set_hooks(const GW_MGR_HOOKS_S *hooks);
