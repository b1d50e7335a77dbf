// The SoftAP configuration server: while a SoftAP configuration runs, TCP 6668 (TLS with the
// fixed PSK, identity "psk_identity") and 7001 (TLS with the PSK derived from ap_key_seed and uuid,
// identity uuid) and UDP 6669 (plain) take the app's LAN 3.5 frames; every second a command 17
// frame with the device information goes to UDP 6667 as a broadcast. Frames are sealed with the
// MD5 of the frame-key text (a setting the app shares).
#pragma once

#include "netcfg_module.h"

#include <stdint.h>

#define AP_NETCFG_PORT_TLS 6668
#define AP_NETCFG_PORT_TLS_PBKDF2 7001
#define AP_NETCFG_PORT_UDP 6669
#define AP_NETCFG_PORT_BCAST 6667
#define AP_NETCFG_RECV_MAX 256
#define AP_NETCFG_PSK_LEN 37

// -3 ("finish_cb NULL") for a null callback; 0 at once when a server exists.
int lan_ap_nw_cfg_start(NETCFG_FINISH_CB finish_cb, uint32_t type);
void wf_ap_stop(void);
// Parses the frame of length len in the receive buffer: 0, -1, -2, -8, -9 or the codec's code.
int wifi_ap_rcv_parse(uint32_t len);
int ap_netcfg_send(uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len);
int ap_cfg_4g_reply(int code, const char *data, uint32_t len);
// PBKDF2-HMAC-SHA256: -1 for a null password or salt, a short output or a library error.
int ap_pbkdf2_derive(const uint8_t *pw, uint32_t pw_len, const uint8_t *salt, uint32_t salt_len, uint32_t iter,
                     uint32_t key_len, uint8_t *out, uint32_t cap);
// The port 7001 PSK: PBKDF2(ap_key_seed, uuid, 1024, 37 bytes); the TLS layer's callback.
int ap_pbkdf2_psk_get(uint8_t *out, uint32_t cap);
// The server's address (host order): the "softap_address" setting, else the address of the
// "softap_interface" setting, else the wired one.
int ap_netcfg_ip_get(uint32_t *ip);
// The frame key: MD5 of the frame-key text.
void ap_netcfg_key_build(uint8_t key[16]);
// Whether a server runs (tests).
int ap_netcfg_server_running(void);
