// LAN publish/subscribe over the LAN RPC: a topic is a method "pub:<topic>" whose request carries
// the text in "param" and a number in "seq"; received texts come only from senders the LAN RPC's
// trust rule admitted, and are unserialised and handed to the topic's handler.
#include "lan_pub_sub_mq.h"

#include "json_rpc.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#define LAN_PUB_SUB_SVC_MAX 8
#define LAN_PUB_SUB_TIMEOUT 5

namespace {

struct pub_sub_svc {
    uint32_t magic;
    int declared;
    lan_pub_sub_mq_svc svc;
};

std::mutex s_mu;
pub_sub_svc *s_svcs[LAN_PUB_SUB_SVC_MAX];
std::atomic<uint32_t> s_seq{0};
std::atomic<int> s_req_id{0};

void method_of(const pub_sub_svc *h, char *out, size_t size)
{
    snprintf(out, size, "pub:%s", h->svc.topic);
}

void svc_recv(jrpc_msg *req, void *user, jrpc_msg *answer)
{
    pub_sub_svc *h = (pub_sub_svc *)user;
    // The sender: a node of the table on the master, the master on any other gateway.
    uint32_t from = 0;
    lan_rpc_last_peer_ip_get(&from);
    char sender[LAN_RPC_ID_LEN + 1] = {0};
    rpc_node_info n;
    lan_rpc_master_info mi;
    if (lan_rpc_node_find_by_ip(from, &n)) {
        memcpy(sender, n.id, sizeof(sender));
        memset(n.key, 0, sizeof(n.key));
    } else if (lan_rpc_master_query(&mi) == 0 && mi.address == from) {
        memcpy(sender, mi.id, sizeof(sender));
    }
    const char *text = nullptr;
    int rc = jrpc_read_string(req, 0, "param", &text);
    if (rc == 0) {
        PR_NOTICE("lan push topic:%s from:%s", h->svc.topic, sender);
        void *msg = nullptr;
        rc = h->svc.unserialize(text, &msg);
        if (rc != 0 || !msg) {
            PR_ERR("topic %s unserialize fail:%d", h->svc.topic, rc);
            rc = rc ? rc : -1;
        } else {
            rc = h->svc.recv(msg);
        }
        pal_free(msg);
    }
    if (jrpc_create_response(answer, 0) == 0)
        jrpc_write_int(answer, 1, "param", rc);
}

// Declares the topics' methods once the LAN RPC runs.
void declare_pending(void)
{
    if (lan_rpc_fd_get() < 0)
        return;
    for (int i = 0; i < LAN_PUB_SUB_SVC_MAX; i++) {
        pub_sub_svc *h = s_svcs[i];
        if (!h || h->declared)
            continue;
        char method[48];
        method_of(h, method, sizeof(method));
        int rc = kora_rpc_method_register(method, svc_recv, h);
        PR_DEBUG("lan_pub_sub_mq_add_subscribe_service ret:%d ", rc);
        h->declared = 1;
    }
}

void publish_done(jrpc_msg *answer, void *user)
{
    (void)user;
    if (!answer)
        PR_DEBUG("lan publish not answered");
}

struct walk {
    char ids[32][LAN_RPC_ID_LEN + 1];
    int cnt;
};

void collect(const rpc_node_info *info, int valid, void *user)
{
    walk *w = (walk *)user;
    if (valid && w->cnt < 32)
        memcpy(w->ids[w->cnt++], info->id, LAN_RPC_ID_LEN + 1);
}

int send_text(const char *id, const char *method, const char *text)
{
    jrpc_msg req = {};
    int rc = jrpc_create_request(&req, method, s_req_id++);
    if (rc == 0)
        rc = jrpc_write_string(&req, 0, "param", text);
    if (rc == 0)
        rc = jrpc_write_int(&req, 0, "seq", (int)++s_seq);
    if (rc == 0)
        rc = lan_rpc_call_async(id, &req, publish_done, nullptr, LAN_PUB_SUB_TIMEOUT);
    jrpc_free(&req);
    return rc;
}

} // namespace

int lan_pub_sub_mq_svc_add(const lan_pub_sub_mq_svc *svc, void **handle)
{
    if (!svc || !handle || !svc->topic[0])
        return -2;
    if (!svc->recv || !svc->serialize || !svc->unserialize) {
        PR_ERR("param func is invalid ");
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    int slot = -1;
    for (int i = 0; i < LAN_PUB_SUB_SVC_MAX; i++)
        if (!s_svcs[i]) {
            slot = i;
            break;
        }
    if (slot < 0)
        return -3;
    pub_sub_svc *h = (pub_sub_svc *)pal_calloc(1, sizeof(pub_sub_svc));
    if (!h)
        return -3;
    h->svc = *svc;
    h->svc.topic[LAN_PUB_SUB_TOPIC_MAX] = 0;
    h->magic = LAN_PUB_SUB_MAGIC;
    s_svcs[slot] = h;
    declare_pending();
    PR_DEBUG("add topic:[%s]", h->svc.topic);
    *handle = h;
    return 0;
}

int lan_pub_sub_mq_svc_publish(void *handle, void *msg)
{
    pub_sub_svc *h = (pub_sub_svc *)handle;
    if (!h || h->magic != LAN_PUB_SUB_MAGIC || !h->svc.serialize)
        return -2;
    if (lan_rpc_fd_get() < 0)
        return -2;
    {
        std::lock_guard<std::mutex> l(s_mu);
        declare_pending();
    }
    char *text = nullptr;
    int rc = h->svc.serialize(msg, &text);
    if (rc != 0 || !text) {
        pal_free(text);
        return rc ? rc : -2;
    }
    char method[48];
    method_of(h, method, sizeof(method));
    // From the master to every node the LAN RPC knows (those without a key are skipped there),
    // from any other gateway to the master.
    lan_rpc_master_info mi;
    if (lan_rpc_master_query(&mi) == 0 && mi.is_master) {
        walk *w = (walk *)pal_calloc(1, sizeof(walk));
        if (w) {
            lan_rpc_node_foreach(collect, w);
            for (int i = 0; i < w->cnt; i++)
                send_text(w->ids[i], method, text);
            pal_free(w);
        }
    } else {
        send_text(LAN_RPC_MASTER_ID, method, text);
    }
    pal_free(text);
    return 0;
}

void lan_pub_sub_mq_clear(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    for (int i = 0; i < LAN_PUB_SUB_SVC_MAX; i++) {
        if (s_svcs[i])
            s_svcs[i]->magic = 0;
        pal_free(s_svcs[i]);
        s_svcs[i] = nullptr;
    }
}
