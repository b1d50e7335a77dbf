// The EZ sniffer method: listens to the air for the phone's smart-config frames, feeds the EZ
// multicast and the broadcast length decoders with frames filtered by channel, source and
// sequence number, locks the radio on the channel a decoder found, learns access-point channels
// from beacons, sends marked authentication frames to the access points it hops past, and starts
// over 30 seconds after a lock without progress.
#pragma once

#include "netcfg_module.h"
#include "pal_wifi.h"

#include <stdint.h>

#define WF_NW_CFG_AUTH_LEN 38
#define WF_NW_CFG_TIMEOUT_MS 30000

// Registers 0x10010 for start mode 4, else 0x10001.
int wf_nw_cfg_register(uint8_t start_mode);
int wf_nw_cfg_method_start(NETCFG_FINISH_CB finish_cb, uintptr_t finish_ctx, uint32_t type);
int wf_nw_cfg_method_stop(uint32_t type);
// The 38-byte authentication frame with the vendor element "filter" (nothing while the
// management-frame switch is off or for a destination 68:57:2D:...).
void wf_nw_cfg_send_filter_auth(const uint8_t dst[6], const uint8_t src[6]);
// Hands a sniffed frame to the running method (as the sniffer registry does).
void wf_nw_cfg_frame_cb(void *ctx, const uint8_t *frame, uint16_t len, int8_t rssi);

// Soft-AP request of the method: {mode word (1: work mode 4, else 3), configuration}.
typedef struct {
    uint32_t mode;
    WF_AP_CFG_IF_S *cfg;
} wf_nw_cfg_ap_req;
int wf_nw_cfg_start_ap(wf_nw_cfg_ap_req *req);
const char *wf_nw_cfg_ap_ssid_get(void);
void wf_nw_cfg_transporter_stop(void);
void wf_nw_cfg_flag_set(uint8_t flag);
uint8_t wf_nw_cfg_flag_get(void);
// The locked channel (0 while hopping), for tests.
uint8_t wf_nw_cfg_locked_channel(void);
