// Rapid provisioning: mesh devices brought into the gateway's network over plain advertising.
// A device's beacon asks the cloud for its pair key (and a node address); the network's keys, the
// IV index and the addresses go back encrypted (AES-128-CFB with the pair key) until the device
// answers with its device information and is bound. A device the cloud still lists as a node of
// this gateway is told to resume its old identity instead. The module also carries the cloud's
// node proxy and relay configuration ("mesh_dev_config") and the timed proxy broadcast.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "mesh_hal_adapter.h"

#define RAPID_PROV_DEV_MAX 5
#define RAPID_PROV_FRAME_LEN 26
#define RAPID_PROV_NET_LEN 43
#define RAPID_PROV_TIMEOUT_S 10
#define RAPID_PROV_PASS_MS 350

// Frame kinds ((byte 0 >> 3) & 0x0F).
enum {
    RAPID_PROV_KIND_BEACON = 8,
    RAPID_PROV_KIND_DEV_INFO = 11,
    RAPID_PROV_KIND_RESUME = 12,
    RAPID_PROV_KIND_NET_DATA = 13,
};

// Device states.
enum {
    RAPID_PROV_ST_NEW = 0,
    RAPID_PROV_ST_NET_READY = 1,
    RAPID_PROV_ST_RESUME_READY = 2,
    RAPID_PROV_ST_RESUMED = 3,
    RAPID_PROV_ST_INFO = 4,
};

typedef struct {
    uint32_t state;
    uint8_t mac[6];
    char pid[9];
    uint8_t device_random[4];
    uint8_t encrypt_value[4];
    uint8_t flags; // bit 0 needs a local id, bit 1 may be resumed
    uint8_t pair_key[16];
    uint16_t node_id;
    uint16_t local_id;
    uint32_t time; // POSIX seconds of the last state change
    uint8_t net_data[RAPID_PROV_NET_LEN];
    uint8_t iv[16];
    uint8_t nid;
} rapid_prov_dev;

// Registers "mesh_dev_config", takes the "rapid_prov" pool thread, makes the lists and starts the
// worker thread: 0 or the failing step's result. A second call does nothing.
int rapid_prov_init(void);
// 0 before init; else (on refreshes the cloud's node set first) started = on, idle counter 0: 1.
int rapid_prov_start(int on, int unused);
// An AD structure of type 0x03 (length byte, type byte, frame) following the flags: the frame
// handler's result; -1 wrong join mode or not started, -2 no data or 27 bytes or fewer, -23 not
// ready; 0 for other kinds.
int rapid_prov_rx(const uint8_t *ad, uint8_t len, int8_t rssi);
// Advertises a frame as a 0x03 AD structure behind the flags (interval 0: 25, duration 0: 300).
int rapid_prov_data_send(const uint8_t *data, uint8_t len, uint16_t interval, uint16_t duration);
// The delete command advertised to the device.
void rapid_prov_dev_del(const rapid_prov_dev *dev);
// Refreshes the set of the gateway's mesh node ids in the cloud's sub-device list.
int rapid_prov_cloud_nodes_sync(void);

// One pass of the worker under the list mutex: returns how long it sleeps next (ms); 300 while
// stopped.
uint32_t rapid_prov_task_pass(void);

// The frame handlers (frame = AD data, 26 bytes).
int rapid_prov_unprov_add(const uint8_t *frame, uint32_t len);
int rapid_prov_dev_info_handle(const uint8_t *frame, uint32_t len);
int rapid_prov_resume_ack_handle(const uint8_t *frame, uint32_t len);

// AES-128 CFB with a 128-bit segment, the IV restarted for each call: 0, -2 bad argument, or
// the cipher's code.
int aes128_cfb_encode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], const uint8_t iv[16],
                          uint8_t *out);
int aes128_cfb_decode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], const uint8_t iv[16],
                          uint8_t *out);

// ---- node proxy and relay configuration ----

// The "mesh_dev_config" request: -2 none, -8 "msgId" or "nodeId" missing or not a number, -6 no
// such device, -1 a job pending, -3 no memory; else 0 (also when neither "proxy" nor "relay" is
// a bool).
int mesh_dev_config_handle(cJSON *req);
int mesh_set_dev_proxy(uint32_t msg_id, uint16_t node, int on);
int mesh_set_dev_relay(uint32_t msg_id, uint16_t node, int on);
// {"reqType":"mesh_dev_config","msgId":N,"ret":code} published: the publish result, -7 no JSON.
int mesh_set_reply(uint32_t msg_id, int code);
// A Config Relay Status offered to the reliable queue (kind 5).
void mesh_relay_status_recv(uint16_t src, const mesh_model_msg *msg);
// The timed proxy command (0xC9 07 01 value LE) to an address: the queue's result.
int mesh_set_dev_proxy_timed(uint16_t addr, uint16_t value);
void mesh_dev_config_sample_run(void);

int rapid_prov_inited(void);
// Tests: the device list emptied, stopped, the idle counter and a pending job cleared.
void rapid_prov_reset(void);
// Tests: the devices in progress, copied under the list mutex.
uint32_t rapid_prov_devs_get(rapid_prov_dev *out, uint32_t max);
uint32_t rapid_prov_idle_get(void);
