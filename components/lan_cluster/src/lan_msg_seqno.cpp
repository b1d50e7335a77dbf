// Per-peer send and receive sequences of reliable LAN messaging.
#include "lan_msg_seqno.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#include <mutex>

namespace {

// Keeps one record per peer id in a mutex-guarded list, each with a send and a receive counter.
// lan_msg_init_seqno has to create the record before lan_msg_get_seqno can find it.
struct seqno_rec {
    seqno_rec *next;
    char id[LAN_MSG_SEQNO_ID_LEN + 1];
    uint32_t recv_seq;
    uint32_t send_seq;
};

std::mutex s_mu;
seqno_rec *s_list = nullptr;

seqno_rec *find(const char *id)
{
    for (seqno_rec *r = s_list; r; r = r->next)
        if (!strcmp(r->id, id))
            return r;
    return nullptr;
}

} // namespace

int lan_msg_init_seqno(const char *id)
{
    if (!id || !id[0] || strlen(id) > LAN_MSG_SEQNO_ID_LEN)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    if (find(id))
        return 0;
    seqno_rec *r = (seqno_rec *)pal_calloc(1, sizeof(seqno_rec));
    if (!r) {
        PR_ERR("malloc %d error", (int)sizeof(seqno_rec));
        return -3;
    }
    strcpy(r->id, id);
    // The zeroed record leaves recv_seq at 0 while send_seq starts at 1. Repeating the init for a
    // known id returns earlier and keeps both counters.
    r->send_seq = 1;
    r->next = s_list;
    s_list = r;
    return 0;
}

// The pointers lead into the record itself, so they end with lan_msg_seqno_reset; the mutex covers
// only the lookup.
int lan_msg_get_seqno(const char *id, uint32_t **send_seq, uint32_t **recv_seq)
{
    if (!id || !send_seq || !recv_seq)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    seqno_rec *r = find(id);
    if (!r)
        return -2;
    *send_seq = &r->send_seq;
    *recv_seq = &r->recv_seq;
    return 0;
}

void lan_msg_seqno_reset(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    while (s_list) {
        seqno_rec *r = s_list;
        s_list = r->next;
        pal_free(r);
    }
}
