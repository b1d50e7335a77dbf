// The engineering service: its callback table, configuration upload check and start, the early
// init and the data reset of engineering mode, its upgrade gate and its DP command pair.
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_engineer_lan.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdlib.h>
#include <string.h>

#include <string>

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

// ---- engineering early init and reset ----

namespace {
#define ENGR_FOLDER_NAME "engineer/"
std::string s_folder;
std::atomic<int> s_ug_allow{1};
std::atomic<ENGR_DP_CMD_HANDLER> s_dp_handler{nullptr};
std::atomic<const void *> s_dev_ops{nullptr};
} // namespace

int gw_engineer_init_pre(void)
{
    PR_DEBUG("gw_engineer_init_pre ");
    char *path = wd_get_storage_path();
    if (!path) {
        PR_ERR("sto path is NULL");
        return -2;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_folder = std::string(path) + ENGR_FOLDER_NAME;
    }
    pal_free(path);
    // In engineering mode the LAN control gives way to the engineering agent; else nothing more.
    return gw_engineer_pre_proc();
}

const char *gw_engineer_folder_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_folder.c_str();
}

int gw_engineer_reset(void)
{
    return engr_gw_reset();
}

int gw_engineer_upgrade_allow(void)
{
    return s_ug_allow.load();
}

void gw_engineer_set_upgrade_allow(int allow)
{
    s_ug_allow = allow ? 1 : 0;
}

// ---- engineering DP command pair ----

int engr_smart_frame_send_cmd(struct sf_dp_cmd_desc *desc)
{
    ENGR_DP_CMD_HANDLER h = s_dp_handler.load();
    if (!desc || !h) {
        PR_ERR("engr dp cmd handler is null");
        return -1;
    }
    return h(desc);
}

int engr_smart_frame_reg_dev_ops(const void *ops)
{
    s_dev_ops = ops;
    return 0;
}

void engr_smart_frame_set_cmd_handler(ENGR_DP_CMD_HANDLER handler)
{
    s_dp_handler = handler;
}

const void *engr_smart_frame_get_dev_ops(void)
{
    return s_dev_ops.load();
}
