// Zigbee host: the join whitelist, device ids the cloud lets join for a while even while the
// network is closed. One list per process, guarded by one mutex; nothing is saved.
#pragma once

#include <stdint.h>

#define KORA_WHITELIST_ID_MAX 32

// Adds the id for timeout_s seconds from now, or renews its expiry when it is on the list. 0, or
// -1 for a null id, a mutex that cannot be made or no memory.
int kora_gw_host_whitelist_add(const char *dev_id, uint32_t timeout_s);
// Purges expired entries, then 1 when the id is on the list (ids compared case-sensitively), else 0.
int kora_gw_host_whitelist_check(const char *dev_id);
// 1 when the device id is on the join whitelist, else 0 (the gateway side's join handling).
int kora_whitelist_mgr_check(const char *dev_id);
