// LAN simple message queue over the LAN RPC: methods "smq:<name>" carry messages, "smq_ack"
// their acknowledgements. The sender id is the LAN RPC's authenticated one, so the kind checks
// below rest on the HMAC of the frame, not on anything the text says.
#include "lan_simple_mq.h"

#include "lan_cluster_base.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#define SMQ_SVC_MAX 8
#define SMQ_PEER_MAX 32
#define SMQ_ACK "smq_ack"

namespace {

struct send_svc {
    lan_simple_mq_send_svc svc;
};

struct pending_msg {
    send_svc *svc;
    char peer[LAN_RPC_GWID_LEN + 1];
    uint32_t seq;
    uint32_t attempts;
    uint32_t next_try;
    char *text;
    pending_msg *next;
};

struct peer_seq {
    char id[LAN_RPC_GWID_LEN + 1];
    char name[LAN_SIMPLE_MQ_NAME_MAX + 1];
    uint32_t boot;
    uint32_t last;
};

std::recursive_mutex s_mu;
int s_inited = 0;
send_svc *s_send[SMQ_SVC_MAX];
lan_simple_mq_recv_svc s_recv[SMQ_SVC_MAX];
int s_recv_num = 0;
pending_msg *s_queue = nullptr;
peer_seq s_seen[SMQ_PEER_MAX];
uint32_t s_seq = 0;
// Drawn once a process and sent before every text ("<boot id hex>:<text>"): a peer that restarts
// numbers its messages from 1 again, and its new boot id tells the receiver to forget the old
// sequence instead of dropping the new messages as repeats.
uint32_t s_boot_id = 0;

uint32_t now_sec(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

void method_of(const char *name, char *out, size_t size)
{
    snprintf(out, size, "smq:%.*s", LAN_SIMPLE_MQ_NAME_MAX, name);
}

int attempt(pending_msg *m)
{
    char method[48];
    method_of(m->svc->svc.name, method, sizeof(method));
    m->attempts++;
    m->next_try = now_sec() + LAN_SIMPLE_MQ_RETRY_SEC;
    char *wire = (char *)pal_malloc(strlen(m->text) + 10);
    if (!wire)
        return -3;
    sprintf(wire, "%08x:%s", s_boot_id, m->text);
    int rc = lan_rpc_send(m->peer, method, m->seq, wire);
    pal_free(wire);
    return rc;
}

void free_msg(pending_msg *m)
{
    pal_free(m->text);
    pal_free(m);
}

int ack_recv(const char *sender, uint32_t seq, const char *text, void *)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    for (pending_msg **pp = &s_queue; *pp; pp = &(*pp)->next) {
        pending_msg *m = *pp;
        if (m->seq == seq && !strcmp(m->peer, sender) && !strcmp(m->svc->svc.name, text)) {
            *pp = m->next;
            free_msg(m);
            return 0;
        }
    }
    return 0;
}

// 1 when the message is new from that peer (and notes it), 0 for a repeat.
int seq_is_new(const char *sender, const char *name, uint32_t boot, uint32_t seq)
{
    peer_seq *free_slot = nullptr;
    for (int i = 0; i < SMQ_PEER_MAX; i++) {
        peer_seq *p = &s_seen[i];
        if (!p->id[0]) {
            if (!free_slot)
                free_slot = p;
            continue;
        }
        if (!strcmp(p->id, sender) && !strcmp(p->name, name)) {
            if (p->boot == boot && seq <= p->last)
                return 0;
            p->boot = boot;
            p->last = seq;
            return 1;
        }
    }
    if (!free_slot)
        free_slot = &s_seen[seq % SMQ_PEER_MAX]; // full: reuse a slot
    snprintf(free_slot->id, sizeof(free_slot->id), "%s", sender);
    snprintf(free_slot->name, sizeof(free_slot->name), "%s", name);
    free_slot->boot = boot;
    free_slot->last = seq;
    return 1;
}

int msg_recv(const char *sender, uint32_t seq, const char *wire, void *ctx)
{
    lan_simple_mq_recv_svc svc = *(const lan_simple_mq_recv_svc *)ctx;
    char *end = nullptr;
    uint32_t boot = (uint32_t)strtoul(wire, &end, 16);
    if (end != wire + 8 || *end != ':') {
        PR_ERR("lan msg %s from:%s malformed", svc.name, sender);
        return -1;
    }
    const char *text = end + 1;
    // Answered in every case, so the sender stops retrying.
    lan_rpc_send(sender, SMQ_ACK, seq, svc.name);
    uint8_t role = 0;
    lan_cluster_master_node master;
    lan_cluster_base_master_get(&role, &master);
    if (svc.kind == LAN_SIMPLE_MQ_RECV_AT_MASTER) {
        lan_rpc_node n;
        if (role != LAN_CLUSTER_ROLE_MASTER || lan_rpc_node_get(sender, &n) != 0) {
            PR_WARN("recv rpc but omit");
            return 0;
        }
        memset(n.key, 0, sizeof(n.key));
    } else if (role != LAN_CLUSTER_ROLE_NORMAL || strcmp(sender, master.gw_id)) {
        PR_WARN("not from master, omit. master:[%s] msg node[%s]", master.gw_id, sender);
        return 0;
    }
    {
        std::lock_guard<std::recursive_mutex> l(s_mu);
        if (!seq_is_new(sender, svc.name, boot, seq)) {
            if (svc.kind == LAN_SIMPLE_MQ_RECV_FROM_MASTER)
                PR_DEBUG("msg from master already handled. seq_cur[%u] ", seq);
            else
                PR_DEBUG("msg from normal node already handled. seq_cur[%u] ", seq);
            return 0;
        }
    }
    lan_rpc_node_refresh(sender);
    PR_NOTICE("lan msg %s from:%s", svc.name, sender);
    return svc.handler(sender, text, svc.ctx);
}

} // namespace

int lan_simple_mq_init(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (s_inited)
        return 0;
    int rc = lan_rpc_method_register(SMQ_ACK, ack_recv, nullptr);
    if (rc != 0)
        return rc;
    if (!s_boot_id)
        s_boot_id = pal_system_get_random(0xFFFFFFFFu) | 1u;
    s_inited = 1;
    return 0;
}

int lan_simple_mq_add_send_service(const lan_simple_mq_send_svc *svc, void **handle)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (!s_inited || !svc || !handle || !svc->name[0] ||
        (svc->target != LAN_SIMPLE_MQ_TARGET_MASTER && svc->target != LAN_SIMPLE_MQ_TARGET_NAMED))
        return -2;
    for (int i = 0; i < SMQ_SVC_MAX; i++) {
        if (s_send[i])
            continue;
        send_svc *h = (send_svc *)pal_calloc(1, sizeof(send_svc));
        if (!h)
            return -3;
        h->svc = *svc;
        h->svc.name[LAN_SIMPLE_MQ_NAME_MAX] = 0;
        s_send[i] = h;
        *handle = h;
        return 0;
    }
    PR_ERR("lan_msg_reli_trans_add_type err:%d", -3);
    return -3;
}

int lan_simple_mq_add_recv_service(const lan_simple_mq_recv_svc *svc)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (!s_inited || !svc || !svc->name[0] || !svc->handler)
        return -2;
    if (s_recv_num >= SMQ_SVC_MAX)
        return -3;
    lan_simple_mq_recv_svc *slot = &s_recv[s_recv_num];
    *slot = *svc;
    slot->name[LAN_SIMPLE_MQ_NAME_MAX] = 0;
    char method[48];
    method_of(slot->name, method, sizeof(method));
    int rc = lan_rpc_method_register(method, msg_recv, slot);
    if (rc != 0)
        return rc == -2 ? -2 : -3;
    s_recv_num++;
    return 0;
}

int lan_simple_mq_send(void *handle, const char *gw_id, const char *text, void *arg)
{
    (void)arg;
    if (!handle) {
        PR_ERR("handle is NULL");
        return -2;
    }
    send_svc *svc = (send_svc *)handle;
    if (!text || (!gw_id && svc->svc.target != LAN_SIMPLE_MQ_TARGET_MASTER))
        return -2;
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (!s_inited)
        return -2;
    char peer[LAN_RPC_GWID_LEN + 1] = {0};
    if (svc->svc.target == LAN_SIMPLE_MQ_TARGET_MASTER) {
        if (lan_rpc_master_id_get(peer) != 0)
            return -6;
    } else {
        if (strlen(gw_id) > LAN_RPC_GWID_LEN)
            return -2;
        strcpy(peer, gw_id);
    }
    pending_msg *m = (pending_msg *)pal_calloc(1, sizeof(pending_msg));
    size_t len = strlen(text) + 1;
    char *copy = (char *)pal_malloc(len);
    if (!m || !copy) {
        pal_free(m);
        pal_free(copy);
        return -3;
    }
    memcpy(copy, text, len);
    m->svc = svc;
    strcpy(m->peer, peer);
    m->seq = ++s_seq;
    m->text = copy;
    m->next = s_queue;
    s_queue = m;
    attempt(m);
    return 0;
}

void lan_simple_mq_tick(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    uint32_t now = now_sec();
    for (pending_msg **pp = &s_queue; *pp;) {
        pending_msg *m = *pp;
        if (now < m->next_try) {
            pp = &m->next;
            continue;
        }
        // The last attempt went unanswered.
        if (m->svc->svc.resend)
            m->svc->svc.resend(m->attempts, m->peer, m->text);
        if (m->attempts >= LAN_SIMPLE_MQ_ATTEMPTS) {
            PR_WARN("discard msg to id [%s]", m->peer);
            *pp = m->next;
            free_msg(m);
            continue;
        }
        attempt(m);
        pp = &m->next;
    }
}

int lan_simple_mq_pending(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    int n = 0;
    for (pending_msg *m = s_queue; m; m = m->next)
        n++;
    return n;
}

void lan_simple_mq_deinit(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    while (s_queue) {
        pending_msg *m = s_queue;
        s_queue = m->next;
        free_msg(m);
    }
    for (int i = 0; i < SMQ_SVC_MAX; i++) {
        pal_free(s_send[i]);
        s_send[i] = nullptr;
    }
    for (int i = 0; i < s_recv_num; i++) {
        char method[48];
        method_of(s_recv[i].name, method, sizeof(method));
        lan_rpc_method_unregister(method);
    }
    lan_rpc_method_unregister(SMQ_ACK);
    memset(s_recv, 0, sizeof(s_recv));
    memset(s_seen, 0, sizeof(s_seen));
    s_recv_num = 0;
    s_inited = 0;
}
