// LAN publish/subscribe, the client half every gateway runs: subscription and publication entries,
// the check timer that (re)sends unconfirmed subscriptions to the master, the role hook, and the
// delivery of pushes to the entries.
#include "lan_pub_sub_mq.h"

#include "lan_cluster_base.h"
#include "lan_dev_base_topo.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Keeps this gateway's subscriptions and publications in two linked lists inside one state block
// that init allocates and s_mu guards. A new or changed subscription goes straight to the local
// center when this gateway is master; otherwise a one-shot timer runs the check, which sends
// unconfirmed entries to the master, and sub_result records the answers. Publications fork the
// same way, to a local callback or the queue. Pushes from the master or the local center meet in
// push_recv, which hands the content to the matching entry. Init must come first, and subscriber
// and center callbacks run with s_mu released.
#define SUB_DELAY_ADD_MS 3000u
#define SUB_DELAY_PARAM_MS 1000u
#define CHECK_STEP_PASSES 5
#define CHECK_HOURLY_MS 3600000u

namespace {

// One subscription. Adding the same topic twice makes two nodes, and a lookup by topic finds the
// newer one.
struct sub_node {
    sub_node *next;
    char topic[LAN_PUB_SUB_TOPIC_MAX + 4];
    LAN_PUB_SUB_CB cb;
    void *arg;
    uint32_t omit_own;
    uint8_t state; // LAN_SUB_ST_*, written by the result function without the mutex
    // Own copy, freed when replaced or at deinit. Null means no parameter, which is kept apart
    // from an empty one.
    char *param;
    LAN_PUB_SUB_FILTER filter;
};

struct pub_node {
    pub_node *next;
    char topic[LAN_PUB_SUB_TOPIC_MAX + 4];
};

struct pub_sub_mag {
    sub_node *subs; // newest first
    uint16_t sub_num;
    // Entries still waiting for the master: raised by each new request, recounted by every full
    // check pass.
    uint16_t undo;
    pub_node *pubs;
    uint16_t pub_num;
    LAN_PUB_SUB_LOCAL_SUB_CB local_sub;
    LAN_PUB_SUB_LOCAL_PUB_CB local_pub;
    TIMER_ID timer;
    uint16_t pass;
    uint32_t delay_ms;
    void *pub_h;
    void *sub_h;
};

std::mutex s_mu;
pub_sub_mag *s_mag = nullptr;
uint8_t s_last_role = LAN_CLUSTER_ROLE_NONE;
int s_hook_registered = 0;

// The role starts as NONE, so it stays NONE if the getter does not fill it in.
uint8_t cur_role(void)
{
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, nullptr);
    return role;
}

char *dup_text(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)pal_malloc(n);
    if (p)
        memcpy(p, s, n);
    return p;
}

// The caller holds s_mu and has checked s_mag. The timer fires once, so every further check
// depends on being armed again here.
void restart_timer_locked(uint32_t ms)
{
    pal_sw_timer_stop(s_mag->timer);
    s_mag->delay_ms = ms;
    int r = sys_start_timer(s_mag->timer, ms, TIMER_ONCE);
    if (r != 0)
        PR_ERR("sys_start_timer error %d", r);
}

sub_node *find_sub_locked(const char *topic)
{
    for (sub_node *n = s_mag->subs; n; n = n->next)
        if (!strcmp(n->topic, topic))
            return n;
    return nullptr;
}

// The callback is copied under s_mu but called after its release. The center's local_sub takes the
// center's mutex, and the center calls lan_pub_sub_mq_filter_get while holding that one, so
// calling it with s_mu held would take the two locks in opposite orders and could deadlock.
int sub_local(const std::string &topic, const std::string *param)
{
    LAN_PUB_SUB_LOCAL_SUB_CB cb;
    {
        std::lock_guard<std::mutex> l(s_mu);
        cb = s_mag ? s_mag->local_sub : nullptr;
    }
    return cb ? cb(topic.c_str(), param ? param->c_str() : nullptr) : -4;
}

// Subscribes one entry: on the master at once through the center, elsewhere by the check timer.
int subscribe_entry(sub_node *n, uint32_t delay_ms)
{
    uint8_t role = cur_role();
    std::string topic, param;
    bool has_param = false;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (role == LAN_CLUSTER_ROLE_MASTER) {
            n->state = LAN_SUB_ST_OK;
            // Copied while locked, because lan_pub_sub_mq_sub_param_set may free the parameter
            // once the mutex is released.
            topic = n->topic;
            has_param = n->param != nullptr;
            if (has_param)
                param = n->param;
        } else {
            s_mag->undo++;
            // Starting the passes again puts the check back on its short delays, even if it had
            // already slowed to one an hour.
            s_mag->pass = 0;
            restart_timer_locked(delay_ms);
            return 0;
        }
    }
    int rc = sub_local(topic, has_param ? &param : nullptr);
    if (rc != 0)
        PR_ERR("__lan_pub_sub_mq_sub_local:%d", rc);
    return rc;
}

// Takes the master's answer to one subscription; arg is the sub_node that the check gave to the
// queue. A failed entry stays unconfirmed, so the next pass sends it again.
void sub_result(int status, const char *peer, void *text, void *arg)
{
    sub_node *n = (sub_node *)arg;
    if (!n || !peer || !text) {
        PR_ERR("Invalid Param");
        return;
    }
    if (status == LAN_MSG_RESULT_DISCARDED)
        return; // dropped untried (its peer removed, a full queue): the check sends it again
    n->state = status == 0 ? LAN_SUB_ST_OK : LAN_SUB_ST_FAIL;
    PR_DEBUG("sub topic:%s ret:%d", n->topic, status);
}

void check_cb(TIMER_ID, void *)
{
    lan_pub_sub_mq_check();
}

int push_recv(const char *text)
{
    if (!text) {
        PR_ERR("Invalid Param");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error:%s", text);
        return -8;
    }
    const char *topic = nullptr, *src_id = nullptr;
    char *content = nullptr;
    // The topic and the source id point into root, while content is a separate allocation. Root
    // must therefore outlive the callback, and both are released at the end.
    int rc = lan_pub_sub_mq_push_msgFromJson(root, &topic, &content, &src_id);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_push_msgFromJson error:%d", rc);
        cJSON_Delete(root);
        return rc;
    }
    LAN_PUB_SUB_CB cb = nullptr;
    void *arg = nullptr;
    uint32_t omit = 0;
    {
        // Callback, argument and flag are copied so that the subscriber runs without s_mu and may
        // itself publish or change a parameter, which would otherwise lock the mutex twice.
        std::lock_guard<std::mutex> l(s_mu);
        sub_node *n = s_mag ? find_sub_locked(topic) : nullptr;
        if (n) {
            cb = n->cb;
            arg = n->arg;
            omit = n->omit_own;
        }
    }
    rc = 0;
    char own[26];
    lan_pub_sub_own_id(own);
    // With omit_own set, a push whose src_id equals this gateway's id is dropped and still returns
    // 0. An unknown topic also returns 0; otherwise the result is the subscriber's own.
    if (cb && omit && !strcmp(own, src_id)) {
        PR_DEBUG("my pub topic. so omit");
    } else if (!cb) {
        PR_WARN("recv push topic. but no cb func");
    } else {
        rc = cb(content, arg);
    }
    pal_free(content);
    cJSON_Delete(root);
    return rc;
}

} // namespace

int lan_pub_sub_mq_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        return 0;
    pub_sub_mag *m = (pub_sub_mag *)pal_calloc(1, sizeof(pub_sub_mag));
    int rc = m ? 0 : -3;
    if (!m)
        PR_ERR("Malloc Error");
    // Subscriptions and publications travel from node to master, pushes from master to node. Only
    // subscriptions have a result function, since only they have a state to confirm.
    lan_mq_send_service sub = {LAN_PUB_SUB_SVC_SUBSCRIBE, nullptr, nullptr, sub_result, nullptr, nullptr,
                               LAN_MQ_NODE_TO_MASTER};
    lan_mq_send_service pub = {LAN_PUB_SUB_SVC_PUBLISH, nullptr, nullptr, nullptr, nullptr, nullptr,
                               LAN_MQ_NODE_TO_MASTER};
    lan_mq_recv_service push = {LAN_PUB_SUB_SVC_PUSH, LAN_MQ_MASTER_TO_NODE, lan_pub_sub_mq_push_handler, nullptr};
    // Each step runs only while rc is 0, so the first failure skips the rest and its code is
    // returned. s_mag is set only after all of them succeed.
    if (rc == 0 && (rc = lan_simple_mq_add_send_service(&sub, &m->sub_h)) != 0)
        PR_ERR("lan_simple_mq_add_send_service error:%d", rc);
    if (rc == 0 && (rc = lan_simple_mq_add_send_service(&pub, &m->pub_h)) != 0)
        PR_ERR("lan_simple_mq_add_send_service error:%d", rc);
    if (rc == 0 && (rc = lan_simple_mq_add_recv_service(&push)) != 0)
        PR_ERR("lan_simple_mq_add_recv_service error:%d", rc);
    if (rc == 0 && (rc = sys_add_timer(check_cb, nullptr, &m->timer)) != 0)
        PR_ERR("sys_add_timer error %d", rc);
    if (rc != 0) {
        pal_free(m);
        PR_ERR("lan_pub_sub_mq_init error:%d ", rc);
        return rc;
    }
    s_mag = m;
    if (!s_hook_registered) {
        s_hook_registered = 1;
        lan_cluster_base_reg_state_cb(lan_pub_sub_mq_role_cb);
    }
    lan_pub_sub_cluster_cbs c = {};
    c.add_subscribe = lan_pub_sub_mq_add_subscribe_service;
    c.add_publish = lan_pub_sub_mq_add_publish_service;
    c.publish = lan_pub_sub_mq_publish;
    c.sub_param_set = lan_pub_sub_mq_sub_param_set;
    c.topo_is_other_only = lan_dev_base_topo_is_other_only;
    lan_pub_sub_cluster_cbs_register(&c);
    PR_DEBUG("lan_pub_sub_mq_init OK");
    return 0;
}

// Links the entry first and subscribes it afterwards. The inner scope must end before
// subscribe_entry, which locks s_mu again. The node stays listed even if subscribing fails.
int lan_pub_sub_mq_add_subscribe_service(const lan_sub_svc_desc *desc)
{
    sub_node *n;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag) {
            PR_ERR("module is Uninit ");
            return -2;
        }
        if (!desc || !desc->cb || !lan_pub_sub_topic_is_valid(desc->topic)) {
            PR_ERR("Invalid Param");
            return -2;
        }
        n = (sub_node *)pal_calloc(1, sizeof(sub_node));
        // If copying the parameter fails, n->param is still null, so only the node has to be
        // released.
        if (!n || (desc->param && !(n->param = dup_text(desc->param)))) {
            PR_ERR("Malloc Error");
            pal_free(n);
            return -3;
        }
        snprintf(n->topic, sizeof(n->topic), "%s", desc->topic);
        n->cb = desc->cb;
        n->arg = desc->arg;
        n->omit_own = desc->omit_own;
        n->filter = desc->filter;
        n->next = s_mag->subs;
        s_mag->subs = n;
        s_mag->sub_num++;
    }
    return subscribe_entry(n, SUB_DELAY_ADD_MS);
}

// The handle is the list node itself; it stays valid until lan_pub_sub_mq_deinit frees it.
int lan_pub_sub_mq_add_publish_service(const char *topic, void **handle)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag) {
        PR_ERR("module is Uninit ");
        return -2;
    }
    if (!topic || !handle || !lan_pub_sub_topic_is_valid(topic)) {
        PR_ERR("Invalid Param");
        return -2;
    }
    pub_node *p = (pub_node *)pal_calloc(1, sizeof(pub_node));
    if (!p) {
        PR_ERR("Malloc Error");
        return -3;
    }
    snprintf(p->topic, sizeof(p->topic), "%s", topic);
    p->next = s_mag->pubs;
    s_mag->pubs = p;
    s_mag->pub_num++;
    *handle = p;
    return 0;
}

// Checks the content, then goes by role: the master calls the center's callback, other gateways
// queue a message to the master, and with no role the publication is dropped with result 0.
int lan_pub_sub_mq_publish(void *handle, const char *content)
{
    pub_node *p = (pub_node *)handle;
    void *pub_h;
    LAN_PUB_SUB_LOCAL_PUB_CB local;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag) {
            PR_ERR("module is Uninit ");
            return -2;
        }
        // Copied so that the lock is free before the callback runs: the center's push can come
        // back through lan_pub_sub_mq_local_push, which takes s_mu.
        pub_h = s_mag->pub_h;
        local = s_mag->local_pub;
    }
    // Parsed only to prove that it is a JSON object; the original text is what goes out. For
    // example {"a":1} passes, while [1], 5 or a null content gives -2.
    cJSON *obj = content ? cJSON_Parse(content) : nullptr;
    bool is_obj = cJSON_IsObject(obj);
    cJSON_Delete(obj);
    if (!p || !is_obj) {
        PR_ERR("Invalid Param");
        return -2;
    }
    uint8_t role = cur_role();
    int rc = 0;
    if (role == LAN_CLUSTER_ROLE_NONE) {
        PR_DEBUG("node state is invalid");
        return 0;
    }
    if (role == LAN_CLUSTER_ROLE_MASTER) {
        rc = local ? local(p->topic, content) : -4;
    } else {
        uint32_t size = lan_pub_sub_pub_text_size(p->topic, content);
        char *text = (char *)pal_malloc(size);
        if (!text)
            return -3;
        rc = lan_pub_sub_mq_pub_msgToJson(p->topic, content, text, size);
        if (rc == 0)
            rc = lan_simple_mq_send(pub_h, "", text, nullptr);
        // The text is freed here only if it was not queued; after a successful send it must not be
        // touched.
        if (rc != 0)
            pal_free(text);
    }
    PR_DEBUG("publish topic[%s], [%s], %d", p->topic, content, rc);
    return rc;
}

// Replaces the parameter of the newest entry for the topic and subscribes it again; a null param
// removes it. An unknown topic gives -6.
int lan_pub_sub_mq_sub_param_set(const char *topic, const char *param)
{
    sub_node *n;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag) {
            PR_ERR("module is Uninit ");
            return -2;
        }
        if (!topic) {
            PR_ERR("Invalid Param");
            return -2;
        }
        n = find_sub_locked(topic);
        if (!n)
            return -6;
        // The new copy is made before the old one is freed, so running out of memory leaves the
        // entry as it was.
        char *copy = nullptr;
        if (param && !(copy = dup_text(param))) {
            PR_ERR("Malloc Error");
            return -3;
        }
        pal_free(n->param);
        n->param = copy;
        // Without this a confirmed entry would be skipped by the check and the master would keep
        // the old parameter.
        n->state = LAN_SUB_ST_NONE;
    }
    PR_DEBUG("topic sub_param_set [%s]", topic);
    return subscribe_entry(n, SUB_DELAY_PARAM_MS);
}

// Needs a completed lan_pub_sub_mq_init, as the callback lives in the state block and goes away
// with it at deinit.
int lan_pub_sub_mq_local_sub_cb_set(LAN_PUB_SUB_LOCAL_SUB_CB cb)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return -2;
    s_mag->local_sub = cb;
    return 0;
}

int lan_pub_sub_mq_local_pub_cb_set(LAN_PUB_SUB_LOCAL_PUB_CB cb)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return -2;
    s_mag->local_pub = cb;
    return 0;
}

// The lock only confirms that the module is up and is released before push_recv, which takes it
// again.
int lan_pub_sub_mq_local_push(const char *text)
{
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag)
            return -2;
    }
    return push_recv(text);
}

int lan_pub_sub_mq_push_handler(const char *, const char *text, void *)
{
    return push_recv(text);
}

// The center calls this while holding its own mutex, so the order is center first, then s_mu. On
// -2 or -6 the output is left alone, so callers preset it to null.
int lan_pub_sub_mq_filter_get(const char *topic, LAN_PUB_SUB_FILTER *filter)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag) {
        PR_ERR("module is Uninit ");
        return -2;
    }
    if (!topic || !filter) {
        PR_ERR("Invalid Param");
        return -2;
    }
    sub_node *n = find_sub_locked(topic);
    if (!n)
        return -6;
    *filter = n->filter;
    return 0;
}

// One pass over the subscriptions, run on a NORMAL gateway only. Everything not confirmed is sent,
// including entries sent before without an answer, and the timer is armed again until a pass finds
// nothing to send.
void lan_pub_sub_mq_check(void)
{
    uint8_t role = cur_role();
    if (role != LAN_CLUSTER_ROLE_NORMAL) {
        PR_DEBUG("cur st is:%d. not check", role);
        return;
    }
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return;
    uint16_t cnt = 0;
    for (sub_node *n = s_mag->subs; n; n = n->next) {
        if (n->state == LAN_SUB_ST_OK)
            continue;
        // Set before sending: sub_result writes the state without the mutex, and an answer
        // arriving at once would be overwritten if this came later.
        n->state = LAN_SUB_ST_SENT;
        // Counted before the allocation and the send, so an entry that fails in either still keeps
        // the timer going.
        cnt++;
        uint32_t size = lan_pub_sub_sub_text_size(n->topic, n->param);
        char *text = (char *)pal_malloc(size);
        if (!text) {
            PR_ERR("Malloc Error");
            continue;
        }
        int rc = lan_pub_sub_mq_sub_msgToJson(n->topic, n->param, text, size);
        // The node goes along as the argument that sub_result gets back.
        if (rc == 0)
            rc = lan_simple_mq_send(s_mag->sub_h, "", text, n);
        if (rc != 0) {
            PR_WARN("lan_simple_mq_send error:%d", rc);
            pal_free(text);
        }
    }
    s_mag->undo = cnt;
    if (cnt == 0) {
        s_mag->pass = 0;
        s_mag->delay_ms = 0;
        PR_DEBUG("check sub topic undo_num is 0");
        return;
    }
    s_mag->pass++;
    // The delay grows by ten seconds a pass: pass 1 gives (10 + 20) * 1000 = 30 s, pass 2 gives 40
    // s, pass 5 gives 70 s, and from pass 6 on it is one hour.
    restart_timer_locked(s_mag->pass <= CHECK_STEP_PASSES ? (uint32_t)(s_mag->pass * 10 + 20) * 1000u
                                                            : CHECK_HOURLY_MS);
}

void lan_pub_sub_mq_role_cb(uint8_t role, const lan_cluster_node *)
{
    if (role == LAN_CLUSTER_ROLE_MASTER) {
        // Only the change to master registers the entries with the center; a repeated master
        // report does nothing here.
        if (s_last_role != LAN_CLUSTER_ROLE_MASTER) {
            std::vector<std::pair<std::string, std::string>> subs;
            std::vector<bool> has_param;
            {
                // The texts are copied under the lock and registered after it, because sub_local
                // locks s_mu itself.
                std::lock_guard<std::mutex> l(s_mu);
                if (!s_mag)
                    return;
                s_mag->undo = 0;
                for (sub_node *n = s_mag->subs; n; n = n->next) {
                    n->state = LAN_SUB_ST_OK;
                    subs.emplace_back(n->topic, n->param ? n->param : "");
                    // Null and empty parameters both become an empty string in subs, so this flag
                    // keeps the difference.
                    has_param.push_back(n->param != nullptr);
                }
            }
            for (size_t i = 0; i < subs.size(); i++) {
                int rc = sub_local(subs[i].first, has_param[i] ? &subs[i].second : nullptr);
                if (rc != 0) {
                    PR_ERR("__lan_pub_sub_mq_sub_local Error:%d", rc);
                    break;
                }
            }
        }
    } else {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag)
            return;
        // Confirmations belong to the former master, so each entry must be sent again.
        for (sub_node *n = s_mag->subs; n; n = n->next)
            n->state = LAN_SUB_ST_NONE;
        s_mag->undo = s_mag->sub_num;
        s_mag->pass = 0;
        // The random part spreads the requests of gateways that see the same role change: a random
        // 3 gives (3 + 10) * 1000 = 13 s.
        restart_timer_locked((pal_system_get_random(10) + 10) * 1000u);
        PR_DEBUG("start timer to check sub topic. cur undo_num:%d", s_mag->undo);
    }
    s_last_role = role;
}

int lan_pub_sub_mq_sub_state(const char *topic)
{
    std::lock_guard<std::mutex> l(s_mu);
    sub_node *n = s_mag && topic ? find_sub_locked(topic) : nullptr;
    return n ? n->state : -6;
}

void lan_pub_sub_mq_status(uint16_t *undo, uint16_t *pass, uint32_t *delay_ms)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (undo)
        *undo = s_mag ? s_mag->undo : 0;
    if (pass)
        *pass = s_mag ? s_mag->pass : 0;
    // Reports the delay last armed, not the time left, and 0 when the timer is not running.
    if (delay_ms)
        *delay_ms = s_mag && pal_sw_timer_is_running(s_mag->timer) ? s_mag->delay_ms : 0;
}

void lan_pub_sub_mq_deinit(void)
{
    pub_sub_mag *m;
    {
        // The block is detached under the lock before it is taken apart, so calls that lock s_mu
        // afterwards find null and return.
        std::lock_guard<std::mutex> l(s_mu);
        m = s_mag;
        s_mag = nullptr;
        s_last_role = LAN_CLUSTER_ROLE_NONE;
        s_hook_registered = 0;
    }
    lan_pub_sub_cluster_cbs_register(nullptr);
    if (!m)
        return;
    // The timer goes before the entries that its check walks through.
    pal_sw_timer_delete(m->timer);
    while (m->subs) {
        sub_node *n = m->subs;
        m->subs = n->next;
        pal_free(n->param);
        pal_free(n);
    }
    while (m->pubs) {
        pub_node *p = m->pubs;
        m->pubs = p->next;
        pal_free(p);
    }
    pal_free(m);
}
