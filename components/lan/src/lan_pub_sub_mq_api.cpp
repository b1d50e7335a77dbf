// Named publish/subscribe services over the cluster's publish/subscribe: the handle keeps the
// user's functions; the subscription's callback unserialises each received content and hands the
// data to the user.
#include "lan_pub_sub_mq_api.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#include <mutex>

namespace {

struct svc_hdl {
    uint32_t magic;
    int (*serialize)(void *data, char **out);
    int (*unserialize)(const char *text, void **data);
    int (*recv)(void *data, void *user);
    void *user;
    void *pub; // the cluster's publication entry
    char topic[LAN_PUB_SUB_TOPIC_MAX + 4];
    svc_hdl *next; // every handle made, so that a test can forget them
};

std::mutex s_mu;
svc_hdl *s_hdls = nullptr;

lan_pub_sub_cluster_cbs cbs_get(void)
{
    return lan_pub_sub_cluster_cbs_get();
}

int push_adapter(const char *content, void *arg)
{
    svc_hdl *h = (svc_hdl *)arg;
    if (!h || h->magic != LAN_PUB_SUB_MAGIC) {
        PR_ERR("cb_param %p is invalid ", (void *)h);
        return -2;
    }
    if (!h->unserialize || !h->recv) {
        PR_ERR("%p. func is invalid ", (void *)h);
        return -2;
    }
    void *data = nullptr;
    int rc = h->unserialize(content, &data);
    if (rc != 0) {
        PR_ERR("func_unserail ret:%d ", rc);
        pal_free(data);
        return rc;
    }
    rc = h->recv(data, h->user);
    if (rc != 0)
        PR_ERR("func_from_remote ret:%d ", rc);
    pal_free(data);
    return 0;
}

} // namespace

int lan_pub_sub_mq_svc_add(const lan_pub_sub_svc_desc *desc, void **handle)
{
    if (!desc || !handle) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (!desc->recv || !desc->serialize || !desc->unserialize) {
        PR_ERR("param func is invalid ");
        return -2;
    }
    lan_pub_sub_cluster_cbs c = cbs_get();
    if (!c.add_subscribe || !c.add_publish)
        return LAN_PUB_SUB_NOT_READY;
    svc_hdl *h = (svc_hdl *)pal_calloc(1, sizeof(svc_hdl));
    if (!h)
        return -3;
    h->magic = LAN_PUB_SUB_MAGIC;
    h->serialize = desc->serialize;
    h->unserialize = desc->unserialize;
    h->recv = desc->recv;
    h->user = desc->user;
    memcpy(h->topic, desc->name, sizeof(h->topic));
    h->topic[LAN_PUB_SUB_TOPIC_MAX] = 0;
    lan_sub_svc_desc sub;
    memset(&sub, 0, sizeof(sub));
    memcpy(sub.topic, desc->name, sizeof(sub.topic));
    sub.topic[LAN_PUB_SUB_TOPIC_MAX] = 0;
    sub.cb = push_adapter;
    sub.arg = h;
    sub.omit_own = desc->omit_own;
    sub.param = desc->param;
    sub.filter = desc->filter;
    int rc = c.add_subscribe(&sub);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_add_subscribe_service ret:%d ", rc);
        h->magic = 0;
        pal_free(h);
        return rc;
    }
    // From here the subscription refers to the handle: it stays, also when the publication fails.
    rc = c.add_publish(sub.topic, &h->pub);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_add_publish_service ret:%d ", rc);
        std::lock_guard<std::mutex> l(s_mu);
        h->next = s_hdls;
        s_hdls = h;
        return rc;
    }
    {
        std::lock_guard<std::mutex> l(s_mu);
        h->next = s_hdls;
        s_hdls = h;
    }
    *handle = h;
    PR_DEBUG("add topic:[%s]", sub.topic);
    return 0;
}

int lan_pub_sub_mq_svc_publish(void *handle, void *data)
{
    svc_hdl *h = (svc_hdl *)handle;
    if (!h || h->magic != LAN_PUB_SUB_MAGIC) {
        PR_ERR("param %p is invalid ", (void *)h);
        return -2;
    }
    if (!h->serialize) {
        PR_ERR("%p func is invalid ", (void *)h);
        return -2;
    }
    char *text = nullptr;
    int rc = h->serialize(data, &text);
    if (rc != 0 || !text) {
        PR_ERR("func_serail ret:%d ", rc);
        pal_free(text);
        return rc ? rc : -2;
    }
    lan_pub_sub_cluster_cbs c = cbs_get();
    rc = c.publish ? c.publish(h->pub, text) : LAN_PUB_SUB_NOT_READY;
    if (rc != 0)
        PR_ERR("lan_pub_sub_mq_publish ret:%d ", rc);
    else
        PR_DEBUG("topic publish:[%s]", h->topic);
    pal_free(text);
    return rc;
}

int lan_pub_sub_mq_svc_param_set(const char *topic, const char *param)
{
    lan_pub_sub_cluster_cbs c = cbs_get();
    return c.sub_param_set ? c.sub_param_set(topic, param) : LAN_PUB_SUB_NOT_READY;
}


void lan_pub_sub_mq_svc_clear(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    while (s_hdls) {
        svc_hdl *h = s_hdls;
        s_hdls = h->next;
        h->magic = 0;
        pal_free(h);
    }
}
