// Group-scene base: pool threads of the component and DP queries by sub-device type.
#include "group_scene_base.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"
#include "thread_pool.h"

#include <mutex>

namespace {

typedef struct {
    uint8_t dev_tp;
    GRP_SCE_DP_QUERY_CB cb;
} grp_sce_query_cb_s;

std::mutex s_mu;
GW_THREAD_POOL_HDL_S *s_pool = nullptr;
GW_THREAD_POOL_TEMP_HDL_S *s_temp = nullptr;
grp_sce_query_cb_s s_cbs[GRP_SCE_BASE_QUERY_CB_MAX];
int s_cb_num = 0;

} // namespace

int group_scene_base_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_pool) {
        static const GW_THREAD_POOL_REQ_S req = {"grp_mod"};
        int r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &s_pool);
        if (r != 0) {
            PR_ERR("gw_thread_pool_get fail:%d", r);
            s_pool = nullptr;
            return r;
        }
    }
    if (!s_temp) {
        int r = gw_thread_pool_temp_get(&s_temp);
        if (r != 0) {
            PR_ERR("gw_thread_pool_temp_get fail");
            s_temp = nullptr;
            return r;
        }
    }
    return 0;
}

int group_scene_base_post(GW_THREAD_TEMP_CB cb, void *arg, uint32_t delay_s)
{
    GW_THREAD_POOL_TEMP_HDL_S *h;
    {
        std::lock_guard<std::mutex> g(s_mu);
        h = s_temp;
    }
    if (!h)
        return -2;
    return delay_s ? gw_thread_pool_temp_add_delay(h, cb, arg, delay_s) : gw_thread_pool_temp_add(h, cb, arg);
}

GW_THREAD_POOL_HDL_S *group_scene_base_pool(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_pool;
}

int group_scene_base_dp_query_cb_reg(uint8_t dev_tp, GRP_SCE_DP_QUERY_CB cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (int i = 0; i < s_cb_num; i++) {
        if (s_cbs[i].dev_tp == dev_tp) {
            s_cbs[i].cb = cb;
            return 0;
        }
    }
    if (s_cb_num >= GRP_SCE_BASE_QUERY_CB_MAX) {
        PR_ERR("cb num is over");
        return -2;
    }
    s_cbs[s_cb_num].dev_tp = dev_tp;
    s_cbs[s_cb_num].cb = cb;
    s_cb_num++;
    return 0;
}

int group_scene_base_dp_query(const recv_dp_query *query)
{
    if (!query) {
        PR_ERR("Param is null.");
        return -2;
    }
    uint8_t tp = 0;
    GRP_SCE_DP_QUERY_CB cb = nullptr;
    if (scene_linkage_svc_subdev_get_dev_tp(query->cid, &tp) == 0) {
        std::lock_guard<std::mutex> g(s_mu);
        for (int i = 0; i < s_cb_num; i++)
            if (s_cbs[i].dev_tp == tp)
                cb = s_cbs[i].cb;
    }
    if (cb) {
        cb(query);
        return 0;
    }
    DEV_DP_QUERY_CB app = get_gw_cntl()->cbs.dev_dp_query_cb;
    if (app)
        app(query);
    return 0;
}

void group_scene_base_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cb_num = 0;
}
