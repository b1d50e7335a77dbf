// Time for mesh devices: a device asks with vendor 0xCD {0x02, 0x01, any} and is answered with
// vendor 0xCA {0x02, 0x0B, 0x06, UTC seconds, zone in hundredths of an hour, 0 x 4}.
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

#define MESH_TIME_ANSWER_LEN 13

// 1 for a time request (exactly 3 bytes, 0x02 0x01), else 0.
int mesh_dev_time_req_is(const mesh_model_msg *msg);
// The time-zone offset (with summer time) in hundredths of an hour: +5:30 is 550.
int16_t mesh_dev_time_zone_code(int32_t offset_s);
// The answer's 13 bytes; bytes 2-12 stay 0 while the time or the zone is not synchronised.
void mesh_dev_time_answer_build(uint8_t out[MESH_TIME_ANSWER_LEN]);

// A time request answered through the reliable queue: 0, -1 when it is no time request.
int mesh_dev_time_req_recv(uint16_t src, const mesh_model_msg *msg);
// The answer queued for the device (priority 2, model path).
void mesh_dev_time_sync_send(uint16_t addr);
