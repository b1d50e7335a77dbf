// The framework's send routine: the EZSP command chosen by the outgoing message type.
#pragma once

#include <stddef.h>
#include <stdint.h>

// EmberOutgoingMessageType.
#define EMBER_OUTGOING_DIRECT 0
#define EMBER_OUTGOING_VIA_ADDRESS_TABLE 1
#define EMBER_OUTGOING_VIA_BINDING 2
#define EMBER_OUTGOING_MULTICAST 3
#define EMBER_OUTGOING_MULTICAST_WITH_ALIAS 4
#define EMBER_OUTGOING_BROADCAST_WITH_ALIAS 5
#define EMBER_OUTGOING_BROADCAST 6

#define EMBER_MESSAGE_TOO_LONG 0x74
#define AF_MAX_SOURCE_ROUTE_RELAYS 11
#define AF_DEFAULT_RADIUS 0 // the stack's maximum hops
#define AF_NONMEMBER_RADIUS 7

typedef struct {
    uint16_t profile_id, cluster_id;
    uint8_t source_endpoint, destination_endpoint;
    uint16_t options, group_id;
    uint8_t sequence;
} ember_aps_frame;

// A known source route to a destination: its relays (nearest to the destination first), or
// false. An empty slot knows none.
typedef bool (*af_source_route_fn)(uint16_t destination, uint16_t *relays, uint8_t *count);
void af_send_set_source_route_lookup(af_source_route_fn fn);

// Sends payload by type: direct / address table / binding as unicast (after setting a known
// source route; a failure there ends the send with 0xA9), multicast, broadcast. Returns the
// EmberStatus of the send; 2 for a type it does not send; 0x74 for a payload too long for one
// frame; 0xFF when the NCP link failed (the EZSP status goes to the error handler).
uint8_t af_send(uint8_t type, uint16_t index_or_destination, ember_aps_frame *aps, uint8_t tag,
                const uint8_t *payload, uint8_t len, uint8_t radius);
