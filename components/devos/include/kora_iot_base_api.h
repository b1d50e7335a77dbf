// Wired and Wi-Fi gateway API: the entity init of a gateway on Ethernet (and its MCU and SoC
// variants), and the local unactivate and unregister calls. The wired link and its status callback are the
// wired link service's.
#pragma once

#include "gw_cntl.h"

#include <stdint.h>

int kora_iot_base_api_init(const GW_ENTITY_CBS_S *cbs, const char *firmware_key, const char *product_id,
                           const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
int kora_iot_base_mcu_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver, const char *mcu_ver);
int kora_iot_base_soc_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver);
int kora_iot_base_gw_unregister(void);


int kora_iot_wifi_gw_unactive(void);
int kora_iot_wifi_gw_unregister(void);
