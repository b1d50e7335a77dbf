// What the gateway's activation and reset calls read of the device OS service: the stride keys,
// the user-defined activation API, the last reset information, and the queued unregistration and
// unactivation of the gateway.
#pragma once

#include <stdint.h>

// The stride keys: a product key (16 characters) and a firmware key; the texts are copied.
void kora_devos_stride_set_keys(const char *pk, const char *firmk);
// 34 bytes: the product key (17 bytes) followed by the firmware key (17 bytes).
const char *kora_devos_stride_get_keys(void);

// User-defined activation API and version (copied; null or empty clears it).
void kora_devos_set_udf_active_api(const char *api, const char *ver);
// 1 and both texts when one is set, else 0.
int kora_devos_get_udf_active_api(const char **api, const char **ver);

// 0 and the region (region holds 3 bytes) when the stored item "last_reset_info_new"
// ({"type","region"}) has type 0; -2 for another type or no region; the store's error when missing.
#define KORA_LAST_RESET_INFO "last_reset_info_new"
int kora_devos_last_reset_info_read(char *region);

// Reset request: first byte 1 for a request made by the gateway itself.
typedef struct {
    uint8_t bytes[8];
} GW_RESET_S;

// The device OS's handlers of the queued requests (run on the system work queue).
typedef void (*GW_RESET_HANDLER)(const GW_RESET_S *req);
void gw_reset_reg_handlers(GW_RESET_HANDLER unregister, GW_RESET_HANDLER unactive);
// Copy the request and queue the unregistration (factory reset) or the unactivation on the system
// work queue. 0, -2 null request, -3 no memory, or the queue's error.
int gw_unregister(const GW_RESET_S *req);
int gw_unactive(const GW_RESET_S *req);
