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
#define EMBER_MAX_MESSAGE_LIMIT_REACHED 0x72
#define EMBER_APS_OPTION_RETRY 0x0040
#define AF_APS_UNICAST_DEFAULT 10 // the stack's APS unicast message count until the NCP's is read
#define AF_APS_IN_FLIGHT_MAX 64   // the most retried unicasts the host keeps track of
// A retried unicast whose messageSentHandler has not come this long after it was sent no longer
// counts (an end device's parent holds a message for at most the indirect time-out, 30 s).
#define AF_APS_IN_FLIGHT_EXPIRE_MS 60000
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
// frame; 0xFF when the NCP link failed (the EZSP status goes to the error handler); 0x72 for a
// unicast with APS retries while the NCP holds as many of them as its APS unicast message count
// (the NCP would refuse it the same way; nothing is sent).
uint8_t af_send(uint8_t type, uint16_t index_or_destination, ember_aps_frame *aps, uint8_t tag,
                const uint8_t *payload, uint8_t len, uint8_t radius);

// Retried unicasts in flight (sent, their messageSentHandler not yet come), bounded by the NCP's
// APS unicast message count (configuration id 0x03, read at its initialisation).
void af_send_set_unicast_limit(uint16_t limit);
uint16_t af_send_unicast_limit(void);
int af_send_unicast_in_flight(void);
// The messageSentHandler of a unicast: the one of that APS sequence (else the oldest) is done.
void af_send_unicast_done(uint8_t type, const ember_aps_frame *aps);
// The NCP was reset: it holds no message of before.
void af_send_unicast_reset(void);
