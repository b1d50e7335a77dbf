// Self recovery (a gateway restores a given backup onto itself and reports with the command's id)
// and the coordinator MAC replacement commanded by the cloud.
#include "fault_replace_priv.h"

#include "fault_replace_archive.h"
#include "fault_replace_http.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

#define SELF_RC_ID_KEY "flt_self_rc_id"
#define MAC_CHECK_DELAY_S 8
#define MAC_LEN 16

std::mutex s_prev_mu;
char s_prev_mac[MAC_LEN + 1] = "";

char *dup_text(const char *t)
{
    size_t n = strlen(t);
    char *d = (char *)pal_malloc(n + 1);
    if (d)
        memcpy(d, t, n + 1);
    return d;
}

int self_rc_id(void)
{
    int id = 0;
    fr_stat_read(SELF_RC_ID_KEY, &id);
    return id;
}

// The end of a self recovery: the outcome reported with the command's id, the client told, the
// gateway back to normal.
void self_rc_end(gw_flt_rpl_cntl *c, const char *reason)
{
    http_recover_status_report(self_rc_id(), reason);
    if (c->cbs.gw_flt_rpl_restore_done_cb)
        c->cbs.gw_flt_rpl_restore_done_cb(reason ? 1 : 0);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    fr_self_rc_flag_set(0);
    fault_replace_temp_files_clear();
    fr_restore_info_free(c);
    PR_NOTICE("clear self recovery temp file.");
}

void restore_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg) { fault_replace_restore_proc((gw_flt_rpl_cntl *)arg); }

void mac_report_fail(int id, const char *why) { http_replace_mac_result_report(id, nullptr, why); }

void mac_check_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    char *text = (char *)arg;
    cJSON *data = cJSON_Parse(text);
    pal_free(text);
    if (!data) {
        PR_ERR("cjson parse failed.");
        return;
    }
    FAULT_REPLACE_NCP_MAC_GET_CB get = nullptr;
    fault_replace_ncp_mac_cbs_get(&get, nullptr);
    char *cur = nullptr;
    if (get)
        get(&cur);
    cJSON *id = cJSON_GetObjectItem(data, "id");
    cJSON *msg = cJSON_GetObjectItem(data, "message");
    int cmd_id = cJSON_IsNumber(id) ? id->valueint : 0;
    char prev[MAC_LEN + 1];
    {
        std::lock_guard<std::mutex> g(s_prev_mu);
        memcpy(prev, s_prev_mac, sizeof prev);
        s_prev_mac[0] = 0;
    }
    if (cur && cJSON_IsString(msg) && !strcmp(cur, msg->valuestring)) {
        PR_NOTICE("update zigbee mac success.");
        http_replace_mac_result_report(cmd_id, prev, nullptr);
    } else {
        PR_ERR("update zigbee mac failed.");
        mac_report_fail(cmd_id, "Replace failed.");
    }
    cJSON_Delete(data);
    fr_reboot("replace zigbee mac ending, will reboot soon...");
}

} // namespace

int fr_self_recovery_cmd_cb(cJSON *data)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!c)
        return -1;
    PR_NOTICE("device self recovery notify,notify gw <==");
    cJSON *id = data ? cJSON_GetObjectItem(data, "id") : nullptr;
    if (!cJSON_IsNumber(id)) {
        PR_ERR("not have id");
        return -2;
    }
    fr_stat_write(SELF_RC_ID_KEY, id->valueint);
    uint8_t st = get_gw_ext_stat();
    if (st != GW_EXT_STAT_NORMAL) {
        PR_ERR("Gateway status is not normal, return,stat:%d.", st);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
        fr_self_rc_flag_set(0);
        http_recover_status_report(id->valueint, "Current status is not allowed");
        return -1;
    }
    set_gw_ext_stat(GW_EXT_STAT_RESTORE);
    fr_self_rc_flag_set(1);
    cJSON *url = cJSON_GetObjectItem(data, "url");
    if (cJSON_IsString(url)) {
        pal_free(c->self_rc_url);
        c->self_rc_url = dup_text(url->valuestring);
    }
    cJSON *enc = cJSON_GetObjectItem(data, "encryption");
    cJSON *key = enc ? cJSON_GetObjectItem(enc, "key") : nullptr;
    if (cJSON_IsString(key)) {
        if (c->self_rc_key) {
            memset(c->self_rc_key, 0, strlen(c->self_rc_key));
            pal_free(c->self_rc_key);
        }
        c->self_rc_key = dup_text(key->valuestring);
    }
    PR_NOTICE("Gateway sele recovery start");
    return fr_pool_run(restore_job, c);
}

// The stage-2 worker of a self recovery: the restored devices are loaded; the sub-devices are
// synchronised next, and their end ("fr.sync.done") leads to step 2.
int fr_self_recovery_sync_start(gw_flt_rpl_cntl *c)
{
    fr_self_rc_flag_set(1);
    int rt = gw_rpl_ext_restore_dev_list();
    if (rt != 0) {
        PR_ERR("gw_restore_dev_list failed.");
        self_rc_end(c, "Local restore failed.");
        fr_reboot("reboot to take effect restore procedure.");
    }
    return rt;
}

void fr_self_recovery_stage2_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    gw_flt_rpl_cntl *c = (gw_flt_rpl_cntl *)arg;
    const char *reason = nullptr;
    if (c->cbs.gw_flt_rpl_restore_stage2_cb && c->cbs.gw_flt_rpl_restore_stage2_cb() != 0) {
        PR_ERR("__gateway_self_recovery_stage_2_cb fail.");
        reason = "Local restore failed.";
    }
    self_rc_end(c, reason);
    fr_reboot("reboot to take effect restore procedure.");
}

int fr_replace_mac_cmd_cb(cJSON *data)
{
    FAULT_REPLACE_NCP_MAC_GET_CB get = nullptr;
    FAULT_REPLACE_NCP_MAC_SET_CB set = nullptr;
    fault_replace_ncp_mac_cbs_get(&get, &set);
    if (!get || !set) {
        PR_ERR("not supported");
        return -1;
    }
    if (!data)
        return -2;
    cJSON *id = cJSON_GetObjectItem(data, "id");
    if (!cJSON_IsNumber(id)) {
        PR_ERR("not have id");
        return -2;
    }
    cJSON *msg = cJSON_GetObjectItem(data, "message");
    if (!cJSON_IsString(msg) || strlen(msg->valuestring) != MAC_LEN) {
        PR_ERR("message value get fail");
        return http_replace_mac_result_report(id->valueint, nullptr, "Input parm is invalid.");
    }
    char *cur = nullptr;
    get(&cur);
    if (!cur) {
        PR_ERR("current ncp mac get failed");
        return http_replace_mac_result_report(id->valueint, nullptr, "Replace failed.");
    }
    if (!strcmp(cur, msg->valuestring)) {
        PR_NOTICE("current ncp mac is same, not update mac");
        return http_replace_mac_result_report(id->valueint, nullptr, "Replace MAC is same.");
    }
    {
        std::lock_guard<std::mutex> g(s_prev_mu);
        snprintf(s_prev_mac, sizeof s_prev_mac, "%.16s", cur);
    }
    set(msg->valuestring);
    gw_flt_rpl_cntl *c = fr_cntl();
    char *text = cJSON_PrintUnformatted(data);
    if (!c || !text) {
        cJSON_free(text);
        return -3;
    }
    // The job frees the text with pal_free: hand it a copy from our allocator.
    char *copy = dup_text(text);
    cJSON_free(text);
    if (!copy)
        return -3;
    int rt = fr_pool_run_delay(mac_check_job, copy, MAC_CHECK_DELAY_S, pal_free);
    if (rt != 0)
        pal_free(copy);
    return rt;
}

namespace {

// The header of the downloaded object decides the archive's name and where its ciphertext begins.
int self_restore_header_cb(const uint8_t *data, uint32_t len, int *hlen, char *path, uint32_t size)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    gw_flt_rpl_restore_info *ri = c ? c->restore : nullptr;
    if (!ri)
        return -1;
    const uint8_t magic[4] = {0x55, 0xAA, 0xAA, 0x55};
    const char *name = FAULT_REPLACE_GZ_NAME;
    if (len >= FAULT_REPLACE_META_LEN && memcmp(data, magic, 4) == 0) {
        memcpy(ri->header, data, FAULT_REPLACE_META_LEN);
        *hlen = FAULT_REPLACE_META_LEN;
        name = ri->header[6] == 0 ? FAULT_REPLACE_GZ_NAME : FAULT_REPLACE_TAR_NAME;
    } else {
        PR_NOTICE("legacy pack.");
        ri->legacy = 1;
        *hlen = 0;
    }
    snprintf(path, size, "%s/%s", c->work_path, name);
    return 0;
}

} // namespace

void fault_replace_self_restore_proc(gw_flt_rpl_cntl *c)
{
    PR_NOTICE("start restore.");
    if (!c) {
        PR_ERR("arg is null.");
        return;
    }
    const char *reason = nullptr;
    int errcode = 0;
    fr_restore_info_free(c);
    gw_flt_rpl_restore_info *ri = (gw_flt_rpl_restore_info *)pal_calloc(1, sizeof *ri);
    if (!ri || snprintf(ri->dl_path, sizeof ri->dl_path, "%s/%s", c->work_path, FAULT_REPLACE_DOWNLOAD_NAME) >=
                   (int)sizeof ri->dl_path) {
        PR_ERR("__self_restore_info_init failed.");
        pal_free(ri);
        errcode = 12;
    } else {
        ri->header_len = FAULT_REPLACE_META_LEN;
        c->restore = ri;
    }
    uint16_t app_ver = 0;
    if (errcode == 0 && fr_backup_file_download(nullptr, self_restore_header_cb) != 0) {
        PR_ERR("fr_backup_file_download failed.");
        errcode = 6;
    }
    if (errcode == 0 && fr_restore_unpack(c, &app_ver) != 0) {
        PR_ERR("gw_flt_rpl_restore_notify_cb failed.");
        errcode = 4;
    }
    if (errcode == 0 && kora_gw_flt_rpl_cfg_restore(c->restore->legacy) != 0) {
        PR_ERR("gw_flt_rpl_restore_notify_cb failed.");
        reason = "Local restore failed.";
    }
    if (errcode == 0 && !reason) {
        if (!c->cbs.gw_flt_rpl_restore_notify_cb) {
            PR_ERR("gw_flt_rpl_restore_notify_cb is null.");
            reason = "Local restore failed.";
        } else if (c->cbs.gw_flt_rpl_restore_notify_cb(app_ver, &errcode) != 0) {
            PR_ERR("gw_flt_rpl_restore_notify_cb failed.");
            if (errcode == 0)
                reason = "Local restore failed.";
        }
    }
    if (errcode == 0 && !reason && __kora_gw_flt_rpl_dev_inf_load() != 0) {
        PR_ERR("__kora_gw_flt_rpl_dev_inf_load fail.");
        reason = "Local restore failed.";
    }
    if (errcode == 0 && !reason) {
        fr_self_rc_flag_set(1);
        if (gw_rpl_ext_restore_dev_list() == 0)
            return; // "fr.sync.done" leads to step 2
        PR_ERR("gw_restore_dev_list failed.");
        reason = "Local restore failed.";
    }
    // A step that failed with a code of its own is reported as a failed local restore.
    self_rc_end(c, reason ? reason : "Local restore failed.");
    (void)errcode;
}
