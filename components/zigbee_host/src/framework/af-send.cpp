#include "af-send.h"

#include "af-main-host.h"
#include "ezsp-frames.h"
#include "pal_log.h"

namespace {

af_source_route_fn s_source_route = nullptr;

void pack_aps(const ember_aps_frame *a, uint8_t out[11])
{
    ezsp_pack("hhbbhhb", out, 11, (unsigned)a->profile_id, (unsigned)a->cluster_id,
              (unsigned)a->source_endpoint, (unsigned)a->destination_endpoint, (unsigned)a->options,
              (unsigned)a->group_id, (unsigned)a->sequence);
}

// One command whose response begins with an EmberStatus; 0xFF when EZSP itself failed.
uint8_t run(uint8_t id, const uint8_t *params, int len, uint8_t *aps_sequence)
{
    uint8_t rsp[8];
    size_t n = 0;
    int st = ezsp_command(af_ezsp(), id, params, (size_t)len, rsp, sizeof(rsp), &n);
    if (st != EZSP_SUCCESS || n < 1)
        return EMBER_GUARDED_OP_FAILED;
    if (aps_sequence && n >= 2)
        *aps_sequence = rsp[1];
    return rsp[0];
}

uint8_t set_source_route(uint16_t destination)
{
    uint16_t relays[AF_MAX_SOURCE_ROUTE_RELAYS];
    uint8_t count = 0;
    if (!s_source_route || !s_source_route(destination, relays, &count) || count == 0)
        return EMBER_SUCCESS; // no route known: the stack discovers one
    if (count > AF_MAX_SOURCE_ROUTE_RELAYS)
        return EMBER_SOURCE_ROUTE_FAILURE;
    uint8_t p[3 + 2 * AF_MAX_SOURCE_ROUTE_RELAYS];
    uint8_t list[2 * AF_MAX_SOURCE_ROUTE_RELAYS];
    for (uint8_t i = 0; i < count; i++) {
        list[2 * i] = (uint8_t)relays[i];
        list[2 * i + 1] = (uint8_t)(relays[i] >> 8);
    }
    int n = ezsp_encode_command(EZSP_SET_SOURCE_ROUTE, p, sizeof(p), (unsigned)destination,
                                (unsigned)count, 2 * (int)count, list);
    uint8_t st = run(EZSP_SET_SOURCE_ROUTE, p, n, nullptr);
    return st == EMBER_SUCCESS ? EMBER_SUCCESS : EMBER_SOURCE_ROUTE_FAILURE;
}

} // namespace

void af_send_set_source_route_lookup(af_source_route_fn fn) { s_source_route = fn; }

uint8_t af_send(uint8_t type, uint16_t index_or_destination, ember_aps_frame *aps, uint8_t tag,
                const uint8_t *payload, uint8_t len, uint8_t radius)
{
    uint8_t a[11], p[EZSP_MAX_PARAMS];
    if (!aps || (len && !payload))
        return EMBER_BAD_ARGUMENT;
    pack_aps(aps, a);
    int n = -1;
    uint8_t id = 0;
    switch (type) {
    case EMBER_OUTGOING_DIRECT:
    case EMBER_OUTGOING_VIA_ADDRESS_TABLE:
    case EMBER_OUTGOING_VIA_BINDING: {
        if (type == EMBER_OUTGOING_DIRECT) {
            uint8_t st = set_source_route(index_or_destination);
            if (st != EMBER_SUCCESS) {
                PR_WARN("send: source route to 0x%04x not set", index_or_destination);
                return EMBER_SOURCE_ROUTE_FAILURE;
            }
        }
        id = EZSP_SEND_UNICAST;
        n = ezsp_encode_command(id, p, sizeof(p), (unsigned)type, (unsigned)index_or_destination, a,
                                (unsigned)tag, (int)len, payload);
        break;
    }
    case EMBER_OUTGOING_MULTICAST:
        id = EZSP_SEND_MULTICAST;
        n = ezsp_encode_command(id, p, sizeof(p), a, (unsigned)radius, (unsigned)AF_NONMEMBER_RADIUS,
                                (unsigned)tag, (int)len, payload);
        break;
    case EMBER_OUTGOING_BROADCAST:
        id = EZSP_SEND_BROADCAST;
        n = ezsp_encode_command(id, p, sizeof(p), (unsigned)index_or_destination, a, (unsigned)radius,
                                (unsigned)tag, (int)len, payload);
        break;
    default:
        // multicast and broadcast with alias: frames this framework does not carry
        return EMBER_BAD_ARGUMENT;
    }
    if (n < 0)
        return EMBER_MESSAGE_TOO_LONG;
    return run(id, p, n, &aps->sequence);
}
