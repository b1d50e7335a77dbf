// Wired gateway API: the entity init of a gateway on Ethernet (and its MCU and SoC variants), and
// its local unactivate and unregister calls. The wired link and its status callback are the wired
// link service's; the Wi-Fi gateway's calls are in kora_iot_wifi_api.h.
#pragma once

#include "gw_cntl.h"
#include "kora_iot_wifi_api.h"

#include <stdint.h>

#define WIRED_API_SUB_DESC "api.wired"

// -2 when the product id, the version or the table is missing; else 0 or the failing step's code.
int kora_iot_base_api_init(const GW_ENTITY_CBS_S *cbs, const char *firmware_key, const char *product_id,
                           const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
// Device type 9 with the MCU version as attachment 9 (at most 10 characters); -2 also without it.
int kora_iot_base_mcu_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver, const char *mcu_ver);
// Device type 0 with the firmware version as attachment 9.
int kora_iot_base_soc_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver);
// Queue a local, not lazy unactivate or unregister; the queue's result.
int kora_iot_base_gw_unactive(void);
int kora_iot_base_gw_unregister(void);

// Subscribes "dev.init", "dev.run", "dev.reset" and "devos.stat.chg" one-time under desc; the state
// change to 1 (not activated) starts the QR-code network configuration. 0 or the first failure.
int kora_iot_api_devos_evt_subscribe(const char *desc);
