// Public API of the gateway layer as the panel application sees it.
#pragma once

#include "gw_cntl.h"

// Activation state of the gateway, as the activation-state notice reports it.
typedef enum {
    GW_STAT_UNACTIVE = 0,   // not activated
    GW_STAT_ACTIVED = 1,    // activated
    GW_STAT_RESET = 2,      // reset to factory
    GW_STAT_RUNNING = 3,    // activation done, cloud services starting
    GW_STAT_LOCAL_ACTV = 4, // activated from local data, cloud confirmation pending
} GW_STATUS_E;

// The gateway control block (the same record as get_gw_cntl).
GW_CNTL_S *kora_iot_get_gw_cntl(void);

// The gateway's network status (the same values as get_gw_nw_status).
int kora_iot_get_gw_nw_status(void);

// Queues the gateway's unregister (reset) request. -1 while the Wi-Fi API is not initialised.
int kora_iot_wifi_gw_unregister(void);
