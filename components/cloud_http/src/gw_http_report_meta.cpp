// Meta report: one node per name, sent through the reliable report queue.
#include "gw_http_report_meta.h"

#include <stdio.h>
#include <string.h>

#include "cloud_json.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

struct meta_node {
    meta_node *next;
    char *name;
    char *value;
    uint32_t changed;
    uint32_t finished;
};

struct meta_list {
    MUTEX_HANDLE mutex;
    meta_node *head;
};

meta_list *s_meta;

int meta_send(void *data, uint32_t try_cnt);

void meta_free(void *) {}

int queue_report(meta_node *n)
{
    return gw_reli_http_report_data(meta_send, meta_free, n, GW_META_MAX_TRY);
}

int meta_send(void *data, uint32_t try_cnt)
{
    meta_node *n = (meta_node *)data;
    if (!n) {
        PR_ERR("meta_node is NULL ");
        return 0;
    }
    pal_mutex_lock(s_meta->mutex);
    if (n->finished && !n->changed) {
        PR_DEBUG("meta is finish not try, %s ", n->name);
        pal_mutex_unlock(s_meta->mutex);
        return 0;
    }
    n->changed = 0;
    char *body = gw_meta_body(n->value, nullptr);
    if (!body) {
        PR_ERR("Malloc Fail");
        pal_mutex_unlock(s_meta->mutex);
        // Not delivered: the queue tries again.
        return -3;
    }
    pal_mutex_unlock(s_meta->mutex);

    int ret = gw_cloud_gw_post(GW_META_API, GW_META_API_VER, body, nullptr);
    PR_DEBUG("meta rpt %s ret %d cnt %d", n->name, ret, (int)try_cnt);
    pal_free(body);

    pal_mutex_lock(s_meta->mutex);
    if (n->changed) {
        PR_DEBUG("need rpt new value");
        queue_report(n);
        pal_mutex_unlock(s_meta->mutex);
        return 0;
    }
    if (ret == 0 || try_cnt > 3)
        n->finished = 1;
    pal_mutex_unlock(s_meta->mutex);
    return ret;
}

} // namespace

char *gw_meta_body(const char *metas, const char *node_ids)
{
    if (!metas)
        return nullptr;
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"metas\":");
    cj_str(&b, metas);
    if (node_ids) {
        cj_raw(&b, ", \"nodeIds\":");
        cj_str(&b, node_ids);
    }
    cj_raw(&b, "}");
    return cj_take(&b);
}

int gw_http_report_meta_init(void)
{
    if (s_meta)
        return 0;
    meta_list *m = (meta_list *)pal_calloc(1, sizeof(*m));
    if (!m) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    int ret = pal_mutex_create_init(&m->mutex);
    if (ret != 0) {
        PR_ERR("mutex inited fail");
        pal_free(m);
        return ret;
    }
    s_meta = m;
    return 0;
}

int gw_http_report_meta(const char *name, const char *value)
{
    if (!s_meta) {
        PR_ERR("mod is not init.");
        return -2;
    }
    if (!name || !*name || !value || !*value) {
        PR_ERR("param is invalid.");
        return -2;
    }
    PR_DEBUG("gw_http_report_meta %s %s", name, value);
    pal_mutex_lock(s_meta->mutex);
    meta_node **pp = &s_meta->head;
    while (*pp && strcmp((*pp)->name, name))
        pp = &(*pp)->next;
    int ret = 0;
    meta_node *n = *pp;
    if (!n) {
        n = (meta_node *)pal_calloc(1, sizeof(*n));
        char *nm = mm_strdup(name);
        char *val = mm_strdup(value);
        if (!n || !nm || !val) {
            pal_free(n);
            pal_free(nm);
            pal_free(val);
            ret = -3;
        } else {
            n->name = nm;
            n->value = val;
            *pp = n;
            ret = queue_report(n);
            // Without a queued report the next value queues one.
            if (ret != 0)
                n->finished = 1;
        }
    } else {
        char *val = mm_strdup(value);
        if (!val) {
            ret = -3;
        } else {
            pal_free(n->value);
            n->value = val;
            PR_DEBUG("gw_http_report_meta update");
            n->changed = 1;
            if (n->finished) {
                n->finished = 0;
                ret = queue_report(n);
                if (ret != 0)
                    n->finished = 1;
            }
        }
    }
    pal_mutex_unlock(s_meta->mutex);
    if (ret != 0)
        PR_ERR("__add_meta error %d", ret);
    return ret;
}
