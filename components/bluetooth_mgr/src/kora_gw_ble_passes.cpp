// Least forms of the BLE modules that the start brings up (roaming, weather, proxy controllers)
// until they stand: each start succeeds; roaming takes no advertisement, the weather service no
// request, proxy lists are not supported.
#include <atomic>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_rx.h"
#include "pal_log.h"

static std::atomic<int> s_conn_mgr_inited;

int __kora_ble_conn_mgr_init(void)
{
    s_conn_mgr_inited = 1;
    return 0;
}

int kora_ble_roam_start(void) { return 0; }
int kora_ble_roam_adv_proc(const uint8_t *, const uint8_t *, uint8_t) { return -1; }
int kora_gw_weather_service_init(void) { return 0; }
int kora_dev_weather_request(const char *, const uint8_t *, uint32_t, uint16_t) { return -1; }
int kora_gw_ble_rx_proxy_data(const char *, uint32_t, const uint8_t *, uint32_t) { return -4; }

