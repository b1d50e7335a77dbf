// Reliable private-cluster frame dispatch (cluster 0xEF00): one received payload of a device of the
// reliable private protocol dispatched by its command id to DP data, lock records, time, network
// status, passwords, the key exchange, MCU update, child devices or fingerprints; the downlink of DP
// frames to such devices through the encrypted command queue; the temporary-password cloud calls.
#pragma once

#include "subdev_core.h"
#include "z3_host_msg.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define RELIABLE_BUF_MIN 1198       // the payload buffer handed to kora_reliable_frame_process
#define RELIABLE_NOT_CONSUMED (-2001) // go on with the (rewritten) payload as DP data
#define RELIABLE_RECORD_DP_MAX 20

// Device predicates on uddd.
int kora_reliable_is_encrypt_lock(uint32_t uddd);            // bits 20 and 26, kit type 9
int kora_reliable_is_lock_dp(uint32_t uddd, uint8_t dpid);   // a lock-protocol DP id of its sub-type

// Fills the Zigbee uplink's and DP downlink's slots of the reliable protocol (at the Zigbee start).
void kora_reliable_init(void);

// buf holds *len bytes and has room for RELIABLE_BUF_MIN; -2001 leaves the rewritten payload there.
int kora_reliable_frame_process(subdev_dev_if *dev, z3_zcl_msg *msg, uint8_t *buf, uint32_t *len);
// A DP frame (entries, 4-120 bytes) to a device of the reliable protocol; eui64 least significant
// byte first.
int kora_reliable_lock_dp_send(uint32_t uddd, const uint8_t *frame, uint16_t len, const uint8_t eui64[8]);
int kora_reliable_sync_time(uint32_t uddd, subdev_dev_if *dev, const uint8_t *req, uint32_t req_len);
int kora_send_reliable_net_stat(uint32_t uddd, subdev_dev_if *dev, const uint8_t *req, uint32_t req_len);
int kora_send_reliable_net_stat_all(void);
int kora_reliable_remote_pwd_create(uint32_t uddd, subdev_dev_if *dev, const uint8_t *req, uint32_t len);

// The 7-byte header of a lock record frame (0x23).
typedef struct {
    uint8_t raw[7];
} reliable_record_hdr;
int kora_reliable_record_process(const z3_zcl_msg *msg, subdev_dev_if *dev, const uint8_t *data, uint32_t len);
// raw: one raw DP entry (head and value) or null; else dps with cnt.
int kora_reliable_record_report(const char *dev_id, const reliable_record_hdr *hdr, const uint8_t *raw,
                                const void *dps, uint32_t cnt);
int kora_reliable_record_ack(const char *dev_id, const reliable_record_hdr *hdr);

int kora_lock_pwd_ack_req(const char *json);
int kora_lock_pwd_confirm_list_req(cJSON **out); // the caller frees *out

// The services of other modules the dispatch hands frames to; each fills its slots once at start.
// An empty slot answers -4 (not ready) and does nothing.
typedef struct {
    // MCU update commands 0x11, 0x13, 0x15.
    int (*mcu_frame)(subdev_dev_if *dev, uint8_t cmd, const uint8_t *data, uint32_t len);
    // The MCU firmware version number of a device (below 0: unknown).
    int (*mcu_fw_ver_get)(const char *dev_id);
    // Child-device commands 0x31, 0x34.
    int (*trd_frame)(subdev_dev_if *dev, uint8_t cmd, const uint8_t *data, uint32_t len);
    // Fingerprint commands 0x51, 0x53, and DP 44 of a lock of sub-type 3 sent as a fingerprint task.
    int (*finger_frame)(subdev_dev_if *dev, uint8_t cmd, const uint8_t *data, uint32_t len);
    int (*finger_task)(uint32_t uddd, const char *dev_id, const uint8_t *frame, uint16_t len);
    // The cloud calls (tests set their own; empty: the gateway's cloud API).
    int (*cloud_post)(const char *api, const char *ver, const char *json, cJSON **result);
} kora_reliable_ops;
void kora_reliable_set_ops(const kora_reliable_ops *ops); // null empties the table
kora_reliable_ops kora_reliable_get_ops(void);          // for filling one's own slots
// A cloud API call for the gateway's own device id through the table's slot or the cloud API.
int kora_reliable_cloud_post(const char *api, const char *ver, const char *json, cJSON **result);
