// Raw 802.11 management frames through the Wi-Fi port: probe requests and responses, beacons,
// and a registry of handlers for received management frames (run on the system work queue).
#pragma once

#include "pal_workqueue.h"

#include <stdint.h>

#define PAL_WIFI_MGNT_BEACON_MAX 512
#define PAL_WIFI_MGNT_RECV_SLOTS 5

typedef int (*PAL_WIFI_MGNT_FILTER)(const uint8_t *frame, int len); // non-zero: wanted
typedef void (*PAL_WIFI_MGNT_HANDLER)(const uint8_t *frame, int len);

// Builds a probe request / response: header, SSID element (empty without SSID), one vendor element.
// -2 null vendor data or vendor length of 256 or more; -1 header not built; -3 out of memory;
// else 0 and a buffer the caller frees with pal_free.
int pal_wifi_mgnt_probe_req_build(const uint8_t *vendor, uint32_t vendor_len, const uint8_t *src,
                                  const uint8_t *dst, const char *ssid, uint8_t **out, uint32_t *out_len);
int pal_wifi_mgnt_probe_resp_build(const uint8_t *vendor, uint32_t vendor_len, const uint8_t *src,
                                   const uint8_t *dst, const char *ssid, uint8_t **out, uint32_t *out_len);
int pal_wifi_mgnt_probe_req_send(const uint8_t *vendor, uint32_t vendor_len, const char *ssid, const uint8_t *src,
                                 const uint8_t *dst);
int pal_wifi_mgnt_probe_resp_send(const uint8_t *vendor, uint32_t vendor_len, const char *ssid, const uint8_t *src,
                                  const uint8_t *dst);
// Sends one beacon (168 bytes plus the SSID and any vendor element); -1 when it would pass 512
// bytes, out of memory or the port refused it.
int pal_wifi_mgnt_beacon_send(const char *ssid, uint8_t channel, const uint8_t *bssid, const uint8_t *vendor,
                              uint32_t vendor_len);

int pal_wifi_mgnt_recv_register(PAL_WIFI_MGNT_FILTER filter, PAL_WIFI_MGNT_HANDLER handler);
int pal_wifi_mgnt_recv_unregister(PAL_WIFI_MGNT_HANDLER handler);
void pal_wifi_mgnt_raw_hook_set(PAL_WIFI_MGNT_HANDLER hook);
// The receive callback given to the Wi-Fi port.
int pal_wifi_mgnt_recv(const uint8_t *frame, int len);

// The work-queue front end on "wq_system" (shared with the heartbeat queue).
int pal_wifi_mgnt_workq_init(void);
int pal_wifi_mgnt_workq_add(WORKQ_FUNC cb, void *data);
int pal_wifi_mgnt_workq_num(void);
