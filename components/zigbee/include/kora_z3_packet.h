// Block transfer of large payloads to a device.
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>

typedef struct {
    uint32_t type;
    const char *name;
    const uint8_t *data;
    uint16_t len;
} z3_packet_req;

// Prepares block transfer. 0.
int kora_z3_packet_init(void);

typedef void (*Z3_PACKET_DONE_CB)(int result, void *arg);

// Sends the request's data to the record's device by block transfer; the callback (may be null)
// gets the result.
int kora_z3_packet_send(const z3_zcl_msg *rec, const z3_packet_req *req, Z3_PACKET_DONE_CB cb, void *arg);
