// Zigbee gateway core: device removal, factory reset and the bind confirmation.
#pragma once

#include "subdev_core.h"

#include <stdint.h>

// Delete request, payload of host message 0x04 (22 bytes).
typedef struct {
    char dev_id[17];
    uint8_t no_retry;    // 1: the leave request goes without APS retries
    uint16_t node_id;    // 0: the host looks it up
    uint16_t profile_id; // 0x0104, 0xA1E0 for green power, 0 without a record or for a user device
} z3_dev_del_req;
static_assert(sizeof(z3_dev_del_req) == 22, "delete request is 22 bytes");

#define Z3_HB_DEFAULT_S 210
#define Z3_HB_LOCK_S 300
#define Z3_HB_DOOR_LOCK_S 600
#define Z3_HB_BATTERY_S 43200
#define Z3_HB_CHILD_S 60
#define Z3_HB_RETRY 4

// Deletes a device from the network; bulk 1 (every device deleted) pauses 1 ms after the request.
int kora_z3_dev_del(const char *dev_id, int bulk);
int kora_z3_dev_del_send(z3_dev_del_req *req, const char *dev_id, int bulk);
int kora_z3_dev_recover(const char *dev_id);
// The reset command (0xF0 with flag, else 0x00 followed by the delete).
int kora_z3_dev_reset_factory(subdev_dev_if *dev, int flag);
int kora_z3_qv_dev_del_notice(subdev_dev_if *dev);
int kora_z3_uddd_reset_support(uint32_t uddd);
// The cloud has bound the device: heartbeat, first status read, MCU and lock set-up.
int kora_z3_bind_success_inform(const char *dev_id);
int __set_dev_config(subdev_dev_if *dev);
