// The host's overrides of the framework's callbacks on incoming frames: each builds the ZCL
// message record and hands it to its report slot of the host's kept table; an empty slot does
// nothing.
#pragma once

#include "device-table-discovery.h"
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

// Custom frames the NCP sends (group and scene reports to slot 19); every byte test is made only
// within the payload's length.
void ezspCustomFrameHandler(uint8_t len, const uint8_t *payload);
// The 40-byte record of slot 19.
typedef struct {
    uint16_t group_id;
    uint16_t scene_id;
    uint16_t cluster_id;
    uint16_t zcl_len;
    uint8_t zcl[32];
} af_group_scene_rpt;
static_assert(sizeof(af_group_scene_rpt) == 40, "group and scene record is 40 bytes");

// A Configure Reporting Response: slot 10 with the source's EUI-64, the cluster's low byte and the
// first record's status. Always false.
bool emberAfConfigureReportingResponseCallback(uint16_t source, uint16_t cluster_id, const uint8_t *payload,
                                               uint16_t len);
// The device-table discovery's hooks as the host's overrides: each reaches its report slot
// (fresh: slot 5 with 0x1013, rejoin 11, endpoint done 0, active endpoints 3, device left 1, join
// double 17, node-id change 26, closed network 18, whitelist 22, bind response 10, LQI 15).
void af_callback_stub_discovery_hooks_fill(dt_discovery_hooks *hooks);

// After every completed send: a failed unicast to a known node starts an address discovery of it,
// at most once in 180 s per node (entries older than 600 s are purged). Always false.
bool emberAfMessageSentCallback(uint8_t type, uint16_t destination, uint16_t cluster_id, uint8_t status);
void af_send_fail_table_clear(void);
uint32_t af_send_fail_table_count(void);
// Node-id discovery by the node's EUI-64 (a broadcast NWK_addr_req); its result is only logged.
void deviceTableRouteRepair(uint16_t node_id);

// The time server's clocks: each call advances the cached time by one second; it is taken again
// from slot 7 (local: slot 12) at start and after every 3600 calls. 0 while none was received.
uint32_t emberAfGetCurrentTimeCallback(void);
uint32_t af_time_server_local_time(uint32_t utc);
void af_time_server_reset(void);
