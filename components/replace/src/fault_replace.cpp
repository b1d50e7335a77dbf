// Fault replacement control: the control block, the stored states, the subscriptions and cloud
// commands, and the small operations other subsystems call.
#include "fault_replace_priv.h"

#include "base_event.h"
#include "fault_replace_archive.h"
#include "rpl_jobs.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

std::atomic<uint8_t> g_fr_backup_running{0};
std::atomic<int> g_fr_report_retry{0};

namespace {

gw_flt_rpl_cntl *s_cntl = nullptr;
std::atomic<int> s_enabled{0};
std::atomic<int> s_self_rc{0};
char s_def_path[FAULT_REPLACE_PATH_MAX] = FAULT_REPLACE_DEF_PATH;

// The module's jobs on the pool, ended by its deinit.
rpl_jobs s_jobs;

std::mutex s_mac_mu;
FAULT_REPLACE_NCP_MAC_GET_CB s_mac_get = nullptr;
FAULT_REPLACE_NCP_MAC_SET_CB s_mac_set = nullptr;

#define FR_STAT_VAL_LEN 8

int dev_reset_cb(void *data)
{
    int type = (int)(intptr_t)data;
    if (type == 1 || type == 2)
        return 0;
    if (fr_stat_write(FAULT_REPLACE_LAST_STAT_KEY, E_LAST_STAT_NORMAL) != 0)
        PR_ERR("Error __gw_flt_rpl_last_status_set E_LAST_STAT_NORMAL.");
    return 0;
}

const struct {
    const char *name;
    EVENT_SUBSCRIBE_CB cb;
} SUBS[] = {
    {"dev.bind", fr_cfg_change_cb},  {"dev.unbind", fr_cfg_change_cb},
    {"grp.sce.sto", fr_cfg_change_cb}, {FAULT_REPLACE_EVT_SYNC_DONE, fr_sync_done_cb},
    {"dev.reset", dev_reset_cb},
};

const struct {
    const char *req_type;
    MQC_EXT_PROTO_CB cb;
} PRO22[] = {
    {"gwCfgRestore", fr_restore_cmd_cb},
    {"gateway_replace_mac", fr_replace_mac_cmd_cb},
    {"gateway_self_recovery", fr_self_recovery_cmd_cb},
};

void cntl_release(gw_flt_rpl_cntl *c)
{
    TIMER_ID *tms[] = {&c->backup_timer, &c->restore_stage2_timer, &c->app_stage2_timer};
    for (TIMER_ID *t : tms)
        if (*t)
            pal_sw_timer_delete(*t);
    for (const auto &s : SUBS)
        qx_unsubscribe_event(s.name, FAULT_REPLACE_EVT_SUB, s.cb);
    for (const auto &p : PRO22)
        mqc_pro22_unreg_ext_proto(p.req_type);
    mqc_ng_unreg_ext_proto("fault_replace_backup");
    pal_free(c);
}

int start_steps(gw_flt_rpl_cntl *c)
{
    // The pool hands out handles for the life of the process: one serves every start.
    static GW_THREAD_POOL_TEMP_HDL_S *pool = nullptr;
    int ret = gw_thread_pool_init();
    if (ret == 0 && !pool)
        ret = gw_thread_pool_temp_get(&pool);
    c->pool = pool;
    if (ret == 0)
        ret = sys_add_timer(fr_backup_timer_cb, c, &c->backup_timer);
    if (ret == 0)
        ret = sys_add_timer(fr_restore_stage2_timer_cb, c, &c->restore_stage2_timer);
    if (ret == 0)
        ret = sys_add_timer(fr_app_stage2_timer_cb, c, &c->app_stage2_timer);
    for (size_t i = 0; ret == 0 && i < 3; i++)
        ret = qx_subscribe_event(SUBS[i].name, FAULT_REPLACE_EVT_SUB, SUBS[i].cb, SUBSCRIBE_TYPE_NORMAL);
    if (ret == 0) {
        int r = gw_rpl_ext_mtr_fabric_subscribe(fr_cfg_change_cb);
        if (r != 0)
            PR_ERR("GW_EVT_MTR_FABRIC_CHANGED faild:%d.", r);
    }
    for (size_t i = 3; ret == 0 && i < sizeof SUBS / sizeof SUBS[0]; i++)
        ret = qx_subscribe_event(SUBS[i].name, FAULT_REPLACE_EVT_SUB, SUBS[i].cb, SUBSCRIBE_TYPE_NORMAL);
    for (size_t i = 0; ret == 0 && i < sizeof PRO22 / sizeof PRO22[0]; i++)
        ret = mqc_pro22_reg_ext_proto(PRO22[i].req_type, PRO22[i].cb);
    if (ret == 0) {
        int r = mqc_ng_reg_ext_proto("fault_replace_backup", fr_backup_cmd_cb);
        if (r != 0)
            PR_ERR("ret:%d", r);
    }
    return ret;
}

} // namespace

gw_flt_rpl_cntl *fr_cntl(void) { return s_cntl; }

int fr_self_rc_flag_get(void) { return s_self_rc.load(); }
void fr_self_rc_flag_set(int on) { s_self_rc = on ? 1 : 0; }

int fr_stat_write(const char *key, int value)
{
    uint8_t buf[FR_STAT_VAL_LEN] = {0};
    snprintf((char *)buf, sizeof buf, "%d", value);
    return wd_common_write(key, buf, FR_STAT_VAL_LEN);
}

int fr_stat_read(const char *key, int *value)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(key, &data, &len);
    if (rt != 0)
        return rt;
    char num[FR_STAT_VAL_LEN + 1] = "";
    memcpy(num, data, len < FR_STAT_VAL_LEN ? len : FR_STAT_VAL_LEN);
    wd_common_free(data);
    *value = atoi(num);
    return 0;
}

int fr_stopping(void) { return s_jobs.stopping.load() ? 1 : 0; }

void fr_sleep_ms(uint32_t ms)
{
    uint64_t end = uni_time_get_uptime_ms() + ms;
    while (uni_time_get_uptime_ms() < end && !s_jobs.stopping)
        pal_system_sleep(10);
}

void fr_reboot(const char *reason)
{
    PR_NOTICE("%s", reason);
    fr_sleep_ms(1000);
    fr_sleep_ms(4000);
    if (s_jobs.stopping) {
        PR_NOTICE("module stopped: no reboot");
        return; // the stored state makes the next start resume
    }
    if (gw_rpl_ext_reboot() != 0) {
        pal_system_reset();
        // Ended as a reboot ends it: the other threads still run, so no exit handlers or static
        // destructors.
        fflush(nullptr);
        _exit(0);
    }
}

int fr_pool_run_delay(GW_THREAD_TEMP_CB job, void *arg, uint32_t delay_s, void (*drop)(void *arg))
{
    gw_flt_rpl_cntl *c = s_cntl;
    if (!c)
        return -1;
    return rpl_jobs_add(&s_jobs, c->pool, job, arg, delay_s, drop);
}

int fr_pool_run(GW_THREAD_TEMP_CB job, void *arg) { return fr_pool_run_delay(job, arg, 0, nullptr); }

void fr_backup_timer_once(gw_flt_rpl_cntl *c, uint32_t ms)
{
    int rt = sys_start_timer(c->backup_timer, ms, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("sys_start_timer error:%d", rt);
}

int fault_replace_init(const gw_flt_rpl_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("%s null", "gw_flt_rpl_cbs");
        return -2;
    }
    if (!cbs->gw_flt_rpl_back_cb) {
        PR_ERR("%s null", "gw_flt_rpl_cbs->gw_flt_rpl_back_cb");
        return -2;
    }
    if (!cbs->gw_flt_rpl_back_up_done_notify_cb) {
        PR_ERR("%s null", "gw_flt_rpl_cbs->gw_flt_rpl_back_up_done_notify_cb");
        return -2;
    }
    if (!cbs->gw_flt_rpl_restore_notify_cb) {
        PR_ERR("%s null", "gw_flt_rpl_cbs->gw_flt_rpl_restore_notify_cb");
        return -2;
    }
    if (s_cntl) {
        PR_NOTICE("Already inited.");
        return 0;
    }
    gw_flt_rpl_cntl *c = (gw_flt_rpl_cntl *)pal_calloc(1, sizeof *c);
    if (!c) {
        PR_ERR("Malloc err.");
        return -3;
    }
    c->cbs = *cbs;
    snprintf(c->work_path, sizeof c->work_path, "%s", s_def_path);
    snprintf(c->tar_name, sizeof c->tar_name, "%s", FAULT_REPLACE_TAR_NAME);
    snprintf(c->gz_name, sizeof c->gz_name, "%s", FAULT_REPLACE_GZ_NAME);
    c->tar_type = 0;

    rpl_jobs_open(&s_jobs);
    int ret = start_steps(c);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        cntl_release(c);
        return ret;
    }
    s_cntl = c;

    int exist = 0;
    bool want = wd_common_exist(FAULT_REPLACE_BAKUP_FLAG_KEY, &exist) != 0 || !exist;
    if (want)
        PR_NOTICE("Never back up,need backup");
    int last = 0;
    if (fr_stat_read(FAULT_REPLACE_LAST_STAT_KEY, &last) == 0 && last != 0)
        PR_WARN("Gw fault is recover");

    int stat = 0;
    int rt = fr_stat_read(FAULT_REPLACE_STAT_KEY, &stat);
    if (rt == -6) {
        PR_NOTICE("stat not found ,set back up.");
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    } else if (rt == 0) {
        PR_NOTICE("fault replace stat:%d.", stat);
        switch (stat) {
        case FAULT_REPLACE_STAT_BACKUP:
            PR_NOTICE("back up stat ,need backup ");
            want = true;
            break;
        case FAULT_REPLACE_STAT_STAGE1:
            PR_NOTICE("restore stat stage 1 ,set normal.");
            fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
            break;
        case FAULT_REPLACE_STAT_STAGE2:
            rt = sys_start_timer(c->restore_stage2_timer, 1000, TIMER_ONCE);
            if (rt != 0)
                PR_ERR("sys_start_timer error:%d", rt);
            set_gw_ext_stat(GW_EXT_STAT_RESTORE);
            want = false;
            break;
        case FAULT_REPLACE_STAT_DONE:
        case FAULT_REPLACE_STAT_DONE_FAILED:
            fr_finish_step(c, stat);
            break;
        default:
            break;
        }
    }
    if (get_gw_ext_stat() != GW_EXT_STAT_RESTORE)
        fault_replace_temp_files_clear();

    if (want) {
        PR_NOTICE("back up after 15 min");
        rt = sys_start_timer(c->backup_timer, FAULT_REPLACE_BACKUP_DELAY_MS, TIMER_ONCE);
    } else {
        rt = sys_start_timer(c->backup_timer, FAULT_REPLACE_BACKUP_PERIOD_MS, TIMER_CYCLE);
    }
    if (rt != 0)
        PR_ERR("sys_start_timer error:%d", rt);
    return 0;
}

void fault_replace_deinit(void)
{
    gw_flt_rpl_cntl *c = s_cntl;
    if (!c)
        return;
    // The jobs use the block: they end first (the timers may still fire meanwhile, and find the
    // pool closed to them).
    rpl_jobs_stop(&s_jobs);
    s_cntl = nullptr;
    if (c->timer_result_report)
        pal_sw_timer_delete(c->timer_result_report);
    pal_free(c->result_info);
    fr_restore_info_free(c);
    pal_free(c->self_rc_url);
    pal_free(c->self_rc_key);
    cntl_release(c);
    s_self_rc = 0;
    g_fr_backup_running = 0;
    g_fr_report_retry = 0;
}

int fault_replace_set_path(const char *path)
{
    if (!path) {
        PR_ERR("%s null", "path");
        return -2;
    }
    if (strlen(path) >= 224) {
        PR_ERR("path is too long");
        return -2;
    }
    snprintf(s_def_path, sizeof s_def_path, "%s", path);
    return 0;
}

int fault_replace_tar_type_set(int type)
{
    if (!s_cntl) {
        PR_ERR("Fault replace module not inited.");
        return -1;
    }
    if (type != 0 && type != 1) {
        PR_ERR("unsupported tar_type:%d.", type);
        return -1;
    }
    s_cntl->tar_type = (uint8_t)type;
    return 0;
}

const char *fault_replace_work_path_get(void)
{
    return s_cntl ? s_cntl->work_path : s_def_path;
}

void fault_replace_enable(void) { s_enabled = 1; }

int fault_replace_is_enabled(void) { return s_enabled.load(); }

int fault_replace_stat_clear(void)
{
    int rt = fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    if (rt != 0)
        PR_ERR("wd_common_write err:%d", rt);
    return rt;
}

int fault_replace_stat_get(void)
{
    int st = 0;
    return fr_stat_read(FAULT_REPLACE_STAT_KEY, &st) == 0 ? st : FAULT_REPLACE_STAT_NORMAL;
}

int fault_replace_is_restoring(void)
{
    int st = fault_replace_stat_get();
    return st == FAULT_REPLACE_STAT_STAGE1 || st == FAULT_REPLACE_STAT_STAGE2;
}

int fault_replace_last_stat_is_set(void)
{
    int st = 0;
    return fr_stat_read(FAULT_REPLACE_LAST_STAT_KEY, &st) == 0 && st != 0;
}

int fault_replace_upgrade_allowed(void)
{
    uint8_t st = get_gw_ext_stat();
    if (st == GW_EXT_STAT_BACKUP || st == GW_EXT_STAT_RESTORE) {
        PR_NOTICE("Gateway stat is %d, not upgrade.", st);
        return 0;
    }
    return 1;
}

int fault_replace_backup_timer_is_running(void)
{
    return s_cntl && pal_sw_timer_is_running(s_cntl->backup_timer) == 1 ? 1 : 0;
}

void fault_replace_temp_files_clear(void)
{
    kora_fr_del_gz_file();
    kora_fr_del_tar_file();
    kora_gw_flt_rpl_cfg_clear();
}

int fault_replace_archive_file_add(const char *name, const char *folder)
{
    return kora_fr_tar_add_file(name, folder);
}

int fault_replace_archive_file_extract(const char *name, const char *folder)
{
    gw_flt_rpl_cntl *c = s_cntl;
    if (c && c->restore && c->restore->legacy)
        return kora_fr_copy_from_rf_dir(name, folder);
    return kora_fr_untar_file(name, folder);
}

void fault_replace_ncp_mac_cbs_register(FAULT_REPLACE_NCP_MAC_GET_CB get, FAULT_REPLACE_NCP_MAC_SET_CB set)
{
    if (!get || !set)
        return;
    std::lock_guard<std::mutex> g(s_mac_mu);
    s_mac_get = get;
    s_mac_set = set;
}

void fault_replace_ncp_mac_cbs_get(FAULT_REPLACE_NCP_MAC_GET_CB *get, FAULT_REPLACE_NCP_MAC_SET_CB *set)
{
    std::lock_guard<std::mutex> g(s_mac_mu);
    if (get)
        *get = s_mac_get;
    if (set)
        *set = s_mac_set;
}

int kora_gw_flt_rpl_ncp_mac_set(const char *mac)
{
    if (!mac)
        return -2;
    char buf[17] = "";
    snprintf(buf, sizeof buf, "%s", mac);
    return wd_common_write(FAULT_REPLACE_NCP_MAC_KEY, (const uint8_t *)buf, sizeof buf);
}

int kora_gw_flt_rpl_ncp_mac_get(char mac[17])
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(FAULT_REPLACE_NCP_MAC_KEY, &data, &len);
    if (rt != 0)
        return rt;
    memset(mac, 0, 17);
    memcpy(mac, data, len < 16 ? len : 16);
    wd_common_free(data);
    return mac[0] ? 0 : -6;
}
