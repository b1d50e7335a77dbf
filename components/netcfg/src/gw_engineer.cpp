// The engineering service's callback table, configuration upload check and start.
#include "gw_engineer.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"

#include <atomic>
#include <mutex>
#include <stdlib.h>
#include <string.h>

namespace {

#define ENGR_STAT_KEY "engineer_stat"

std::mutex s_mu;
GW_ENGR_CBS_S s_cbs;
bool s_has_cbs = false;
std::atomic<int (*)(const char *)> s_upload{nullptr};
std::atomic<int> s_started{0};

int stat_read(int *stat)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(ENGR_STAT_KEY, &data, &len);
    if (rt != 0)
        return rt;
    char num[12] = "";
    memcpy(num, data, len < sizeof num - 1 ? len : sizeof num - 1);
    wd_common_free(data);
    *stat = atoi(num);
    return 0;
}

} // namespace

int gw_engr_init_cbs(const GW_ENGR_CBS_S *cbs)
{
    if (!cbs)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = *cbs;
    s_has_cbs = true;
    return 0;
}

const GW_ENGR_CBS_S *gw_engr_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_has_cbs ? &s_cbs : nullptr;
}

int gw_engineer_check(const char *path, GW_ENGINEER_CHECK_CB cb)
{
    if (!path)
        return -2;
    int stat = 0;
    if (stat_read(&stat) != 0 || stat != 2)
        return 0;
    int (*upload)(const char *) = s_upload.load();
    int rt = upload ? upload(path) : -4;
    if (rt != 0) {
        PR_ERR("engineer cfg upload rt:%d", rt);
        return rt;
    }
    rt = wd_common_write(ENGR_STAT_KEY, (const uint8_t *)"3", 1);
    if (rt != 0)
        PR_ERR("wd_common_write err:%d", rt);
    if (cb)
        cb(path);
    return 0;
}

void gw_engineer_set_cfg_upload(int (*upload)(const char *path))
{
    s_upload = upload;
}

int gw_engineer_svc_init(void)
{
    s_started = 2;
    return 0;
}

int gw_engineer_svc_normal_init(const char *product_id, uint8_t abi)
{
    (void)abi;
    if (!product_id)
        return -2;
    s_started = 1;
    return 0;
}

int gw_engineer_svc_started(void)
{
    return s_started;
}
