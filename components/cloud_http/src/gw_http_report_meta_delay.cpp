// Delayed meta report: fragments collected in a map by name and sent merged, a batch of at most
// eight at a time, from a timer message on the "rpt_meta" pool thread.
#include "gw_http_report_meta.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "gw_cloud_post.h"
#include "gw_ez_map.h"
#include "gw_ez_set.h"
#include "gw_reli_http_report.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "uni_utilities.h"

namespace {

struct meta_delay {
    MUTEX_HANDLE mutex;
    GW_EZ_MAP_ID map;
    GW_THREAD_POOL_HDL_S *thrd;
    GW_TM_MSG_S *tm;
};

meta_delay *s_md;
const GW_THREAD_POOL_REQ_S s_req = {"rpt_meta"};

void start_timer(uint32_t ms)
{
    gw_thread_pool_start_tm_msg(s_md->thrd, s_md->tm, ms, 0);
}

int delay_send(void *data, uint32_t try_cnt)
{
    const char *body = (const char *)data;
    if (!body || strlen(body) <= 4) {
        PR_ERR("meta_node str_data (%s) len is invalid", body ? body : "");
        return 0;
    }
    int ret = gw_cloud_gw_post(GW_META_API, GW_META_API_VER, body, nullptr);
    PR_DEBUG("meta rpt delay %s ret %d cnt %d", body, ret, (int)try_cnt);
    return ret;
}

void delay_free(void *data)
{
    if (!data)
        PR_ERR("Pointer is null,do not free again.");
    pal_free(data);
    uint32_t num = 0;
    pal_mutex_lock(s_md->mutex);
    gw_ez_map_get_num(s_md->map, &num);
    pal_mutex_unlock(s_md->mutex);
    if (num)
        start_timer(GW_META_DELAY_NEXT_MS);
}

struct take_ctx {
    GW_EZ_SET_ID set;
    uint32_t cnt;
};

int take_one(void *user, const char *key, void *value)
{
    take_ctx *c = (take_ctx *)user;
    if (c->cnt >= GW_META_DELAY_BATCH)
        return 1;
    gw_ez_set_put(c->set, (const char *)value);
    gw_ez_map_remove(s_md->map, key);
    c->cnt++;
    return c->cnt >= GW_META_DELAY_BATCH ? 1 : 0;
}

void batch_run(GW_TM_MSG_S *)
{
    pal_mutex_lock(s_md->mutex);
    uint32_t num = 0;
    gw_ez_map_get_num(s_md->map, &num);
    if (!num) {
        pal_mutex_unlock(s_md->mutex);
        return;
    }
    take_ctx c = {nullptr, 0};
    if (gw_ez_set_create(&c.set) != 0) {
        pal_mutex_unlock(s_md->mutex);
        PR_ERR("Malloc err.");
        return;
    }
    PR_DEBUG("get meta tra max cnt %d", GW_META_DELAY_BATCH);
    gw_ez_map_foreach(s_md->map, take_one, &c);
    pal_mutex_unlock(s_md->mutex);

    char *joined = nullptr;
    int ret = gw_ez_set_save(c.set, ',', &joined);
    gw_ez_set_destroy(c.set);
    if (ret != 0 || !joined) {
        PR_ERR("gw_ez_set_save err");
        return;
    }
    std::string obj = std::string("{") + joined + "}";
    pal_free(joined);
    char *body = gw_meta_body(obj.c_str(), nullptr);
    if (!body) {
        PR_ERR("Malloc err.");
        return;
    }
    if (gw_reli_http_report_data(delay_send, delay_free, body, GW_META_MAX_TRY) != 0)
        pal_free(body);
}

} // namespace

int gw_http_report_meta_delay_init(void)
{
    if (s_md)
        return 0;
    meta_delay *m = (meta_delay *)pal_calloc(1, sizeof(*m));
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
    GW_EZ_MAP_PARAM_S prm = {pal_free, 0};
    ret = gw_ez_map_create(&prm, &m->map);
    if (ret == 0)
        ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &m->thrd);
    if (ret == 0)
        ret = gw_thread_pool_cr_tm_msg_hand(m->thrd, batch_run, nullptr, &m->tm);
    if (ret != 0) {
        PR_ERR("meta delay init err:%d", ret);
        if (m->map)
            gw_ez_map_destroy(m->map);
        pal_mutex_release(m->mutex);
        pal_free(m);
        return ret;
    }
    s_md = m;
    return 0;
}

int gw_http_report_meta_delay(const char *name, const char *fragment)
{
    if (!s_md) {
        PR_ERR("mod is not init.");
        return -2;
    }
    if (!name || !*name || !fragment || !*fragment) {
        PR_ERR("param is invalid.");
        return -2;
    }
    PR_DEBUG("gw_http_report_meta_delay %s %s", name, fragment);
    char *val = mm_strdup(fragment);
    if (!val) {
        PR_ERR("Malloc err.");
        return -3;
    }
    pal_mutex_lock(s_md->mutex);
    uint32_t num = 0;
    gw_ez_map_get_num(s_md->map, &num);
    int ret = gw_ez_map_put(s_md->map, name, val);
    if (ret == 0 && num == 0)
        start_timer(GW_META_DELAY_MS);
    pal_mutex_unlock(s_md->mutex);
    if (ret != 0) {
        PR_ERR("Malloc err.");
        return -3;
    }
    return 0;
}
