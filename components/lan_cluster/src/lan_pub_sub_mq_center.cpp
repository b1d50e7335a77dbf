// The publish/subscribe center on the master: topics with their subscribers and device lists,
// pushes of every publication to each subscriber, and the delayed device-list announcements.
#include "lan_pub_sub_mq_center.h"
#include "lan_pub_sub_mq.h"

#include "base_resource_ref.h"
#include "gw_ez_set.h"
#include "lan_cluster_master_core.h"
#include "lan_dev_base_topo.h"
#include "lan_dev_module_base.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Keeps, while this gateway is master, a list of topics with their subscribers, all under s_mu.
// Subscriptions arrive from other gateways through the queue or from this one through local_sub;
// publications arrive the same two ways, are held for a while after a role change, and are pushed
// to each subscriber the topic's filter lets through. Subscribers that ask for it also enter the
// topic's device list, and a change there starts a timer whose callback publishes the new list and
// its owner. Losing the master role clears the topics.
#define CENTER_ID_LEN 25

namespace {

// The gateways that asked for a topic's device list, and the one chosen by beats as owner. It is
// created by the first such request, so topic.devs may be null.
struct dev_list {
    GW_EZ_SET_ID members;
    char owner[CENTER_ID_LEN + 1];
    uint32_t need_sync;
};

// One subscriber of a topic. The local flag, not the id, marks this gateway's own entry, which is
// served by a direct call instead of the queue.
struct suber {
    suber *next;
    char id[CENTER_ID_LEN + 1];
    uint32_t local;
    char *param;
};

// Made together with its first subscriber and kept until the whole list is cleaned.
struct topic {
    topic *next;
    char name[LAN_PUB_SUB_TOPIC_MAX + 4];
    suber *subers; // newest first
    dev_list *devs;
};

struct center_mag {
    topic *topics; // newest first
    void *push_h;
    GW_THREAD_POOL_HDL_S *thr;
    GW_TM_MSG_S *sync_tm;
};

// A publication kept for the gateways that subscribe again after this one became master: they
// subscribe only once they follow it and hold its key, so what was published before reached none.
struct held_pub {
    std::string topic, content, pub_id;
};

// Held while calling into the client half, which has its own mutex; the client must therefore not
// call in here with that one locked.
std::mutex s_mu;
center_mag *s_mag = nullptr;
uint8_t s_last_role = LAN_CLUSTER_ROLE_NONE;
int s_hooks_registered = 0;
std::deque<held_pub> s_held; // oldest first, at most LAN_CENTER_HELD_MAX
uint64_t s_master_since_ms = 0;

// Whether publications are still held: within LAN_CENTER_HOLD_MS of becoming master. Past it
// the held ones go.
bool holding_locked(void)
{
    // The role is tested first because the start time has a meaning only while this gateway is
    // master.
    if (s_last_role == LAN_CLUSTER_ROLE_MASTER && uni_time_get_uptime_ms() - s_master_since_ms < LAN_CENTER_HOLD_MS)
        return true;
    s_held.clear();
    return false;
}

// Keeps a publication even if its topic has no subscriber yet. When the queue is full, the oldest
// one makes room.
void hold_pub(const char *name, const char *content, const char *pub_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag || !holding_locked())
        return;
    if (s_held.size() >= LAN_CENTER_HELD_MAX)
        s_held.pop_front();
    s_held.push_back(held_pub{name, content, pub_id});
    PR_DEBUG("hold topic:%s from %s for late subscribers (%u held)", name, pub_id, (unsigned)s_held.size());
}

char *dup_text(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = (char *)pal_malloc(n);
    if (p)
        memcpy(p, s, n);
    return p;
}

topic *find_topic_locked(const char *name)
{
    for (topic *t = s_mag->topics; t; t = t->next)
        if (!strcmp(t->name, name))
            return t;
    return nullptr;
}

// An empty or unknown id counts as capability 0, so it loses to every gateway with a larger one.
uint16_t cap_of(const char *id)
{
    uint16_t cap = 0;
    if (!id[0] || lan_dev_base_topo_get_cap(id, &cap) != 0)
        return 0;
    return cap;
}

// 1 when gateway b beats gateway a: the bigger capability, then the id that sorts last.
int beats(const char *b, const char *a)
{
    // With capabilities 5 and 3 the 5 wins; with equal ones "b2" beats "b1". An id does not beat
    // itself, so an owner checked against itself causes no change.
    uint16_t cb = cap_of(b), ca = cap_of(a);
    return cb > ca || (cb == ca && strcmp(b, a) > 0);
}

void mark_sync_locked(topic *t)
{
    PR_DEBUG("topic %s need_sync", t->name);
    t->devs->need_sync = 1;
    // Stopping and starting the timer again moves the announcement back, so changes that follow
    // each other within the delay go out as one. The caller makes sure that t->devs exists.
    gw_thread_pool_stop_tm_msg(s_mag->thr, s_mag->sync_tm);
    int rc = gw_thread_pool_start_tm_msg(s_mag->thr, s_mag->sync_tm, LAN_CENTER_SYNC_DELAY_MS, 0);
    if (rc != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error %d", rc);
}

// Adds the subscriber to the topic's device list and chooses the owner again. This gateway is
// listed under its real id, not under LAN_CENTER_LOCAL_ID. A failure here is only logged; the
// subscription itself stands.
void update_dev_list_locked(topic *t, const char *sub_id, uint32_t local)
{
    const char *member = local ? lan_dev_module_get_my_id() : sub_id;
    if (!t->devs) {
        dev_list *d = (dev_list *)pal_calloc(1, sizeof(dev_list));
        if (!d || gw_ez_set_create(&d->members) != 0 || gw_ez_set_put(d->members, member) != 0) {
            PR_ERR("Malloc err.");
            // The zeroed block tells whether the set was created before the failure.
            if (d && d->members)
                gw_ez_set_destroy(d->members);
            pal_free(d);
            return;
        }
        // The first member is the owner until another one beats it.
        snprintf(d->owner, sizeof(d->owner), "%s", member);
        t->devs = d;
        mark_sync_locked(t);
        return;
    }
    bool changed = false;
    if (gw_ez_set_find(t->devs->members, member) != 0) {
        if (gw_ez_set_put(t->devs->members, member) != 0) {
            PR_ERR("Malloc err.");
            return;
        }
        changed = true;
    }
    // Also tested for a gateway already listed, since its capability may have grown since it
    // joined.
    if (beats(member, t->devs->owner)) {
        PR_DEBUG("topic %s owner change form %s to %s", t->name, t->devs->owner, member);
        snprintf(t->devs->owner, sizeof(t->devs->owner), "%s", member);
        changed = true;
    }
    if (changed)
        mark_sync_locked(t);
}

// *added (when given) tells whether the subscriber is new to the topic.
int add_suber_locked(const char *name, const char *param, const char *sub_id, uint32_t local, bool *added = nullptr)
{
    PR_DEBUG("add topic[%s] suber[%s]", name, local ? LAN_CENTER_LOCAL_ID : sub_id);
    topic *t = find_topic_locked(name);
    suber *s = nullptr;
    if (t) {
        // Local matches only local, and a remote entry only the same id, so a topic has at most
        // one local entry and one for each gateway.
        for (suber *x = t->subers; x; x = x->next)
            if ((local && x->local) || (!local && !x->local && !strcmp(x->id, sub_id))) {
                s = x;
                break;
            }
    }
    // Copied before anything changes, so a failed allocation leaves an existing subscription with
    // its old parameter.
    char *copy = param ? dup_text(param) : nullptr;
    if (param && !copy) {
        PR_ERR("__new_suber error:%s", name);
        return -3;
    }
    if (s) {
        PR_DEBUG(" sub before, update sub param");
        pal_free(s->param);
        s->param = copy;
    } else {
        // Topic and subscriber are both allocated before either is linked, so a failure leaves no
        // topic without subscribers in the list.
        topic *nt = nullptr;
        if (!t && !(nt = (topic *)pal_calloc(1, sizeof(topic)))) {
            PR_ERR("__new_suber error:%s", name);
            pal_free(copy);
            return -3;
        }
        s = (suber *)pal_calloc(1, sizeof(suber));
        if (!s) {
            PR_ERR("__new_suber error:%s", name);
            pal_free(copy);
            pal_free(nt);
            return -3;
        }
        if (nt) {
            snprintf(nt->name, sizeof(nt->name), "%s", name);
            nt->next = s_mag->topics;
            s_mag->topics = nt;
            t = nt;
        }
        snprintf(s->id, sizeof(s->id), "%s", local ? LAN_CENTER_LOCAL_ID : sub_id);
        s->local = local;
        s->param = copy;
        // The new entry goes to the front; lan_pub_sub_mq_center_sub_handler relies on that when
        // it replays to t->subers.
        s->next = t->subers;
        t->subers = s;
        if (added)
            *added = true;
    }
    // Looks for the marker anywhere in the parameter text, on first and repeated subscriptions
    // alike. A later parameter without it does not take the gateway off the list.
    if (param && strstr(param, LAN_CENTER_NEED_DEV_LIST)) {
        PR_DEBUG("need_dev_list in sub param");
        update_dev_list_locked(t, sub_id, local);
    }
    return 0;
}

// Sends the held publications of topic t to s, a gateway that has just subscribed to it, oldest
// first; of those before its own latest one it knows already, and its own it needs not.
void replay_locked(topic *t, const suber *s)
{
    if (!holding_locked())
        return;
    // With publications of this topic held from B, A and B in that order, a subscribing A finds
    // its own at index 1, so from becomes 2 and only the last one is sent.
    size_t from = 0;
    for (size_t i = 0; i < s_held.size(); i++)
        if (s_held[i].topic == t->name && s_held[i].pub_id == s->id)
            from = i + 1;
    LAN_PUB_SUB_FILTER filter = nullptr;
    lan_pub_sub_mq_filter_get(t->name, &filter);
    // A filter result other than 0 means that this subscriber does not want the content, the same
    // rule as in lan_pub_sub_mq_center_push.
    for (size_t i = from; i < s_held.size(); i++) {
        const held_pub &h = s_held[i];
        if (h.topic != t->name || (filter && filter(h.content.c_str(), s->param)))
            continue;
        uint32_t size = (uint32_t)(h.topic.size() + h.content.size() + h.pub_id.size() + 64);
        char *text = (char *)pal_malloc(size);
        BASE_RESOURCE_REF_S *ref = nullptr;
        if (!text || lan_pub_sub_mq_push_msgToJson(t->name, h.content.c_str(), h.pub_id.c_str(), text, size) != 0 ||
            base_resource_ref_create(text, nullptr, &ref) != 0) {
            PR_ERR("Malloc err.");
            pal_free(text);
            return;
        }
        PR_DEBUG("replay topic:%s from %s to %s", t->name, h.pub_id.c_str(), s->id);
        // Each replayed text has a single reference, which passes to the queued message and is
        // dropped by push_free; after a failed send it is dropped here instead.
        int rc = lan_simple_mq_send(s_mag->push_h, s->id, text, ref);
        if (rc != 0) {
            PR_WARN("lan_simple_mq_send error:%d", rc);
            base_resource_ref_release(ref);
        }
    }
}

void free_topic(topic *t)
{
    while (t->subers) {
        suber *s = t->subers;
        t->subers = s->next;
        pal_free(s->param);
        pal_free(s);
    }
    if (t->devs) {
        gw_ez_set_destroy(t->devs->members);
        pal_free(t->devs);
    }
    pal_free(t);
}

void clean_locked(void)
{
    PR_DEBUG("__lan_center_clean");
    while (s_mag->topics) {
        topic *t = s_mag->topics;
        s_mag->topics = t->next;
        free_topic(t);
    }
}

void push_result(int status, const char *peer, void *text, void *)
{
    PR_DEBUG("push to id:%s ret:%d %s", peer ? peer : "", status, text ? (const char *)text : "");
}

// The pushed text is shared by its messages: each drops one reference when it leaves the queue.
void push_free(void *, void *arg)
{
    base_resource_ref_release((BASE_RESOURCE_REF_S *)arg);
}

// Installed in the client half, which calls it for this gateway's own subscriptions. The id stays
// empty because add_suber_locked identifies the entry by the local flag.
int local_sub(const char *name, const char *param)
{
    if (!name || !lan_pub_sub_topic_is_valid(name))
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return -2;
    return add_suber_locked(name, param, "", 1);
}

int local_pub(const char *name, const char *content)
{
    char own[26];
    lan_pub_sub_own_id(own);
    // Held before it is pushed: a gateway subscribing between the two steps may get it twice,
    // while the opposite order could lose it.
    hold_pub(name, content, own);
    return lan_pub_sub_mq_center_push(name, content, own);
}

void sync_tm_cb(GW_TM_MSG_S *)
{
    lan_pub_sub_mq_center_sync();
}

} // namespace

int lan_pub_sub_mq_center_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        return 0;
    center_mag *m = (center_mag *)pal_calloc(1, sizeof(center_mag));
    int rc = m ? 0 : -3;
    if (!m)
        PR_ERR("Malloc Error");
    // The timer message is created on this thread, so the thread has to be there first.
    if (rc == 0 && !(m->thr = lan_dev_module_get_thread())) {
        rc = -4;
        PR_ERR("lan_dev_module_get_thread error:%d", rc);
    }
    if (rc == 0 && (rc = gw_thread_pool_cr_tm_msg_hand(m->thr, sync_tm_cb, nullptr, &m->sync_tm)) != 0)
        PR_ERR("gw_thread_pool_cr_tm_msg_hand error %d", rc);
    // Push messages carry a reference to their text as argument, and push_free returns it. The two
    // receive services bring in the other gateways' subscriptions and publications.
    lan_mq_send_service push = {LAN_PUB_SUB_SVC_PUSH, nullptr, nullptr, push_result, push_free, nullptr,
                                LAN_MQ_MASTER_TO_NODE};
    lan_mq_recv_service sub = {LAN_PUB_SUB_SVC_SUBSCRIBE, LAN_MQ_NODE_TO_MASTER, lan_pub_sub_mq_center_sub_handler,
                               nullptr};
    lan_mq_recv_service pub = {LAN_PUB_SUB_SVC_PUBLISH, LAN_MQ_NODE_TO_MASTER, lan_pub_sub_mq_center_pub_handler,
                               nullptr};
    if (rc == 0 && (rc = lan_simple_mq_add_send_service(&push, &m->push_h)) != 0)
        PR_ERR("lan_simple_mq_add_send_service error:%d", rc);
    if (rc == 0 && (rc = lan_simple_mq_add_recv_service(&sub)) != 0)
        PR_ERR("lan_simple_mq_add_recv_service error:%d", rc);
    if (rc == 0 && (rc = lan_simple_mq_add_recv_service(&pub)) != 0)
        PR_ERR("lan_simple_mq_add_recv_service error:%d", rc);
    if (rc != 0) {
        if (m && m->sync_tm)
            gw_thread_pool_release_tm_msg(m->thr, m->sync_tm);
        pal_free(m);
        PR_ERR("lan_pub_sub_mq_center_init error:%d ", rc);
        return rc;
    }
    // Set before the local callbacks are installed, because local_sub refuses every call while
    // s_mag is null.
    s_mag = m;
    if (!s_hooks_registered) {
        s_hooks_registered = 1;
        lan_cluster_base_reg_state_cb(lan_pub_sub_mq_center_role_cb);
        lan_cluster_node_info_reg_node_cb(lan_pub_sub_mq_center_node_cb);
    }
    // The client half must be initialised by now, as it stores these callbacks in its own state
    // block.
    lan_pub_sub_mq_local_sub_cb_set(local_sub);
    lan_pub_sub_mq_local_pub_cb_set(local_pub);
    PR_DEBUG("lan_pub_sub_mq_center_init OK");
    return 0;
}

// Builds one text and shares it among all subscribers by reference count. Remote ones get it
// through the queue under the lock, this gateway directly afterwards. An unknown topic gives -6; a
// failed send to one subscriber is logged and the others still get theirs.
int lan_pub_sub_mq_center_push(const char *name, const char *content, const char *pub_id)
{
    if (!name || !content || !pub_id)
        return -2;
    PR_DEBUG("push topic:[%s] [%s]", name, content);
    BASE_RESOURCE_REF_S *ref = nullptr;
    char *text = nullptr;
    bool to_local = false;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag)
            return -2;
        topic *t = find_topic_locked(name);
        if (!t) {
            PR_DEBUG("find topic:%s error:%d", name, -6);
            return -6;
        }
        uint32_t size = (uint32_t)(strlen(name) + strlen(content) + strlen(pub_id) + 64);
        text = (char *)pal_malloc(size);
        if (!text)
            return -3;
        int rc = lan_pub_sub_mq_push_msgToJson(name, content, pub_id, text, size);
        // This function holds the first reference. With two remote subscribers and the local one
        // the count reaches 4: one is dropped after the loop, one after the local delivery and two
        // by push_free.
        if (rc == 0)
            rc = base_resource_ref_create(text, nullptr, &ref);
        if (rc != 0) {
            pal_free(text);
            return rc;
        }
        LAN_PUB_SUB_FILTER filter = nullptr;
        lan_pub_sub_mq_filter_get(name, &filter);
        for (suber *s = t->subers; s; s = s->next) {
            if (filter && filter(content, s->param)) {
                PR_DEBUG("omit node: %s", s->id);
                continue;
            }
            if (s->local) {
                if (!to_local) {
                    to_local = true;
                    base_resource_ref_inc(ref);
                }
                continue;
            }
            // Taken before the send, because the message may leave the queue and drop its
            // reference before the call returns.
            base_resource_ref_inc(ref);
            rc = lan_simple_mq_send(s_mag->push_h, s->id, text, ref);
            if (rc != 0) {
                PR_WARN("lan_simple_mq_send error:%d", rc);
                base_resource_ref_release(ref);
            }
        }
        base_resource_ref_release(ref);
    }
    // Delivered without the lock, since the subscriber's callback may publish or subscribe and
    // come back here for s_mu. The extra reference keeps the text alive until then.
    if (to_local) {
        lan_pub_sub_mq_local_push(text);
        base_resource_ref_release(ref);
    }
    return 0;
}

namespace {

// The tree of a message from the gateway gw_id: 0, -2 for a bad sender or text, -8 no JSON.
int parse_from(const char *gw_id, const char *text, cJSON **root)
{
    if (!gw_id || !text || !lan_id_is_valid(gw_id))
        return -2;
    *root = cJSON_Parse(text);
    if (!*root) {
        PR_ERR("qx_cJSON_Parse error:%s", text);
        return -8;
    }
    return 0;
}

} // namespace

// Registers the sending gateway for a topic. Only a new subscriber gets the held publications; a
// repeated subscription just updates its parameter.
int lan_pub_sub_mq_center_sub_handler(const char *gw_id, const char *text, void *)
{
    cJSON *root = nullptr;
    int rc = parse_from(gw_id, text, &root);
    if (rc != 0)
        return rc;
    const char *name = nullptr, *param = nullptr;
    rc = lan_pub_sub_mq_sub_msgFromJson(root, &name, &param);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_sub_msgFromJson error:%d", rc);
    } else {
        PR_DEBUG("recv sub topic:%s id:%s", name, gw_id);
        // Adding and replaying share one lock, so no push can slip in between and reach the
        // subscriber ahead of the older, held ones.
        std::lock_guard<std::mutex> l(s_mu);
        bool added = false;
        rc = s_mag ? add_suber_locked(name, param, gw_id, 0, &added) : -2;
        topic *t = rc == 0 && added ? find_topic_locked(name) : nullptr;
        if (t)
            replay_locked(t, t->subers); // the new subscriber is the first
    }
    // Name and param point into the tree, so it is deleted only after their last use.
    cJSON_Delete(root);
    return rc;
}

// Takes another gateway's publication and passes it on under the sender's id, which lets that
// gateway recognise its own content when the push comes back.
int lan_pub_sub_mq_center_pub_handler(const char *gw_id, const char *text, void *)
{
    cJSON *root = nullptr;
    int rc = parse_from(gw_id, text, &root);
    if (rc != 0)
        return rc;
    const char *name = nullptr;
    char *content = nullptr;
    rc = lan_pub_sub_mq_pub_msgFromJson(root, &name, &content);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_pub_msgFromJson error:%d", rc);
    } else {
        PR_DEBUG("recv sub topic:%s id:%s", name, gw_id);
        // Hold first, then push, for the same reason as in local_pub. A topic without subscribers
        // gives -6, but the publication is already held.
        hold_pub(name, content, gw_id);
        rc = lan_pub_sub_mq_center_push(name, content, gw_id);
    }
    pal_free(content);
    cJSON_Delete(root);
    return rc;
}

// Follows the role changes. Leaving the master role drops all topics, since the subscribers
// register again with the next master.
void lan_pub_sub_mq_center_role_cb(uint8_t role, const lan_cluster_node *)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag && s_last_role == LAN_CLUSTER_ROLE_MASTER && role != LAN_CLUSTER_ROLE_MASTER)
        clean_locked();
    // Only the change to master starts the holding period; a repeated master report does not
    // extend it.
    if (s_last_role != LAN_CLUSTER_ROLE_MASTER && role == LAN_CLUSTER_ROLE_MASTER)
        s_master_since_ms = uni_time_get_uptime_ms();
    // The held publications survive only when a master is reported as master again.
    if (role != LAN_CLUSTER_ROLE_MASTER || s_last_role != LAN_CLUSTER_ROLE_MASTER)
        s_held.clear();
    s_last_role = role;
}

// Acts on state 2 only and takes the gateway off the device lists; its subscriber entries stay.
void lan_pub_sub_mq_center_node_cb(const char *gw_id, int state)
{
    if (!gw_id || state != 2)
        return;
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return;
    for (topic *t = s_mag->topics; t; t = t->next) {
        if (!t->devs || gw_ez_set_find(t->devs->members, gw_id) != 0)
            continue;
        gw_ez_set_remove(t->devs->members, gw_id);
        if (!strcmp(t->devs->owner, gw_id)) {
            // The ids are collected first and then compared one by one. If a has capability 1 and
            // b and c have 3, b replaces a and c replaces b by its id. With no member left the
            // owner becomes empty.
            std::vector<std::string> ids;
            gw_ez_set_foreach(t->devs->members, [](void *u, const char *id) {
                ((std::vector<std::string> *)u)->push_back(id);
                return 0;
            }, &ids);
            std::string best;
            for (const std::string &id : ids)
                if (best.empty() || beats(id.c_str(), best.c_str()))
                    best = id;
            snprintf(t->devs->owner, sizeof(t->devs->owner), "%s", best.c_str());
            PR_DEBUG("topic %s calc new owner %s ", t->name, t->devs->owner);
        }
        // Needed even if the owner stays the same, because the list of members has changed.
        mark_sync_locked(t);
    }
}

// Builds the announcements under the lock and publishes them after it, because
// lan_pub_sub_mq_center_push locks s_mu itself.
void lan_pub_sub_mq_center_sync(void)
{
    PR_DEBUG("tmm_delay_sync_dev_list");
    std::vector<std::pair<std::string, std::string>> out;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag)
            return;
        for (topic *t = s_mag->topics; t; t = t->next) {
            if (!t->devs || !t->devs->need_sync)
                continue;
            // Cleared under the same lock as the list is read, so a later change sets it anew and
            // gets its own announcement.
            t->devs->need_sync = 0;
            PR_DEBUG("__do_sync_dev_list %s", t->name);
            char *ids = nullptr;
            int rc = gw_ez_set_save(t->devs->members, ',', &ids);
            if (rc != 0) {
                PR_ERR("gw_ez_set_save err %d", rc);
                continue;
            }
            uint32_t size = (uint32_t)(strlen(ids) + strlen(t->devs->owner) + 64);
            char *text = (char *)pal_malloc(size);
            if (!text) {
                PR_ERR("Malloc err.");
                pal_free(ids);
                continue;
            }
            // Members a and b with owner b give {"meta":{"topic_dev_list":"a,b",
            // "topic_owner":"b"}}. The fixed part takes 48 characters, within the 64 added to the
            // size.
            snprintf(text, size, "{\"meta\":{\"topic_dev_list\":\"%s\", \"topic_owner\":\"%s\"}}", ids,
                     t->devs->owner);
            out.emplace_back(t->name, text);
            pal_free(text);
            pal_free(ids);
        }
    }
    // The announcements go out under this gateway's own id and directly to the push, so they are
    // not held for late subscribers.
    const char *own = lan_dev_module_get_my_id();
    for (auto &o : out)
        lan_pub_sub_mq_center_push(o.first.c_str(), o.second.c_str(), own);
}

// Writes the subscriber ids newest first, separated by commas and cut to size. An unknown topic or
// an unusable buffer gives -6.
int lan_pub_sub_mq_center_subers(const char *name, char *buf, uint32_t size)
{
    std::lock_guard<std::mutex> l(s_mu);
    topic *t = s_mag && name ? find_topic_locked(name) : nullptr;
    if (!t || !buf || !size)
        return -6;
    std::string s;
    for (suber *x = t->subers; x; x = x->next)
        s += (s.empty() ? "" : ",") + std::string(x->id);
    snprintf(buf, size, "%s", s.c_str());
    return 0;
}

// Gives -6 also for a topic whose subscribers have not asked for a device list. Owner needs room
// for 26 bytes and is written only on success.
int lan_pub_sub_mq_center_dev_list(const char *name, char *members, uint32_t size, char owner[26])
{
    std::lock_guard<std::mutex> l(s_mu);
    topic *t = s_mag && name ? find_topic_locked(name) : nullptr;
    if (!t || !t->devs || !members || !size)
        return -6;
    char *ids = nullptr;
    if (gw_ez_set_save(t->devs->members, ',', &ids) != 0)
        return -3;
    snprintf(members, size, "%s", ids);
    pal_free(ids);
    snprintf(owner, 26, "%s", t->devs->owner);
    return 0;
}

void lan_pub_sub_mq_center_deinit(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return;
    clean_locked();
    // The timer message is stopped and released while s_mag still holds its thread and handle.
    gw_thread_pool_stop_tm_msg(s_mag->thr, s_mag->sync_tm);
    gw_thread_pool_release_tm_msg(s_mag->thr, s_mag->sync_tm);
    pal_free(s_mag);
    s_mag = nullptr;
    // Back to NONE, so that after a new init the next master report counts as a change and starts
    // a fresh holding period.
    s_last_role = LAN_CLUSTER_ROLE_NONE;
    s_hooks_registered = 0;
    s_held.clear();
    s_master_since_ms = 0;
}
