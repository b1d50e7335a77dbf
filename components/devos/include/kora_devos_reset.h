// Gateway reset: unactivate (unbind from the home) or unregister (back to factory), on request of
// the cloud or of the device, and the record of the last reset, "last_reset_info_new".
//
// A reset is made durable in one step: the pending-reset record "gw_reset_pend" is stored before
// the working state is rewritten and deleted only after the reset events ran. A start that finds it
// finishes the reset (kora_devos_reset_resume); a reset whose working-state write fails removes it
// again, so the gateway stays as it was.
#pragma once

#include "kora_devos_reset_info.h"

#include <stdint.h>

#define EVENT_DEV_RESET "dev.reset"
#define EVENT_DEV_RESET_GW "dev.reset.gw"

typedef struct {
    uint8_t remote; // 1 the cloud asked for the reset
    uint32_t lazy;  // 1 keep the pairing data and skip the cloud call
} GW_RESET_S;

typedef enum {
    GW_LOCAL_RESET_FACTORY = 0,
    GW_REMOTE_UNACTIVE = 1,
    GW_LOCAL_UNACTIVE = 2,
    GW_REMOTE_RESET_FACTORY = 3,
} GW_RESET_TYPE_E;

// Queue the unregistration (factory reset) or the unactivation on the system work queue.
int gw_unregister(const GW_RESET_S *rst);
int gw_unactive(const GW_RESET_S *rst);
int gw_unactive_sync(const GW_RESET_S *rst);
// Handlers that take the queued requests instead of the device OS's own reset (tests of the
// callers); null restores the reset.
typedef void (*GW_RESET_HANDLER)(const GW_RESET_S *rst);
void gw_reset_reg_handlers(GW_RESET_HANDLER unregister, GW_RESET_HANDLER unactive);
int kora_devos_gw_reset(int type, uint32_t lazy);


// At start-up, before the records are loaded: finishes a reset that a restart interrupted. 0 when
// none was pending, 1 when one was finished, or the store's error.
int kora_devos_reset_resume(void);
