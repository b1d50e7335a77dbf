// The SoftAP configuration method: the soft access point (name, password, address plan) that a
// phone joins to hand over the Wi-Fi credentials, and the method's registration.
#pragma once

#include "netcfg_module.h"
#include "pal_wifi.h"

#include <stdint.h>

#define AP_NETCFG_BRAND "Quellnest"
#define AP_NETCFG_CHANNEL 6
#define AP_NETCFG_IP_DEF "192.168.176.1"
#define AP_NETCFG_MASK_DEF "255.255.255.0"

// Registers 0x10020 for start mode 4, else 0x10002.
int ap_netcfg_register(uint8_t start_mode);
// Family preparation: work mode 3 and the soft access point up.
int ap_netcfg_family_init(void);
// Builds the configuration and starts the soft access point; -23 when the name cannot be built.
int ap_netcfg_softap_up(void);
int ap_netcfg_start(NETCFG_FINISH_CB finish_cb, uintptr_t finish_ctx, uint32_t type);
int ap_netcfg_stop(uint32_t type);

// A custom name (and password, null: open) wins over the built one. -2 null name or too long
// texts, -3 out of memory.
int wifi_ap_ssid_set(const char *ssid, const char *passwd);
// Name into 33 bytes, password (optional) into 65 bytes. -2 null buffer; the MAC read's error.
int wifi_ap_ssid_get(char *ssid, char *passwd);
// The three address texts for later starts (ignored when any is null or too long).
void wifi_ap_ip_set(const char *ip, const char *mask, const char *gw);
void wifi_ap_cfg_byte_set(uint8_t value);
// Fills the configurable byte, the 16-bit setting 100 and the three addresses.
void wifi_ap_ip_fill(WF_AP_CFG_IF_S *cfg);
// The channel the public API asks for; the soft access point itself stays on channel 6, where the
// app looks for it.
void netcfg_ap_channel_set(uint8_t channel);
uint8_t netcfg_ap_channel_get(void);
// Forgets the custom name and addresses (a process that starts again, tests).
void wifi_ap_settings_reset(void);
