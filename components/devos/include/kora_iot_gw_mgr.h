// The gateway manager's entries in the device OS's start-up. The gateway manager stands above the
// device OS; it fills this table once at start (gw_mgr_reg_devos_cbs), before the application
// enables the gateway. An empty slot does nothing: the gateway then starts without the services
// the gateway manager ties to it, and its entity table without the gateway's upgrade gate.
#pragma once

#include "gw_cntl.h"

typedef struct {
    // Prepares the gateway before the device OS starts (kora_iot_gw_pre_init).
    int (*pre_init)(void);
    // Completes the entity callback table before the device OS installs it (the entity inits).
    void (*entity_complete)(GW_ENTITY_CBS_S *cbs);
} kora_iot_gw_mgr_cbs;

// Keeps a copy of the table (null empties it).
void kora_iot_reg_gw_mgr_cbs(const kora_iot_gw_mgr_cbs *cbs);
// The gateway manager's pre-init: its answer, 0 for an empty slot.
int kora_iot_gw_mgr_pre_init(void);
// Installs a copy of the entity callback table (kora_devos_set_gw_cbs), completed by the gateway
// manager first; a null table does nothing.
void kora_iot_gw_mgr_entity_init(const GW_ENTITY_CBS_S *cbs);
