// Protocol manager, DP manager and dispatch registries. All are filled during start-up and never
// emptied; look-ups take no lock and rely on registration being finished before devices are
// operated on. Nodes become visible only once their callbacks and type are stored.
#include "kora_gw_protocol_mgr.h"

#include "gw_base.h"
#include "kora_iot_gw_mgr.h"
#include "pal_log.h"
#include "pal_system.h"

#include <atomic>
#include <mutex>
#include <string.h>

namespace {

struct proto_node {
    proto_node *next;
    uint8_t tp;
    gw_protocol_dev_cbs cbs;
};

struct {
    MUTEX_HANDLE mutex;
    std::atomic<proto_node *> head;
    proto_node *tail;
    std::atomic<gw_protocol_dev_cbs *> def;
    GW_PROTOCOL_FILTER_CB filter;
} g_mgr_s;

std::mutex s_mutex_init;

gw_dp_mgr_cbs *s_dp_mgr;
uint32_t s_dp_mgr_cnt;

struct dp_cb_node {
    dp_cb_node *next;
    uint32_t sub_tp;
    uint8_t tp;
    gw_dp_mgr_cbs cbs;
};
struct mgr_cb_node {
    mgr_cb_node *next;
    uint8_t tp;
    gw_mgr_dev_cbs cbs;
};
dp_cb_node *s_dp_cbs;
mgr_cb_node *s_mgr_cbs;

void set_sub_tp(dp_cb_node *n, uint32_t sub_tp)
{
    n->sub_tp = sub_tp;
}
void set_sub_tp(mgr_cb_node *, uint32_t) {}

int mgr_mutex(void)
{
    std::lock_guard<std::mutex> g(s_mutex_init);
    if (g_mgr_s.mutex)
        return 0;
    int rt = pal_mutex_create_init(&g_mgr_s.mutex);
    if (rt != 0) {
        g_mgr_s.mutex = nullptr;
        PR_ERR("call %s return %d", "pal_mutex_create_init", rt);
    }
    return rt;
}

proto_node *find_node(uint8_t tp)
{
    for (proto_node *n = g_mgr_s.head.load(); n; n = n->next) {
        if (n->tp == tp)
            return n;
    }
    return nullptr;
}

// The first node becomes the head, every later one goes directly behind it.
template <typename N> void insert_behind_head(N **head, N *n)
{
    if (!*head) {
        *head = n;
        return;
    }
    n->next = (*head)->next;
    (*head)->next = n;
}

} // namespace

int kora_gw_dp_mgr_reg_cbs(const gw_dp_mgr_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("invalid param");
        return -2;
    }
    if (s_dp_mgr_cnt >= GW_DP_MGR_MAX) {
        PR_WARN("out of range, max: %d", GW_DP_MGR_MAX);
        return -22;
    }
    if (!s_dp_mgr) {
        s_dp_mgr = (gw_dp_mgr_cbs *)pal_malloc(sizeof(gw_dp_mgr_cbs) * GW_DP_MGR_MAX);
        if (!s_dp_mgr) {
            PR_ERR("Malloc failed");
            return -3;
        }
        memset(s_dp_mgr, 0, sizeof(gw_dp_mgr_cbs) * GW_DP_MGR_MAX);
    }
    s_dp_mgr[s_dp_mgr_cnt++] = *cbs;
    return 0;
}

const gw_dp_mgr_cbs *kora_gw_dp_mgr_get(uint32_t *cnt)
{
    if (cnt)
        *cnt = s_dp_mgr_cnt;
    return s_dp_mgr;
}

int kora_gw_protocol_mgr_reg(const gw_protocol_dev_cbs *cbs, uint8_t tp)
{
    if (!cbs) {
        PR_ERR("%s is null!", "p_user_dev_node_cbs");
        return -2;
    }
    int rt = mgr_mutex();
    if (rt != 0)
        return rt;
    pal_mutex_lock(g_mgr_s.mutex);
    proto_node *n = find_node(tp);
    if (n) {
        PR_INFO("user device(type=%d) manager service replace.", tp);
        n->cbs = *cbs;
        pal_mutex_unlock(g_mgr_s.mutex);
        return 0;
    }
    PR_INFO("user device(type=%d) manager service add.", tp);
    n = (proto_node *)pal_malloc(sizeof(proto_node));
    if (!n) {
        pal_mutex_unlock(g_mgr_s.mutex);
        PR_ERR("Malloc err.");
        PR_ERR("call %s return %d", "__protocol_mgr_node_create", -3);
        return -3;
    }
    memset(n, 0, sizeof *n);
    n->tp = tp;
    n->cbs = *cbs;
    if (g_mgr_s.tail)
        g_mgr_s.tail->next = n;
    else
        g_mgr_s.head.store(n);
    g_mgr_s.tail = n;
    pal_mutex_unlock(g_mgr_s.mutex);
    return 0;
}

int kora_subdev_zigbee_type_reg(const gw_protocol_dev_cbs *cbs)
{
    PR_INFO("zigbee gateway service support.");
    return kora_gw_protocol_mgr_reg(cbs, GW_DEV_TP_ZIGBEE);
}

int kora_subdev_ble_type_reg(const gw_protocol_dev_cbs *cbs)
{
    PR_INFO("ble gateway service support.");
    return kora_gw_protocol_mgr_reg(cbs, GW_DEV_TP_BLE);
}

int kora_gw_protocol_reg_user_dev(const gw_protocol_dev_cbs *cbs, uint8_t tp)
{
    if (tp < GW_DEV_TP_USER_MIN || tp > GW_DEV_TP_USER_MAX) {
        PR_ERR("not support this user device type = %d", tp);
        return -2;
    }
    return kora_gw_protocol_mgr_reg(cbs, tp);
}

int kora_gw_protocol_reg_default_dev(const gw_protocol_dev_cbs *cbs, GW_PROTOCOL_FILTER_CB filter)
{
    if (!cbs) {
        PR_ERR("%s is null!", "p_user_dev_node_cbs");
        return -2;
    }
    int rt = mgr_mutex();
    if (rt != 0)
        return rt;
    pal_mutex_lock(g_mgr_s.mutex);
    gw_protocol_dev_cbs *d = g_mgr_s.def.load();
    if (!d) {
        d = (gw_protocol_dev_cbs *)pal_malloc(sizeof(gw_protocol_dev_cbs));
        if (!d) {
            pal_mutex_unlock(g_mgr_s.mutex);
            PR_ERR("Malloc err.");
            return -3;
        }
    }
    *d = *cbs;
    g_mgr_s.filter = filter;
    g_mgr_s.def.store(d);
    pal_mutex_unlock(g_mgr_s.mutex);
    return 0;
}

const gw_protocol_dev_cbs *kora_gw_protocol_mgr_find(uint8_t tp)
{
    proto_node *n = find_node(tp);
    if (n)
        return &n->cbs;
    gw_protocol_dev_cbs *d = g_mgr_s.def.load();
    if (d && (!g_mgr_s.filter || g_mgr_s.filter(tp) == 1))
        return d;
    return nullptr;
}

void kora_gw_protocol_mgr_walk(void (*fn)(const gw_protocol_dev_cbs *cbs, uint8_t tp, void *arg), void *arg)
{
    if (!fn)
        return;
    for (proto_node *n = g_mgr_s.head.load(); n; n = n->next)
        fn(&n->cbs, n->tp, arg);
    gw_protocol_dev_cbs *d = g_mgr_s.def.load();
    if (d)
        fn(d, 0xFF, arg);
}

namespace {

// Adds a node of the type to a dispatch registry once: 0, -1 when the type is there, -3.
template <typename N, typename C> int dispatch_add(N **head, uint8_t tp, const C *cbs, uint32_t sub_tp, const char *what)
{
    for (N *n = *head; n; n = n->next) {
        if (n->tp == tp) {
            PR_WARN("%s cb is existed, tp: %d", what, tp);
            return -1;
        }
    }
    N *n = (N *)pal_malloc(sizeof(N));
    if (!n) {
        PR_ERR("Malloc error");
        return -3;
    }
    memset(n, 0, sizeof *n);
    n->tp = tp;
    n->cbs = *cbs;
    set_sub_tp(n, sub_tp);
    insert_behind_head(head, n);
    return 0;
}

bool tp_valid(uint8_t tp)
{
    if (tp <= GW_DISPATCH_TP_MAX)
        return true;
    PR_ERR("invalid tp, tp: %d, limited to [0, %d]", tp, GW_DISPATCH_TP_MAX);
    return false;
}

} // namespace

int kora_iot_dispatch_reg_dp_cb(uint32_t sub_tp, uint8_t tp, const gw_dp_mgr_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("dp cb is null");
        return -2;
    }
    if (sub_tp > 2) {
        PR_ERR("invalid subcribe type, subcribe_type: %u, limited to [0, %d]", sub_tp, 2);
        return -2;
    }
    if (!tp_valid(tp))
        return -2;
    return dispatch_add(&s_dp_cbs, tp, cbs, sub_tp, "dp");
}

int kora_iot_dispatch_reg_gw_mgr_cb(uint8_t tp, const gw_mgr_dev_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("gw mgr cb is null");
        return -2;
    }
    if (!tp_valid(tp))
        return -2;
    return dispatch_add(&s_mgr_cbs, tp, cbs, 0, "gw mgr");
}

const gw_dp_mgr_cbs *kora_iot_dispatch_find_dp_cb(uint8_t tp, uint32_t *sub_tp)
{
    for (dp_cb_node *n = s_dp_cbs; n; n = n->next) {
        if (n->tp == tp) {
            if (sub_tp)
                *sub_tp = n->sub_tp;
            return &n->cbs;
        }
    }
    return nullptr;
}

const gw_mgr_dev_cbs *kora_iot_dispatch_find_gw_mgr_cb(uint8_t tp)
{
    for (mgr_cb_node *n = s_mgr_cbs; n; n = n->next) {
        if (n->tp == tp)
            return &n->cbs;
    }
    return nullptr;
}

void kora_iot_dispatch_walk_dp_cb(void (*fn)(const gw_dp_mgr_cbs *cbs, uint32_t sub_tp, uint8_t tp, void *arg),
                                  void *arg)
{
    for (dp_cb_node *n = s_dp_cbs; n && fn; n = n->next)
        fn(&n->cbs, n->sub_tp, n->tp, arg);
}

void kora_iot_dispatch_walk_gw_mgr_cb(void (*fn)(const gw_mgr_dev_cbs *cbs, uint8_t tp, void *arg), void *arg)
{
    for (mgr_cb_node *n = s_mgr_cbs; n && fn; n = n->next)
        fn(&n->cbs, n->tp, arg);
}

int kora_iot_gw_pre_init(const gw_infra_cbs *cbs)
{
    if (!cbs)
        return -2;
    kora_iot_gw_mgr_pre_init();
    gw_base_reg_infra_cbs(cbs);
    return 0;
}

gw_infra_cbs *kora_iot_get_infra_cbs(void)
{
    return gw_base_get_infra_cbs();
}
