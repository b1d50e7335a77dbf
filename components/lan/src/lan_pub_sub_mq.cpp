// LAN publish/subscribe over the LAN RPC: a topic is a method "pub:<topic>"; received texts come
// only from authenticated senders and are unserialised and handed to the topic's handler.
#include "lan_pub_sub_mq.h"

#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#define LAN_PUB_SUB_SVC_MAX 8

namespace {

struct pub_sub_svc {
    uint32_t magic;
    lan_pub_sub_mq_svc svc;
};

pub_sub_svc *s_svcs[LAN_PUB_SUB_SVC_MAX];
std::atomic<uint32_t> s_seq{0};

int svc_recv(const char *sender, uint32_t seq, const char *text, void *ctx)
{
    (void)seq;
    pub_sub_svc *h = (pub_sub_svc *)ctx;
    PR_NOTICE("lan push topic:%s from:%s", h->svc.topic, sender);
    void *msg = nullptr;
    int rc = h->svc.unserialize(text, &msg);
    if (rc != 0 || !msg) {
        PR_ERR("topic %s unserialize fail:%d", h->svc.topic, rc);
        return rc ? rc : -1;
    }
    rc = h->svc.recv(msg);
    pal_free(msg);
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
    char method[48];
    snprintf(method, sizeof(method), "pub:%s", h->svc.topic);
    int rc = lan_rpc_method_register(method, svc_recv, h);
    PR_DEBUG("lan_pub_sub_mq_add_subscribe_service ret:%d ", rc);
    if (rc != 0) {
        pal_free(h);
        return rc;
    }
    PR_DEBUG("lan_pub_sub_mq_add_publish_service ret:%d ", 0);
    h->magic = LAN_PUB_SUB_MAGIC;
    s_svcs[slot] = h;
    PR_DEBUG("add topic:[%s]", h->svc.topic);
    *handle = h;
    return 0;
}

int lan_pub_sub_mq_svc_publish(void *handle, void *msg)
{
    pub_sub_svc *h = (pub_sub_svc *)handle;
    if (!h || h->magic != LAN_PUB_SUB_MAGIC || !h->svc.serialize)
        return -2;
    char *text = nullptr;
    int rc = h->svc.serialize(msg, &text);
    if (rc != 0 || !text) {
        pal_free(text);
        return rc ? rc : -2;
    }
    char method[48];
    snprintf(method, sizeof(method), "pub:%s", h->svc.topic);
    rc = lan_rpc_send_to_all(method, ++s_seq, text);
    pal_free(text);
    return rc < 0 ? rc : 0;
}

void lan_pub_sub_mq_clear(void)
{
    for (int i = 0; i < LAN_PUB_SUB_SVC_MAX; i++) {
        if (s_svcs[i]) {
            char method[48];
            snprintf(method, sizeof(method), "pub:%s", s_svcs[i]->svc.topic);
            lan_rpc_method_unregister(method);
            s_svcs[i]->magic = 0;
        }
        pal_free(s_svcs[i]);
        s_svcs[i] = nullptr;
    }
}
