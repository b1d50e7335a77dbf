// Zigbee service manager: start of the Zigbee host and the gateway side, the Zigbee callback set
// of the protocol manager (device type 3), the gateway events, the NCP MAC callbacks of fault
// replacement, and the cloud's Zigbee extension requests (channel, sub-device reboot, radio
// parameters) with the channel the app chose.
#pragma once

#include "kora_gw_host.h"
#include "gw_dev_cbs.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define ZIGBEE_MGR_EVT_DESC "zigbee_mgr"
#define ZIGBEE_HOST_THRD_NAME "zb_host_thrd"
#define ZIGBEE_CHANNEL_POLLS 6

// Answer codes of "set_zig_channel".
#define ZIG_CHANNEL_RET_OK 0
#define ZIG_CHANNEL_RET_SUBDEV_EXIST 1
#define ZIG_CHANNEL_RET_MOVE_FAIL 2
#define ZIG_CHANNEL_RET_OUT_OF_RANGE 3

// ---- Service start ----

// Fills the host record (zeroed first): serial device, the configuration's paths, the log level,
// CTS and thread mode. 0 (also for a null record, which is left alone).
int kora_zigbee_srv_create_host_cfg(zb_host_cfg *cfg, const char *dev_name, int cts, int thread_mode);
// Starts the host (thread "zb_host_thrd", or the child forked by kora_zigbee_srv_start_beforehand)
// and waits for its handshake, registers the callback set as type 3, then (handshake done) the
// gateway events, the protocol attribute, the NCP MAC callbacks and the ability mark. 0; -2 for a
// null record; -5 when the host never answered; the failing step's code. tid gets the host thread
// or the reference to the child's process id.
int kora_zigbee_srv_init(zb_host_cfg *cfg, uintptr_t *tid);
// Forks the host child before the process starts other threads (a fork of a multi-threaded
// process can leave the child holding another thread's lock). Always 0.
int kora_zigbee_srv_start_beforehand(zb_host_cfg *cfg, uintptr_t *tid);
// The record of the last start (null before).
const zb_host_cfg *kora_zigbee_srv_get_host_cfg(void);
int kora_zigbee_srv_reg_zg_errno_cb(void (*cb)(int err));
// The coordinator version check (minimum version), its result flag, and the version once known
// (waits, asking every 500 ms).
int kora_zigbee_srv_ncp_ver_set(const char *ver, const char *min_ver);
int kora_zigbee_srv_ncp_ver_valid(void);
int kora_zigbee_srv_get_ncp_ver(char *ver);
// The host's error number to the registered handler (without one the gateway is reset). 0.
int kora_zigbee_srv_zg_errno_notify(int err);
// The network start of "sub.run": form or resume, encryption timers, the link-quality module,
// the set-channel and "subdev_reboot" extensions. 0 or the failing step's code.
int kora_zigbee_srv_start(void);
int kora_zigbee_srv_net_start(void);
int kora_zigbee_srv_active_stat(uint8_t status);
int kora_zigbee_srv_net_stat(uint32_t status);

// ---- Cloud extension requests ----

int __set_zigbee_channel_init(void);
int __mqc_set_zig_channel_req_cb(cJSON *root);
int __mqc_obj_handle_subdev_reboot_req(cJSON *root);
int kora_zigbee_force_param_init(void);
int __mqc_zigbee_param_set_cb(cJSON *root);
// The app's channel in "zig_channel_key": 0 with 11..26; -1 for a bad length or channel; the
// store's code when none is stored; -2 for null.
int kora_zigbee_read_zig_channel(int *channel);
int kora_zigbee_write_zig_channel(int channel);
int kora_zigbee_delete_zig_channel(void);
// Gateway reset of type 4: a stored channel is deleted and, without sub-devices, a new network
// is formed on a channel the host chooses.
int __zigbee_app_channel_reset(void);

// ---- Gateway events and the callback set (as the bus and the protocol manager call them) ----

int __gw_evt_cb_active_stat(void *data);
int __gw_evt_cb_srv_start(void *data);
int __gw_evt_cb_reset_all_dev(void *data);
int __gw_evt_cb_upgrade(void *data);
int __gw_evt_cb_mgr_net_stat(void *data);
// The set registered for type 3.
void kora_zigbee_mgr_cbs_get(gw_protocol_dev_cbs *cbs);

// ---- Tests ----

// Replaces the host's main function (null: kora_gw_host_main).
void kora_zigbee_srv_set_host_main_for_test(int (*host_main)(const zb_host_cfg *cfg));
