// Configuration backup: the backup timer, the procedure that lets the client write its files, packs,
// compresses, encrypts and uploads the archive, and the occasions that arm the timer.
#include "fault_replace_priv.h"

#include "fault_replace_archive.h"
#include "fault_replace_http.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <stdio.h>
#include <string.h>

namespace {

#define BACKUP_CONTENT_TYPE "application/txt"
#define BACKUP_DELAY_MIN_S 900u
#define BACKUP_DELAY_MAX_S 604800u
#define MANUAL_DELAY_DEF_S 30

enum proc_end { END_OK, END_RETRY, END_NO_RETRY };

void backup_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg) { fault_replace_backup_proc((gw_flt_rpl_cntl *)arg); }

void build_meta(uint8_t *meta, uint8_t tar_type, uint16_t app_ver)
{
    memset(meta, 0, FAULT_REPLACE_META_LEN);
    meta[0] = 0x55;
    meta[1] = 0xAA;
    meta[2] = 0xAA;
    meta[3] = 0x55;
    meta[4] = 1;
    meta[6] = tar_type;
    meta[7] = (uint8_t)(app_ver & 0xff);
    meta[8] = (uint8_t)(app_ver >> 8);
}

// Steps 5 to 12 of the procedure: the outcome decides the next delay.
proc_end run_backup(gw_flt_rpl_cntl *c, int *result)
{
    if (!c->cbs.gw_flt_rpl_back_cb) {
        PR_ERR("gw_app_log_path_cb is null.");
        *result = -1;
        return END_NO_RETRY;
    }
    uint16_t app_ver = 0;
    int rt = c->cbs.gw_flt_rpl_back_cb(&app_ver);
    if (rt != 0) {
        PR_ERR("gw_flt_rpl_back_cb call fail.");
        *result = rt;
        return END_NO_RETRY;
    }
    PR_NOTICE("gw_flt_rpl_back_cb success.");
    kora_gw_flt_rpl_cfg_backup();
    kora_fr_tar_finish();
    const char *name;
    if (c->tar_type == 0) {
        kora_fr_gzip_tar_file();
        name = c->gz_name;
    } else if (c->tar_type == 1) {
        name = c->tar_name;
    } else {
        PR_ERR("unsupported tar type %d.", c->tar_type);
        return END_OK;
    }
    cJSON *answer = nullptr;
    rt = http_get_config_backup_filepath(name, BACKUP_CONTENT_TYPE, &answer);
    if (rt != 0) {
        PR_ERR("http_get_config_backup_filepath call fail.");
        *result = rt;
        return END_RETRY;
    }
    PR_NOTICE("http_get_config_backup_filepath success.");
    cJSON *headers = cJSON_GetObjectItem(answer, "headers");
    cJSON *url = cJSON_GetObjectItem(answer, "url");
    cJSON *alloc = cJSON_GetObjectItem(answer, "allocateId");
    cJSON *lkey = cJSON_GetObjectItem(answer, "localKey");
    const char *missing = !cJSON_IsObject(headers)  ? "cJSON_GetObjectItem(result, \"headers\")"
                          : !cJSON_IsString(url)    ? "cJSON_GetObjectItem(result, \"url\")"
                          : !cJSON_IsString(alloc)  ? "cJSON_GetObjectItem(result, \"allocateId\")"
                          : !cJSON_IsString(lkey)   ? "cJSON_GetObjectItem(result, \"localKey\")"
                                                    : nullptr;
    if (missing) {
        // An answer without its upload details cannot have stored anything: try again later.
        PR_ERR("%s null", missing);
        cJSON_Delete(answer);
        *result = -9;
        return END_RETRY;
    }
    char path[FAULT_REPLACE_PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", c->work_path, name) >= FAULT_REPLACE_PATH_MAX) {
        cJSON_Delete(answer);
        *result = -2;
        return END_NO_RETRY;
    }
    uint8_t *meta = (uint8_t *)pal_malloc(FAULT_REPLACE_META_LEN);
    if (!meta) {
        PR_ERR("Malloc err.");
        cJSON_Delete(answer);
        *result = -3;
        return END_NO_RETRY;
    }
    build_meta(meta, c->tar_type, app_ver);
    fr_oss_put_config cfg = {url->valuestring, lkey->valuestring, alloc->valuestring};
    rt = http_put_backup_file_to_oss(&cfg, headers, path, meta, FAULT_REPLACE_META_LEN);
    pal_free(meta);
    proc_end end = END_OK;
    if (rt != 0) {
        PR_ERR("http_put_backup_file_to_oss call fail.");
        end = END_RETRY;
    } else {
        rt = http_save_backup_filepath(alloc->valuestring, name, BACKUP_CONTENT_TYPE);
        if (rt != 0) {
            PR_ERR("http_save_backup_filepath call fail.");
            end = END_RETRY;
        }
    }
    cJSON_Delete(answer);
    if (end != END_OK) {
        *result = rt;
        return end;
    }
    int exist = 0;
    if (wd_common_exist(FAULT_REPLACE_BAKUP_FLAG_KEY, &exist) == 0 && !exist) {
        PR_NOTICE("Never back up,set back flag.");
        uint8_t one[4] = {1, 0, 0, 0};
        wd_common_write(FAULT_REPLACE_BAKUP_FLAG_KEY, one, sizeof one);
    }
    PR_NOTICE("=======back up success=======.");
    *result = 0;
    return END_OK;
}

} // namespace

int fr_backup_allowed(void)
{
    int st = 0;
    int rt = fr_stat_read(FAULT_REPLACE_STAT_KEY, &st);
    if (rt == -6) {
        PR_NOTICE("stat not found ,set back up.");
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_BACKUP);
        return rt;
    }
    if (rt != 0) {
        PR_ERR("stat db read err.");
        return -1;
    }
    if (st == FAULT_REPLACE_STAT_NORMAL) {
        PR_NOTICE("stat normal ,set back up.");
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_BACKUP);
        return 0;
    }
    if (st == FAULT_REPLACE_STAT_STAGE1 || st == FAULT_REPLACE_STAT_STAGE2) {
        PR_NOTICE("stat restore ,do not back up.");
        return -1;
    }
    return 0;
}

int fault_replace_backup_timer_start(void)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!c || !fault_replace_is_enabled()) {
        PR_ERR("Fault replace is not enabled");
        return -1;
    }
    PR_NOTICE("start config back up timer delay 7 days.");
    int rt = fr_backup_allowed();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    if (pal_sw_timer_is_running(c->backup_timer) != 1)
        fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_PERIOD_MS);
    return 0;
}

int fault_replace_backup_delay_start(uint32_t seconds)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!c)
        return -1;
    uint32_t ms;
    if (seconds == (uint32_t)-1) {
        ms = FAULT_REPLACE_BACKUP_DELAY_MS;
    } else if (seconds < BACKUP_DELAY_MIN_S || seconds > BACKUP_DELAY_MAX_S) {
        PR_NOTICE("config back up delay time:%d seconds out of range,set default:%d seconds.", (int)seconds,
                  (int)BACKUP_DELAY_MIN_S);
        ms = FAULT_REPLACE_BACKUP_DELAY_MS;
    } else {
        ms = seconds * 1000u;
    }
    int rt = fr_backup_allowed();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    fr_backup_timer_once(c, ms);
    return 0;
}

int kora_gw_fault_replace_backup_delay_start(uint32_t seconds) { return fault_replace_backup_delay_start(seconds); }

int fr_backup_cmd_cb(cJSON *data)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!data || !c) {
        PR_ERR("param is invalid.");
        return -2;
    }
    int delay = MANUAL_DELAY_DEF_S;
    cJSON *d = cJSON_GetObjectItem(data, "data");
    cJSON *n = d ? cJSON_GetObjectItem(d, "delay") : nullptr;
    if (cJSON_IsNumber(n) && n->valuedouble >= 0 && n->valuedouble <= BACKUP_DELAY_MAX_S)
        delay = n->valueint;
    PR_NOTICE("manual backup delay time is %d", delay);
    fr_backup_timer_once(c, (uint32_t)delay * 1000u);
    return 0;
}

int fr_cfg_change_cb(void *)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!c)
        return 0;
    PR_NOTICE("start config back up timer delay.");
    int rt = fr_backup_allowed();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return 0;
    }
    fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_DELAY_MS);
    return 0;
}

void fr_backup_timer_cb(TIMER_ID, void *arg)
{
    gw_flt_rpl_cntl *c = (gw_flt_rpl_cntl *)arg;
    PR_NOTICE("start config back up11.");
    if (get_gw_ext_stat() != GW_EXT_STAT_NORMAL) {
        // A restore or a firmware upgrade is in progress: leave it alone and come back later.
        fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_RETRY_MS);
        return;
    }
    set_gw_ext_stat(GW_EXT_STAT_BACKUP);
    int rt = fr_pool_run(backup_job, c);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_temp_add error:%d", rt);
        fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_RETRY_MS);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
}

void fault_replace_backup_proc(gw_flt_rpl_cntl *c)
{
    if (!c) {
        PR_ERR("arg is null.");
        return;
    }
    PR_NOTICE("start config back up22.");
    if (g_fr_backup_running) {
        PR_NOTICE("already in back up process,retry after 1 hour.");
        fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_BUSY_MS);
        return;
    }
    g_fr_backup_running = 1;
    kora_fr_del_tar_file();
    uint32_t bound = 0, unbound = 0;
    gw_rpl_ext_dev_num_get(&bound, &unbound);
    if (bound == 0 && unbound == 0) {
        PR_NOTICE("gateway not have device, skip back up process");
        fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_PERIOD_MS);
        g_fr_backup_running = 0;
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        return;
    }
    int result = 0;
    proc_end end = run_backup(c, &result);
    fault_replace_temp_files_clear();
    uint32_t delay;
    if (end == END_RETRY) {
        if (c->retry_times > 2) {
            PR_NOTICE("retry_times:%d,retry 15min later", c->retry_times);
            delay = FAULT_REPLACE_BACKUP_DELAY_MS;
        } else {
            c->retry_times++;
            PR_NOTICE("retry_times:%d,retry 5min later", c->retry_times);
            delay = FAULT_REPLACE_BACKUP_RETRY_MS;
        }
    } else if (end == END_NO_RETRY) {
        PR_NOTICE("local config fail,do not retry,start 7 day timer backup.");
        delay = FAULT_REPLACE_BACKUP_PERIOD_MS;
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    } else {
        PR_NOTICE("7 day timer backup.");
        c->retry_times = 0;
        delay = FAULT_REPLACE_BACKUP_PERIOD_MS;
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    if (c->cbs.gw_flt_rpl_back_up_done_notify_cb)
        c->cbs.gw_flt_rpl_back_up_done_notify_cb(result);
    fr_backup_timer_once(c, delay);
    g_fr_backup_running = 0;
}
