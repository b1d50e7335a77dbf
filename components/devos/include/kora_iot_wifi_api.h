// Wi-Fi gateway API: the entity init of a Wi-Fi gateway (and its MCU and SoC variants), the start of
// the Wi-Fi network configuration, the local unactivate and unregister calls, the Wi-Fi status
// callbacks and the SoftAP and Wi-Fi reset settings.
#pragma once

#include "gw_cntl.h"
#include "kora_wifi_status.h"

#include <stdint.h>

#define WIFI_API_SUB_DESC "api.wifi"

// The Wi-Fi link's config methods whose resets keep the pairing data (lazy).
#define WIFI_MTHD_IS_LAZY(m) ((m) == 2 || (m) == 5)

// -2 when the product id, the version or the table is missing; -4 when device-OS auto recovery is
// on and the method is not 0; else 0 or the failing step's code.
int kora_iot_wifi_api_init(uint8_t mthd, uint8_t start_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                           const char *product_id, const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs,
                           uint32_t attr_num);
// Device type 9 with the MCU version as attachment 9 (at most 10 characters); -2 also without it.
int kora_iot_wifi_mcu_init(uint8_t mthd, uint8_t start_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                           const char *product_id, const char *sw_ver, const char *mcu_ver);
// Device type 0 with the firmware version as attachment 9.
int kora_iot_wifi_soc_init(uint8_t mthd, uint8_t start_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                           const char *product_id, const char *sw_ver);

// Queue a local unactivate or unregister (lazy for the config methods 2 and 5). -1 while the device
// OS is not initialised; else the queue's result.
int kora_iot_wifi_gw_unactive(void);
int kora_iot_wifi_gw_unregister(void);
// Unactivate and start again in the given start mode: while the link's start mode is 2 or 3 only 2
// (SoftAP first) and 3 (EZ first) are taken, else -1 and nothing happens.
int kora_iot_wifi_gw_unactive_mode(uint8_t start_mode);
// Stores the method and start mode and unactivates at once in the caller's thread.
int kora_iot_wifi_gw_reset_with_cfg(uint8_t mthd, uint8_t start_mode);
// The netcfg mode of the stored working state: its start mode, 0 -> its netcfg type, 3 -> 4.
// -2 without an output, or the read's code.
int kora_iot_wifi_get_netcfg_mode(uint8_t *mode);

// -2 without a callback; the interval is not used. 0.
int kora_iot_reg_wifi_nw_stat_cb(WIFI_NW_STAT_CB cb, uint32_t interval);
int kora_iot_reg_wifi_stat_notify_cb(WIFI_NW_STAT_CB cb);

// SoftAP name (at most 32 characters) and password (at most 64; none or empty: open). -2 without
// or with a too long text.
int kora_iot_set_ap_ssid_passwd(const char *ssid, const char *passwd);
// ssid 33 bytes, passwd (optional) 65 bytes; -2 without ssid.
int kora_iot_get_ap_ssid_passwd(char *ssid, char *passwd);
int kora_iot_set_ap_channel(uint8_t channel);
// Each text at most 16 characters; -2 and nothing changed when one is missing or too long.
int kora_iot_set_ap_ip_cfg(const char *ip, const char *mask, const char *gw);
// The texts as user-supplied configuration data; -23 when the user path is not registered.
int kora_iot_user_netcfg_set(const char *ssid, const char *passwd, const char *token);
// Values below 60 s are taken as 60.
int kora_iot_wifi_set_reset_timeout(uint32_t seconds);

// Starts the Wi-Fi network configuration for the start mode and the working-state record. 0 when
// the stored netcfg type runs none; -2 without a record; else the OR of the methods' results.
int kora_iot_wifi_netcfg_init(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm);
