// Normal mode after an engineering period: the finish sync that turns the engineering records into
// normal ones, and the check that uploads the tool's cloud configuration once every sub-device is
// bound, with its retry timer.
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_netcfg_upper.h"

#include "cloud_operation.h"
#include "gw_cntl.h"
#include "kora_wifi_link.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "ws_db_gw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

#define ENGR_STAT_KEY "engineer_stat"
#define ENGR_CLOUD_CFG "cloud.config"
#define ENGR_ERR_NO_PATH (-30)
#define ENGR_UPLOAD_RETRY_MS 30000u
#define ENGR_UPLOAD_WAIT_MS 5000u
#define ENGR_UPLOAD_TRIES_AFTER_CHECK 2u

std::atomic<int (*)(const char *)> s_upload{nullptr};

// Upload state of the check: written by the check only while no timer exists, afterwards only by
// the timer's callback.
struct {
    char path[128];
    GW_ENGINEER_CHECK_CB done;
    uint32_t retry;
    TIMER_ID timer;
} s_chk;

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

// The value is stored as a decimal text with its terminating zero.
int stat_write(const char *value)
{
    return wd_common_write(ENGR_STAT_KEY, (const uint8_t *)value, (uint32_t)strlen(value) + 1);
}

int upload(const char *path)
{
    int (*up)(const char *) = s_upload.load();
    return up ? up(path) : gw_put_cloud_config(path);
}

void update_normal_pid(const char *product_id, uint8_t abi)
{
    GW_DESC_IF_S di;
    memset(&di, 0, sizeof di);
    int rt = wd_gw_desc_if_read(&di);
    if (rt != 0) {
        PR_ERR("desc read err:%d", rt);
        return;
    }
    PR_ERR("__update_normal_pid_after_engineer_finish:%s, %s, %d, %d", di.pid, product_id, di.abi, di.tp);
    snprintf(di.pid, sizeof di.pid, "%s", product_id);
    di.abi = abi;
    rt = wd_gw_desc_if_write(&di);
    if (rt != 0)
        PR_ERR("desc write err:%d", rt);
}

uint8_t nc_tp_of_link()
{
    KORA_WIFI_LINK_CFG_S c = kora_wifi_link_cfg_get();
    if (c.mthd != 0 && c.mthd != 3)
        return 0;
    if (c.start_mode == 1 || c.start_mode == 3)
        return 1;
    if (c.start_mode == 0 || c.start_mode == 2)
        return 2;
    return 0;
}

// ---- the record conversion, run under the record table's backup ----

struct pass_ctx {
    int fails;
};

int del_unbound(void *rec, uintptr_t user)
{
    pass_ctx *ctx = (pass_ctx *)user;
    const char *id = nullptr;
    int32_t *bind = nullptr;
    if (netcfg_subdev_rec_fields(rec, &id, nullptr, &bind) != 0 || !id || !bind)
        return ctx->fails++, NETCFG_UPPER_NOT_READY;
    if (*bind != 0)
        return 0;
    int rt = netcfg_subdev_sto_delete(id);
    if (rt != 0) {
        PR_ERR("dev del err:%d, id:%s", rt, id);
        ctx->fails++;
    }
    return rt;
}

int set_unbound(void *rec, uintptr_t user)
{
    pass_ctx *ctx = (pass_ctx *)user;
    int32_t *bind = nullptr;
    if (netcfg_subdev_rec_fields(rec, nullptr, nullptr, &bind) != 0 || !bind)
        return ctx->fails++, NETCFG_UPPER_NOT_READY;
    if (*bind == 0)
        return 0;
    *bind = 0;
    int rt = netcfg_subdev_sto_write(rec);
    if (rt != 0) {
        PR_ERR("dev write err:%d", rt);
        ctx->fails++;
    }
    return rt;
}

// Both passes are idempotent, so a failing one fails the update: the backup then restores the
// records and the whole sync runs again at the next start.
int load_devices(uintptr_t)
{
    PR_DEBUG("Begin Load Devices");
    pass_ctx ctx = {0};
    int rt = netcfg_subdev_sto_read_all(del_unbound, (uintptr_t)&ctx);
    if (rt != 0 || ctx.fails) {
        PR_ERR("traversal del unbind err:%d", rt);
        return rt != 0 ? rt : -1;
    }
    rt = netcfg_subdev_sto_read_all(set_unbound, (uintptr_t)&ctx);
    if (rt != 0 || ctx.fails) {
        PR_ERR("traversal set unbind err:%d", rt);
        return rt != 0 ? rt : -1;
    }
    return 0;
}

void upload_done(const char *path)
{
    int rt = stat_write("3");
    if (rt != 0) {
        PR_ERR("wd_common_write ret:%d", rt);
        return;
    }
    if (s_chk.done)
        s_chk.done(path);
    PR_DEBUG("engineer upload cloud config success");
}

void upload_retry(TIMER_ID timer, void *)
{
    int nw = get_gw_nw_status();
    if (nw != GW_NW_STAT_CLOUD) {
        PR_DEBUG("gw net stat:%d,gw stat:%d", nw, get_gw_cntl()->gw_wsm.stat);
        sys_start_timer(timer, ENGR_UPLOAD_WAIT_MS, TIMER_ONCE);
        return;
    }
    PR_DEBUG("eng_path:%s", s_chk.path);
    if (s_chk.retry > ENGR_UPLOAD_TRIES_AFTER_CHECK) {
        PR_DEBUG("try count more than necessary");
        return;
    }
    if (upload(s_chk.path) != 0) {
        s_chk.retry++;
        sys_start_timer(timer, ENGR_UPLOAD_RETRY_MS, TIMER_ONCE);
        return;
    }
    upload_done(s_chk.path);
}

} // namespace

void gw_engineer_set_cfg_upload(int (*up)(const char *path))
{
    s_upload = up;
}

int gw_engineer_finish_sync(const char *product_id, uint8_t abi)
{
    if (!product_id) {
        PR_ERR("Invalid Param. gw init fails");
        return -2;
    }
    int stat = 0;
    int rt = stat_read(&stat);
    if (rt != 0) {
        PR_ERR("wd_common_read err:%d", rt);
        return rt;
    }
    PR_DEBUG("engr stat %d", stat);
    if (stat != 1)
        return 0;
    update_normal_pid(product_id, abi);

    GW_WORK_STAT_MAG_S wsm;
    memset(&wsm, 0, sizeof wsm);
    wsm.stat = 1;
    wsm.nc_tp = nc_tp_of_link();
    rt = wd_gw_wsm_write(&wsm);
    if (rt != 0) {
        PR_ERR("wsm write err:%d", rt);
        return rt;
    }
    GW_ACTV_IF_S *ai = (GW_ACTV_IF_S *)pal_malloc(sizeof(GW_ACTV_IF_S));
    if (!ai)
        return -3;
    memset(ai, 0, sizeof *ai);
    rt = wd_gw_actv_if_write(ai);
    pal_free(ai);
    if (rt != 0) {
        PR_ERR("actv write err:%d", rt);
        return rt;
    }
    PR_DEBUG("Engineer need sync.\n");
    rt = netcfg_subdev_sto_set_with_backup(load_devices);
    if (rt != 0) {
        PR_ERR("engineer_sync_config ret:%d", rt);
        return rt;
    }
    rt = stat_write("2");
    if (rt != 0) {
        PR_ERR("wd_common_write ret:%d", rt);
        return rt;
    }
    PR_DEBUG("engineer sync success");
    return 0;
}

int gw_get_bind_status(int *out)
{
    if (!out)
        return -2;
    uint32_t bound = 0, unbound = 0;
    int rt = netcfg_subdev_dev_num(&bound, &unbound);
    if (rt != 0) {
        PR_ERR("wd_dev_if_read err:%d", rt);
        return rt;
    }
    *out = unbound == 0 ? 1 : 0;
    return 0;
}

int gw_put_cloud_config(const char *path)
{
    if (!path)
        return -2;
    char file[160];
    if (snprintf(file, sizeof file, "%s%s", path, ENGR_CLOUD_CFG) >= (int)sizeof file)
        return -2;
    if (!engr_path_check(file))
        return ENGR_ERR_NO_PATH;
    char *text = nullptr;
    int rt = kora_iot_read_file(file, &text);
    if (rt != 0) {
        PR_ERR("kora_iot_read_file:%s ret:%d", file, rt);
        return rt;
    }
    rt = iot_httpc_construction_config_upload(text);
    if (rt != 0)
        PR_ERR("kora_iot_put_cloud_config ret:%d", rt);
    pal_free(text);
    return rt;
}

int gw_engineer_check(const char *path, GW_ENGINEER_CHECK_CB cb)
{
    if (!path)
        return -2;
    PR_DEBUG("enter gw_engineer_check");
    int stat = 0;
    int rt = stat_read(&stat);
    if (rt != 0) {
        PR_ERR("engineer check wd_common_read err:%d", rt);
        return rt;
    }
    if (s_chk.timer) {
        // The retry timer owns the upload state from its creation on.
        PR_DEBUG("upload config timer already started");
        return 0;
    }
    snprintf(s_chk.path, sizeof s_chk.path, "%s", path);
    PR_INFO("gw_engr_to_normal g_engineer_path:%s", s_chk.path);
    s_chk.done = cb;
    PR_DEBUG("engr stat %d", stat);
    if (!engr_path_check(s_chk.path))
        return ENGR_ERR_NO_PATH;
    if (stat != 2)
        return 0;
    int all_bound = 0;
    rt = gw_get_bind_status(&all_bound);
    if (rt != 0) {
        PR_ERR("gw_get_bind_status ret:%d", rt);
        return rt;
    }
    if (!all_bound) {
        PR_DEBUG("sub device not fully bind");
        return 0;
    }
    rt = upload(s_chk.path);
    if (rt == 0) {
        PR_DEBUG("engineer upload cloud config success");
        rt = stat_write("3");
        if (rt != 0) {
            PR_ERR("wd_common_write ret:%d", rt);
            return rt;
        }
        if (cb)
            cb(s_chk.path);
        return 0;
    }
    PR_ERR("gw_put_cloud_config ret:%d", rt);
    s_chk.retry++;
    TIMER_ID tm = nullptr;
    rt = sys_add_timer(upload_retry, nullptr, &tm);
    if (rt != 0) {
        PR_ERR("gw put cloud config add timer fail, ret:%i", rt);
        return rt;
    }
    rt = sys_start_timer(tm, ENGR_UPLOAD_RETRY_MS, TIMER_ONCE);
    if (rt != 0) {
        pal_sw_timer_delete(tm);
        PR_ERR("sys start time fail");
        return rt;
    }
    s_chk.timer = tm;
    return 0;
}

TIMER_ID gw_engineer_upload_timer_get(void)
{
    return s_chk.timer;
}

void gw_engineer_upload_state_reset(void)
{
    if (s_chk.timer)
        pal_sw_timer_delete(s_chk.timer);
    memset(&s_chk, 0, sizeof s_chk);
}
