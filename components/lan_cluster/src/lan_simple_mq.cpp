// LAN simple message queue over the LAN RPC: a message is a request whose method is the service
// name, with params "param" (the text), "seq" (the sender's number) and "boot" (drawn once a
// process, so that a receiver forgets the numbers of a sender that restarted); the answer
// {"param": code} acknowledges it. The sender is the LAN RPC's authenticated peer, found by the
// address the frame came from, so the kind checks below rest on the frame's HMAC.
#include "lan_simple_mq.h"

#include "json_rpc.h"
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
#define SMQ_FIELD_PARAM "param"
#define SMQ_FIELD_SEQ "seq"
#define SMQ_FIELD_BOOT "boot"

namespace {

struct send_svc {
    lan_simple_mq_send_svc svc;
};

struct pending_msg {
    send_svc *svc;
    char peer[LAN_RPC_ID_LEN + 1];
    uint32_t seq;
    uint32_t attempts;
    uint32_t next_try;
    uint32_t tag; // names the message to its answer callback
    int in_flight;
    char *text;
    pending_msg *next;
};

struct peer_seq {
    char id[LAN_RPC_ID_LEN + 1];
    char name[LAN_SIMPLE_MQ_NAME_MAX + 1];
    uint32_t boot;
    uint32_t last;
};

struct recv_slot {
    lan_simple_mq_recv_svc svc;
    int declared;
};

std::recursive_mutex s_mu;
int s_inited = 0;
send_svc *s_send[SMQ_SVC_MAX];
recv_slot s_recv[SMQ_SVC_MAX];
int s_recv_num = 0;
pending_msg *s_queue = nullptr;
peer_seq s_seen[SMQ_PEER_MAX];
uint32_t s_seq = 0;
uint32_t s_tag = 0;
int s_req_id = 0;
uint32_t s_boot_id = 0;

uint32_t now_sec(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

void free_msg(pending_msg *m)
{
    pal_free(m->text);
    pal_free(m);
}

int attempt(pending_msg *m);

// The answer (or its absence) of one attempt.
void answer_cb(jrpc_msg *answer, void *user)
{
    uint32_t tag = (uint32_t)(uintptr_t)user;
    std::lock_guard<std::recursive_mutex> l(s_mu);
    for (pending_msg **pp = &s_queue; *pp; pp = &(*pp)->next) {
        pending_msg *m = *pp;
        if (m->tag != tag)
            continue;
        m->in_flight = 0;
        if (answer) {
            *pp = m->next;
            free_msg(m);
            return;
        }
        if (m->svc->svc.resend)
            m->svc->svc.resend(m->attempts, m->peer, m->text);
        if (m->attempts >= LAN_SIMPLE_MQ_ATTEMPTS) {
            PR_WARN("discard msg to id [%s]", m->peer);
            *pp = m->next;
            free_msg(m);
            return;
        }
        attempt(m);
        return;
    }
}

int attempt(pending_msg *m)
{
    m->attempts++;
    m->next_try = now_sec() + LAN_SIMPLE_MQ_RETRY_SEC;
    jrpc_msg req = {};
    int rc = jrpc_create_request(&req, m->svc->svc.name, s_req_id++);
    if (rc == 0)
        rc = jrpc_write_string(&req, 0, SMQ_FIELD_PARAM, m->text);
    if (rc == 0)
        rc = jrpc_write_int(&req, 0, SMQ_FIELD_SEQ, (int)m->seq);
    if (rc == 0)
        rc = jrpc_write_int(&req, 0, SMQ_FIELD_BOOT, (int)s_boot_id);
    if (rc == 0) {
        m->tag = ++s_tag;
        m->in_flight = 1;
        rc = lan_rpc_call_async(m->peer, &req, answer_cb, (void *)(uintptr_t)m->tag, LAN_SIMPLE_MQ_RETRY_SEC);
        if (rc != 0)
            m->in_flight = 0;
    }
    jrpc_free(&req);
    return rc;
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

int handle_msg(const lan_simple_mq_recv_svc &svc, jrpc_msg *req)
{
    uint32_t addr = 0;
    lan_rpc_last_peer_ip_get(&addr);
    const char *text = nullptr;
    int seq = 0, boot = 0;
    int rc = jrpc_read_string(req, 0, SMQ_FIELD_PARAM, &text);
    if (rc == 0)
        rc = jrpc_read_int(req, 0, SMQ_FIELD_SEQ, &seq);
    if (rc != 0)
        return rc;
    jrpc_read_int(req, 0, SMQ_FIELD_BOOT, &boot);
    uint8_t role = 0;
    lan_cluster_node master;
    lan_cluster_base_master_get(&role, &master);
    char sender[LAN_RPC_ID_LEN + 1] = {0};
    if (role == LAN_CLUSTER_ROLE_MASTER && svc.kind == LAN_SIMPLE_MQ_RECV_AT_MASTER) {
        rpc_node_info n;
        if (!lan_rpc_node_find_by_ip(addr, &n)) {
            PR_ERR("lan_rpc_node_find_by_ip %x, not found", addr);
            return 0;
        }
        memcpy(sender, n.id, sizeof(sender));
        memset(n.key, 0, sizeof(n.key));
    } else if (role == LAN_CLUSTER_ROLE_NORMAL && svc.kind == LAN_SIMPLE_MQ_RECV_FROM_MASTER) {
        if (addr != master.ip) {
            PR_WARN("not from master, omit. master:[%x] msg node[%x]", master.ip, addr);
            return -1;
        }
        memcpy(sender, master.id, sizeof(sender));
    } else {
        PR_DEBUG("recv rpc but omit");
        return 0;
    }
    {
        std::lock_guard<std::recursive_mutex> l(s_mu);
        if (!seq_is_new(sender, svc.name, (uint32_t)boot, (uint32_t)seq)) {
            if (svc.kind == LAN_SIMPLE_MQ_RECV_FROM_MASTER)
                PR_INFO("msg from master already handled. seq_cur[%d] ", seq);
            else
                PR_INFO("msg from normal node already handled. seq_cur[%d] ", seq);
            return 0;
        }
    }
    lan_rpc_node_refresh(sender);
    PR_NOTICE("lan msg %s from:%s", svc.name, sender);
    return svc.handler(sender, text, svc.ctx);
}

void recv_cb(jrpc_msg *req, void *user, jrpc_msg *answer)
{
    lan_simple_mq_recv_svc svc;
    {
        std::lock_guard<std::recursive_mutex> l(s_mu);
        svc = ((recv_slot *)user)->svc;
    }
    int code = handle_msg(svc, req);
    if (code != 0)
        PR_WARN(" rpc hanlde [%d]", code);
    if (jrpc_create_response(answer, 0) != 0) {
        PR_ERR("jrpc_create_response error:%d", -7);
        return;
    }
    jrpc_write_int(answer, 1, SMQ_FIELD_PARAM, code);
}

// Declares the methods of the receive services on the LAN RPC once it runs.
void declare_pending(void)
{
    if (lan_rpc_fd_get() < 0)
        return;
    for (int i = 0; i < s_recv_num; i++) {
        if (s_recv[i].declared)
            continue;
        int rc = kora_rpc_method_register(s_recv[i].svc.name, recv_cb, &s_recv[i]);
        if (rc != 0)
            PR_ERR("kora_rpc_method_register error:%d", rc);
        s_recv[i].declared = 1;
    }
}

} // namespace

int lan_simple_mq_init(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (s_inited) {
        declare_pending();
        return 0;
    }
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
    for (int i = 0; i < s_recv_num; i++)
        if (!strncmp(s_recv[i].svc.name, svc->name, LAN_SIMPLE_MQ_NAME_MAX))
            return -1;
    recv_slot *slot = &s_recv[s_recv_num++];
    slot->svc = *svc;
    slot->svc.name[LAN_SIMPLE_MQ_NAME_MAX] = 0;
    slot->declared = 0;
    declare_pending();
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
    char peer[LAN_RPC_ID_LEN + 1] = {0};
    if (svc->svc.target == LAN_SIMPLE_MQ_TARGET_MASTER) {
        lan_rpc_master_info mi;
        if (lan_cluster_base_get_rpc_info(&mi) != 0 || !mi.master_known || mi.is_master)
            return -6;
        memcpy(peer, mi.id, sizeof(peer));
    } else {
        if (strlen(gw_id) > LAN_RPC_ID_LEN)
            return -2;
        strcpy(peer, gw_id);
    }
    declare_pending();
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
        // An attempt unanswered for its time counts as failed, whether or not its call has
        // timed out yet; the call's late answer then finds no message under its tag.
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
    memset(s_recv, 0, sizeof(s_recv));
    memset(s_seen, 0, sizeof(s_seen));
    s_recv_num = 0;
    s_inited = 0;
}
