// Wired and Wi-Fi gateway API: the entity init of a gateway on Ethernet (and its MCU and SoC
// variants), the local unactivate and unregister calls, and the application's wired-status callback.
#pragma once

#include "gw_cntl.h"

#include <stdint.h>

typedef void (*GW_WIRED_STAT_CB)(int status); // 0 down, 1 link up, 2 cloud reachable

int kora_iot_base_api_init(const GW_ENTITY_CBS_S *cbs, const char *firmware_key, const char *product_id,
                           const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
int kora_iot_base_mcu_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver, const char *mcu_ver);
int kora_iot_base_soc_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver);
int kora_iot_base_gw_unregister(void);
int kora_iot_reg_wired_nw_stat_cb(GW_WIRED_STAT_CB cb, int interval);
// The wired status as the wired link reports it; passed on to the application when it changed.
void kora_iot_wired_stat_report(int status);

int kora_iot_wifi_gw_unactive(void);
int kora_iot_wifi_gw_unregister(void);
