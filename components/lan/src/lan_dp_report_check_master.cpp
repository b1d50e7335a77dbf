// The master's DP-report check map: per sub-gateway, the sub-devices whose data points the
// master's linkage rules read. Entries and their ids are only ever added.
#include "lan_dp_report_check_master.h"

#include "lan_pub_sub_mq_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#define DP_RPT_ID_LEN 25
#define DP_RPT_BUCKETS 19
#define DP_RPT_FIRST_CAP 2
#define DP_RPT_ID_TEXT 35 // bytes of the list text per id of a chunk

namespace {

typedef char dev_id_t[DP_RPT_ID_LEN + 1];

struct gw_node {
    uint32_t sync; // the gateway asked for its list; never cleared
    gw_node *next;
    char id[DP_RPT_ID_LEN + 1]; // the map's key
    uint16_t cap;
    uint16_t cnt;
    dev_id_t *ids;
};

std::mutex s_mu;
int s_inited = 0;
QX_HASHMAP_S *s_map = nullptr;
gw_node *s_list = nullptr;
LAN_DP_RPT_CHANGE_CB s_change_cb = nullptr;

// A sub-device id goes into a ","-joined list inside a JSON text: no separator, quote,
// backslash or control character.
int sub_id_ok(const char *id)
{
    if (!id[0])
        return 0;
    for (const unsigned char *p = (const unsigned char *)id; *p; p++)
        if (*p < 0x20 || *p == ',' || *p == '"' || *p == '\\')
            return 0;
    return 1;
}

// 0 with *out (created when absent, *is_new then 1), or the error.
int get_node(const char *gw_id, gw_node **out, int *is_new)
{
    void *v = nullptr;
    if (hashmap_get(s_map, gw_id, &v) == 0) {
        if (!v) {
            PR_ERR("hashmap_get id:%s is NULL", gw_id);
            return -2;
        }
        *out = (gw_node *)v;
        return 0;
    }
    gw_node *n = (gw_node *)pal_calloc(1, sizeof(gw_node));
    dev_id_t *ids = (dev_id_t *)pal_calloc(DP_RPT_FIRST_CAP, sizeof(dev_id_t));
    if (!n || !ids) {
        PR_ERR("Malloc fail");
        pal_free(n);
        pal_free(ids);
        return -3;
    }
    snprintf(n->id, sizeof(n->id), "%s", gw_id);
    n->cap = DP_RPT_FIRST_CAP;
    n->ids = ids;
    if (hashmap_put(s_map, n->id, n) != 0) {
        PR_ERR("Malloc fail");
        pal_free(ids);
        pal_free(n);
        return -3;
    }
    n->next = s_list;
    s_list = n;
    *out = n;
    *is_new = 1;
    return 0;
}

// 0 with *added 1 for a new id, 0 for one already there; -3 without memory.
int add_sub_dev(gw_node *n, const char *sub_id, int *added)
{
    for (uint16_t i = 0; i < n->cnt; i++) {
        if (!strncmp(n->ids[i], sub_id, DP_RPT_ID_LEN)) {
            PR_DEBUG("gw:%s sub:%s become valid", n->id, sub_id);
            return 0;
        }
    }
    if (n->cnt >= n->cap) {
        uint32_t cap = (uint32_t)n->cap * 2;
        if (cap > 0xFFFF)
            return -3;
        dev_id_t *ids = (dev_id_t *)pal_calloc(cap, sizeof(dev_id_t));
        if (!ids)
            return -3;
        memcpy(ids, n->ids, n->cnt * sizeof(dev_id_t));
        pal_free(n->ids);
        n->ids = ids;
        n->cap = (uint16_t)cap;
        PR_DEBUG("gw:%s cap: %d", n->id, (int)cap);
    }
    snprintf(n->ids[n->cnt++], sizeof(dev_id_t), "%.25s", sub_id);
    *added = 1;
    return 0;
}

} // namespace

int lan_dp_report_check_master_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_inited) {
        PR_DEBUG("already init");
        return 0;
    }
    s_map = hashmap_new(DP_RPT_BUCKETS);
    if (!s_map) {
        PR_ERR("hashmap inited fail");
        return -3;
    }
    s_inited = 1;
    return 0;
}

int lan_dp_report_add_subdev(const char *gw_id, const char *sub_id)
{
    if (!gw_id || !sub_id || !lan_id_is_valid(gw_id) || !sub_id_ok(sub_id)) {
        PR_ERR("param is invalid.");
        return -2;
    }
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_inited) {
            PR_ERR("param is invalid.");
            return -2;
        }
    }
    if (lan_pub_sub_topo_is_other_only(gw_id)) {
        PR_DEBUG("omit no udp node:%s", gw_id);
        return 0;
    }
    int is_new = 0, added = 0;
    uint32_t sync = 0;
    LAN_DP_RPT_CHANGE_CB cb;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_inited) {
            PR_ERR("param is invalid.");
            return -2;
        }
        gw_node *n = nullptr;
        int rc = get_node(gw_id, &n, &is_new);
        if (rc != 0)
            return rc;
        rc = add_sub_dev(n, sub_id, &added);
        if (rc != 0) {
            PR_ERR("__add_sub_dev fail:%d", rc);
            return rc;
        }
        sync = n->sync;
        cb = s_change_cb;
    }
    if ((is_new || added) && sync && cb)
        cb(gw_id);
    PR_DEBUG("%s add id:%s %d %d", gw_id, sub_id, is_new, added);
    return 0;
}

int lan_dp_report_check_master_set_sync(const char *gw_id)
{
    if (!gw_id || !lan_id_is_valid(gw_id)) {
        PR_ERR("param is invalid.");
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_inited) {
        PR_ERR("param is invalid.");
        return -2;
    }
    gw_node *n = nullptr;
    int is_new = 0;
    int rc = get_node(gw_id, &n, &is_new);
    if (rc != 0)
        return rc;
    n->sync = 1;
    PR_DEBUG("%s set sync", gw_id);
    return 0;
}

int lan_dp_report_subdev_list_foreach(const char *gw_id, LAN_DP_RPT_LIST_CB cb, void *user, uint32_t chunk)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_inited || !gw_id || !cb || chunk == 0) {
        PR_ERR("param is invalid.");
        return -2;
    }
    void *v = nullptr;
    if (hashmap_get(s_map, gw_id, &v) != 0) {
        PR_DEBUG("%s not need sync", gw_id);
        return -23;
    }
    gw_node *n = (gw_node *)v;
    if (!n)
        return -2;
    if (!n->sync) {
        PR_DEBUG("not need sync %d %d", n->sync, n->cnt);
        return -2;
    }
    if (n->cnt == 0) {
        cb(0, 0, 0, "", user);
        return 0;
    }
    uint32_t cap = chunk * DP_RPT_ID_TEXT;
    char *buf = (char *)pal_malloc(cap);
    if (!buf)
        return -3;
    uint32_t len = 0, start = 0;
    int rc = 0;
    for (uint32_t i = 0; i < n->cnt; i++) {
        if (i > 0 && i % chunk == 0) {
            buf[len - 1] = 0; // the last ","
            cb(n->cnt, start, i - start, buf, user);
            start = i;
            len = 0;
        }
        uint32_t id_len = (uint32_t)strlen(n->ids[i]);
        if (len + id_len + 2 > cap) {
            PR_ERR("parse sub dev buffer cap:%d len:%d .", (int)cap, (int)(len + id_len + 1));
            rc = -2;
            break;
        }
        memcpy(buf + len, n->ids[i], id_len);
        len += id_len;
        buf[len++] = ',';
        buf[len] = 0;
    }
    if (rc == 0 && len > 0) {
        buf[len - 1] = 0;
        cb(n->cnt, start, n->cnt - start, buf, user);
    }
    pal_free(buf);
    return rc;
}

void lan_dp_report_check_master_change_cb_set(LAN_DP_RPT_CHANGE_CB cb)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_change_cb = cb;
}

void lan_dp_report_check_master_deinit(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    while (s_list) {
        gw_node *n = s_list;
        s_list = n->next;
        hashmap_remove(s_map, n->id, n);
        pal_free(n->ids);
        pal_free(n);
    }
    if (s_map)
        hashmap_free(s_map);
    s_map = nullptr;
    s_change_cb = nullptr;
    s_inited = 0;
}
