// Least forms of the BLE modules that the start brings up and the manager loop drives (advertising
// cache passes, roaming, weather) until they stand: each start succeeds, each pass does nothing.
#include <atomic>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "pal_log.h"

static std::atomic<int> s_conn_mgr_inited;

int __kora_ble_conn_mgr_init(void)
{
    s_conn_mgr_inited = 1;
    return 0;
}

int kora_ble_adv_init(void) { return 0; }
int kora_ble_roam_start(void) { return 0; }
int kora_gw_weather_service_init(void) { return 0; }

void kora_ble_adv_age_proc(void) {}
void kora_ble_adv_add_from_cache(void) {}
void kora_ble_adv_scan_reopen(void) {}
void kora_ble_adv_join_cnt_clear(void) {}
