// Least forms of the BLE modules that the start brings up and the manager loop drives (connection
// scheduler, transmit queue, advertising cache, roaming, weather) until they stand: each start
// succeeds, each pass does nothing; the device list's join permit is kept.
#include <atomic>

#include "kora_gw_ble_join.h"

static std::atomic<int> s_dev_join_permit;
static std::atomic<int> s_conn_mgr_inited;

int __kora_ble_conn_mgr_init(void)
{
    s_conn_mgr_inited = 1;
    return 0;
}

int kora_ble_cmd_mgmt_start(void) { return 0; }
int kora_ble_adv_init(void) { return 0; }
int kora_ble_roam_start(void) { return 0; }
int kora_gw_weather_service_init(void) { return 0; }

void kora_ble_conn_sched_proc(void) {}
void kora_ble_scan_timeout_proc(void) {}
void kora_ble_tx_proc(void) {}
void kora_ble_adv_age_proc(void) {}
void kora_ble_adv_add_from_cache(void) {}
void kora_ble_adv_scan_reopen(void) {}
void kora_ble_adv_join_cnt_clear(void) {}
int kora_ble_adv_report_proc(const pal_ble_event *, int, const void *) { return 0; }

int kora_ble_dev_link_req(const struct ble_dev_node *dev, int) { return dev ? 0 : -2; }

void kora_ble_dev_join_permit_set(int permit) { s_dev_join_permit = permit ? 1 : 0; }
int kora_ble_dev_join_permit_get(void) { return s_dev_join_permit; }
