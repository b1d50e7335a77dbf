// The host's overrides of the framework's callbacks on incoming frames: each builds the ZCL
// message record and hands it to its report slot of the host's kept table; an empty slot does
// nothing.
#pragma once

#include "zcl-core.h"

#include <stdint.h>

typedef struct {
    // The device table's EUI-64 of a node (least significant byte first); 0 when known. Empty:
    // nothing is known, the record's EUI-64 stays zero and the slot resolves it.
    int (*eui64_of_node)(uint16_t node_id, uint8_t eui64[8]);
} af_callback_stub_hooks;
void af_callback_stub_set_hooks(const af_callback_stub_hooks *hooks); // null empties the table
// Received-frame counter back to 0 (host start).
void af_callback_stub_reset(void);

// Every incoming ZCL command before the framework's processing: record to slot 4 (Read Attributes
// Response to slot 2). Always false: the framework goes on.
bool emberAfPreCommandReceivedCallback(const zcl_incoming *in, const zcl_frame *f, uint8_t lqi);
// ZDO messages: cluster 0x0FA0 goes to slot 4 and is consumed (true); others false.
bool emberAfPreZDOMessageReceivedCallback(const zcl_incoming *in, uint8_t aps_seq, uint8_t lqi);
