#include "af-send.h"

#include "af-event.h"
#include "af-main-host.h"
#include "ezsp-frames.h"
#include "pal_log.h"

#include <pthread.h>

namespace {

af_source_route_fn s_source_route = nullptr;

// The retried unicasts the NCP holds until their messageSentHandler, oldest first. Sends and
// messageSentHandler may come from different threads: one lock guards the list.
struct in_flight {
    uint32_t id;
    uint64_t sent_ms;
    uint8_t sequence;
    bool sent; // the NCP took it and gave its APS sequence
};
pthread_mutex_t s_flight_mu = PTHREAD_MUTEX_INITIALIZER;
in_flight s_flight[AF_APS_IN_FLIGHT_MAX];
int s_flight_n = 0;
uint32_t s_flight_id = 0;
uint16_t s_flight_limit = AF_APS_UNICAST_DEFAULT;

bool unicast(uint8_t type)
{
    return type == EMBER_OUTGOING_DIRECT || type == EMBER_OUTGOING_VIA_ADDRESS_TABLE ||
           type == EMBER_OUTGOING_VIA_BINDING;
}

void flight_drop(int i)
{
    for (; i + 1 < s_flight_n; i++)
        s_flight[i] = s_flight[i + 1];
    s_flight_n--;
}

// Under the lock: forgets the messages whose answer is long overdue; true when one more fits.
bool flight_room(uint64_t now)
{
    while (s_flight_n > 0 && now - s_flight[0].sent_ms >= AF_APS_IN_FLIGHT_EXPIRE_MS) {
        PR_WARN("send: no messageSent for APS sequence %u in %u s, no longer counted", (unsigned)s_flight[0].sequence,
                (unsigned)(AF_APS_IN_FLIGHT_EXPIRE_MS / 1000));
        flight_drop(0);
    }
    int limit = s_flight_limit < AF_APS_IN_FLIGHT_MAX ? s_flight_limit : AF_APS_IN_FLIGHT_MAX;
    return s_flight_n < limit;
}

// Takes a slot for a retried unicast about to be sent: its ticket, 0 when the NCP holds as many as
// it can. Taken before the command, so that sends of several threads never pass the limit.
uint32_t flight_take(void)
{
    pthread_mutex_lock(&s_flight_mu);
    uint64_t now = af_event_now_ms();
    uint32_t ticket = 0;
    if (flight_room(now)) {
        if (++s_flight_id == 0) // 0 is no ticket
            ++s_flight_id;
        ticket = s_flight_id;
        s_flight[s_flight_n++] = {ticket, now, 0, false};
    }
    pthread_mutex_unlock(&s_flight_mu);
    return ticket;
}

// The send of a ticket ended with st: a sent message keeps its slot under its APS sequence, any
// other outcome gives the slot back.
void flight_settle(uint32_t ticket, uint8_t st, uint8_t sequence)
{
    pthread_mutex_lock(&s_flight_mu);
    for (int i = 0; i < s_flight_n; i++)
        if (s_flight[i].id == ticket) {
            if (st == EMBER_SUCCESS) {
                s_flight[i].sequence = sequence;
                s_flight[i].sent = true;
            } else {
                flight_drop(i);
            }
            break;
        }
    pthread_mutex_unlock(&s_flight_mu);
}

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

// The EZSP command of the message type, with a known source route first for a direct unicast.
uint8_t send_frame(uint8_t type, uint16_t index_or_destination, ember_aps_frame *aps, uint8_t tag,
                   const uint8_t *payload, uint8_t len, uint8_t radius)
{
    uint8_t a[11], p[EZSP_MAX_PARAMS];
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

} // namespace

void af_send_set_source_route_lookup(af_source_route_fn fn) { s_source_route = fn; }

void af_send_set_unicast_limit(uint16_t limit)
{
    pthread_mutex_lock(&s_flight_mu);
    s_flight_limit = limit ? limit : AF_APS_UNICAST_DEFAULT;
    pthread_mutex_unlock(&s_flight_mu);
}

uint16_t af_send_unicast_limit(void)
{
    pthread_mutex_lock(&s_flight_mu);
    uint16_t n = s_flight_limit;
    pthread_mutex_unlock(&s_flight_mu);
    return n;
}

int af_send_unicast_in_flight(void)
{
    pthread_mutex_lock(&s_flight_mu);
    int n = s_flight_n;
    pthread_mutex_unlock(&s_flight_mu);
    return n;
}

void af_send_unicast_done(uint8_t type, const ember_aps_frame *aps)
{
    if (!aps || !unicast(type) || !(aps->options & EMBER_APS_OPTION_RETRY))
        return;
    pthread_mutex_lock(&s_flight_mu);
    int at = 0;
    for (int i = 0; i < s_flight_n; i++)
        if (s_flight[i].sent && s_flight[i].sequence == aps->sequence) {
            at = i;
            break;
        }
    if (s_flight_n > 0)
        flight_drop(at);
    pthread_mutex_unlock(&s_flight_mu);
}

void af_send_unicast_reset(void)
{
    pthread_mutex_lock(&s_flight_mu);
    s_flight_n = 0;
    pthread_mutex_unlock(&s_flight_mu);
}

uint8_t af_send(uint8_t type, uint16_t index_or_destination, ember_aps_frame *aps, uint8_t tag,
                const uint8_t *payload, uint8_t len, uint8_t radius)
{
    if (!aps || (len && !payload))
        return EMBER_BAD_ARGUMENT;
    // A retried unicast takes one of the NCP's APS unicast slots until its messageSentHandler.
    uint32_t ticket = 0;
    if (unicast(type) && (aps->options & EMBER_APS_OPTION_RETRY)) {
        ticket = flight_take();
        if (!ticket)
            return EMBER_MAX_MESSAGE_LIMIT_REACHED;
    }
    uint8_t st = send_frame(type, index_or_destination, aps, tag, payload, len, radius);
    if (ticket)
        flight_settle(ticket, st, aps->sequence);
    return st;
}
