// Inside BLE sub-device management.
#pragma once

#include "kora_gw_ble_mgmt.h"

void kora_ble_dev_list_reset(void);
// Runs fn on a copy of every entry, without the list mutex held.
int kora_ble_dev_walk(void (*fn)(const ble_dev_node *d, void *arg), void *arg);
void kora_gw_ble_queue_reset(void);
void kora_gw_ble_flags_reset(void);
kora_gw_ble_app_cbs kora_gw_ble_app_cbs_get(void);
// Fills the central's service table with this module's answers.
void kora_gw_ble_owner_ops_install(void);
int kora_gw_ble_scan_debug_matches(const uint8_t mac[6]);
// 1 when the filter is on for every MAC (its first byte 0xFF).
int kora_gw_ble_scan_debug_wild(void);
// 1 once the BLE start has completed.
int kora_gw_ble_started(void);
// Forgets every advertisement kept by the advertising cache.
void kora_gw_ble_adv_cache_reset(void);

// The transmit queue, the connection scheduler and BLE receive, as the adapter operations call them.
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_rx.h"
#include "kora_gw_ble_tx.h"
// Tests: the pending delayed connection and the moved-device marker forgotten.
void kora_gw_ble_adapter_ops_reset(void);
// The list as the connection scheduler reads it: lock, walk from the head, unlock. No entry
// pointer is kept past the unlock. max_count and scan_to_tm are set once at start.
void kora_ble_dev_list_lock(void);
void kora_ble_dev_list_unlock(void);
ble_dev_node *kora_ble_dev_list_head(void);
uint8_t kora_ble_dev_max_count(void);
uint8_t kora_ble_dev_scan_to_tm(void);
void kora_ble_dev_list_unlink_free(ble_dev_node *dev); // list mutex held
// The scheduler's state back to its start values (tests and the BLE start).
void kora_ble_conn_sched_reset(void);
// Seconds on the gateway's monotonic clock, and the seconds since *stamp: a stamp in the future
// (the clock went back) is restamped to now first.
#include "uni_time.h"
static inline uint32_t kora_gw_ble_now_s(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }
static inline uint32_t kora_gw_ble_since(uint32_t *stamp, uint32_t now)
{
    if (now < *stamp)
        *stamp = now;
    return now - *stamp;
}
// The "ble_mgr" passes' due times, in seconds of the same clock: the first second in which a pass
// has something to do (now: the next pass), KORA_GW_BLE_NEVER when nothing is due. A limit
// counted from a stamp in the future is due now: the pass restamps it.
#define KORA_GW_BLE_NEVER UINT32_MAX
static inline uint32_t kora_gw_ble_due(uint32_t stamp, uint32_t limit, uint32_t now)
{
    return stamp > now ? now : stamp + limit;
}
static inline void kora_gw_ble_due_min(uint32_t *due, uint32_t s)
{
    if (s < *due)
        *due = s;
}
uint32_t kora_ble_conn_due_s(uint32_t now); // the scheduler's pass and the per-second pass
int kora_gw_ble_join_busy(void);             // the BT join window is open
uint32_t kora_ble_tx_due_s(uint32_t now);
// reopen: the scan reopen check runs in these passes (joining not permitted, remote enable on).
uint32_t kora_ble_adv_due_s(uint32_t now, int reopen);
// A debug filter's MAC from 12 hex digits; zeros for no text or a text of another length.
void kora_gw_ble_filter_mac_set(uint8_t mac[6], const char *text);
