// Restore across reboots: the cloud's restore notices, stage 1 (download, decrypt, unpack, the
// client's restore), the stage-2 notice to the cloud, the sub-device sync, the client's stage 2 and
// the final report with the coordinator MAC at the next start.
#include "fault_replace_priv.h"

#include "base_event.h"
#include "cloud_operation.h"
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

#define STAGE2_NOTICE_TRIES 18
#define STAGE2_NOTICE_GAP_MS 5000
#define RETRY_LATER_MS 3000
#define REPORT_RETRY_MS 5000
#define REPORT_RETRY_MAX 3

// Error codes of the transfer reports.
enum {
    EC_STATE = 1,
    EC_VERSION = 2,
    EC_UPGRADE = 3,
    EC_UNPACK = 4,
    EC_PATH = 5,
    EC_DOWNLOAD = 6,
    EC_SYNC = 7,
    EC_BAD_NOTICE = 8,
};

void restore_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg) { fault_replace_restore_proc((gw_flt_rpl_cntl *)arg); }

void fail_notice(int errcode)
{
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    http_device_config_restore_done_notify(errcode);
}

int download_config(gw_flt_rpl_cntl *c, const char *url, const char *key)
{
    fr_restore_info_free(c);
    gw_flt_rpl_restore_info *ri = (gw_flt_rpl_restore_info *)pal_calloc(1, sizeof *ri);
    char *k = ri ? (char *)pal_calloc(1, strlen(key) + 1) : nullptr;
    if (!ri || !k) {
        PR_ERR("Malloc err.");
        pal_free(ri);
        return -3;
    }
    memcpy(k, key, strlen(key));
    ri->key = k;
    snprintf(ri->iv, sizeof ri->iv, "%s", fault_replace_cipher_iv_get());
    ri->header_len = FAULT_REPLACE_META_LEN;
    if (snprintf(ri->dl_path, sizeof ri->dl_path, "%s/%s", c->work_path, FAULT_REPLACE_DOWNLOAD_NAME) >= FAULT_REPLACE_PATH_MAX)
        return -1;
    c->restore = ri;
    ri->dl_file = fr_file_open_private(ri->dl_path, "w+b");
    if (!ri->dl_file) {
        PR_ERR("fail to creat file:%s", ri->dl_path);
        return -1;
    }
    // The object is fetched into the file as it comes, and no further than a backup can reach.
    int rt = fr_http_download_to_file(url, ri->dl_file, FR_OBJECT_MAX);
    if (rt != 0) {
        PR_ERR("downlaod file fails %d %s", rt, "(restore url)");
        ufclose(ri->dl_file);
        ri->dl_file = nullptr;
        ufdelete(ri->dl_path); // what came of it is of no use
    }
    return rt;
}

} // namespace

int fr_restore_decrypt_download(gw_flt_rpl_cntl *c)
{
    gw_flt_rpl_restore_info *ri = c->restore;
    if (ri->dl_file) {
        ufclose(ri->dl_file);
        ri->dl_file = nullptr;
    }
    int size = ufgetsize(ri->dl_path);
    if (size <= 0) {
        PR_ERR("File Not Exist:%s", ri->dl_path);
        return -25;
    }
    UF_FILE *fp = (UF_FILE *)ufopen(ri->dl_path, "rb");
    if (!fp) {
        PR_ERR("File Open Fails:%s", ri->dl_path);
        return -1001;
    }
    int n = size < FAULT_REPLACE_META_LEN ? -1 : ufread(fp, ri->header, FAULT_REPLACE_META_LEN);
    ufclose(fp);
    if (n != FAULT_REPLACE_META_LEN || (uint32_t)size > FR_OBJECT_MAX) {
        PR_ERR("actual_read Size:%d,size:%d", size, FAULT_REPLACE_META_LEN);
        ufdelete(ri->dl_path);
        return -1;
    }
    const uint8_t magic[4] = {0x55, 0xAA, 0xAA, 0x55};
    uint32_t offset = FAULT_REPLACE_META_LEN;
    const char *name = FAULT_REPLACE_GZ_NAME;
    if (memcmp(ri->header, magic, 4) == 0) {
        name = ri->header[6] == 0 ? FAULT_REPLACE_GZ_NAME : FAULT_REPLACE_TAR_NAME;
    } else {
        PR_NOTICE("legacy pack.");
        ri->legacy = 1;
        offset = 0;
    }
    if (snprintf(ri->pack_path, sizeof ri->pack_path, "%s/%s", c->work_path, name) >= FAULT_REPLACE_PATH_MAX) {
        ufdelete(ri->dl_path);
        return -1;
    }
    // The plaintext takes at most the ciphertext's room beside the download.
    uint32_t plen = 0;
    int rt = -1;
    if ((uint64_t)size - offset > fr_free_bytes(c->work_path))
        PR_ERR("no room for the archive in %s", c->work_path);
    else
        rt = fr_backup_decrypt_file(ri->key, ri->dl_path, offset, ri->pack_path, &plen);
    ufdelete(ri->dl_path);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt == 0 ? 0 : rt == -1001 ? -1001 : -1;
}

// Unpacks the decrypted archive and checks it before anything of it is restored: 0 with the
// application version, or the failing step's error.
int fr_restore_unpack(gw_flt_rpl_cntl *c, uint16_t *app_ver)
{
    gw_flt_rpl_restore_info *ri = c->restore;
    *app_ver = 0;
    int rt = 0;
    if (ri->legacy) {
        PR_NOTICE("legacy zip type.");
        rt = kora_fr_legacy_unpack();
    } else {
        if (ri->header[6] == 0) {
            PR_NOTICE("zip type.");
            rt = kora_fr_ungzip_tar_file();
        } else if (ri->header[6] != 1) {
            PR_NOTICE("unknown tar type.");
        }
        *app_ver = (uint16_t)(ri->header[7] | ri->header[8] << 8);
    }
    if (rt == 0)
        rt = kora_fr_archive_check(ri->legacy);
    return rt;
}

namespace {

void stage2_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    gw_flt_rpl_cntl *c = (gw_flt_rpl_cntl *)arg;
    int self_rc = 0;
    bool self = fr_stat_read(FAULT_REPLACE_SELF_RC_KEY, &self_rc) == 0 && self_rc == 1;
    if (self)
        PR_NOTICE("self recove status,skip report.");
    bool ok = false;
    if (__kora_gw_flt_rpl_dev_inf_load() != 0) {
        PR_ERR("__kora_gw_flt_rpl_dev_inf_load fail.");
    } else if (self) {
        fr_stat_write(FAULT_REPLACE_SELF_RC_KEY, 0);
        fr_self_recovery_sync_start(c);
        return;
    } else {
        for (int i = 0; i < STAGE2_NOTICE_TRIES; i++) {
            if (fr_stopping())
                return; // the module stops: the stored state resumes the stage at the next start
            if (get_gw_ext_stat() == GW_EXT_STAT_NORMAL) {
                PR_ERR("state:%d, not restore state,return.", GW_EXT_STAT_NORMAL);
                break;
            }
            int rt = http_device_config_restore_done_notify(0);
            if (rt == 0) {
                ok = true;
                break;
            }
            PR_ERR("http_device_config_restore_done_notify fail.rt:%d", rt);
            if (rt == FR_ERR_SERV_VERIFY) {
                PR_ERR("HTTP serv verify fail.");
                break;
            }
            fr_sleep_ms(STAGE2_NOTICE_GAP_MS);
        }
    }
    if (ok)
        return;
    if (self)
        fr_stat_write(FAULT_REPLACE_SELF_RC_KEY, 0);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    if (c->cbs.gw_flt_rpl_restore_done_cb)
        c->cbs.gw_flt_rpl_restore_done_cb(1);
}

void app_stage2_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    gw_flt_rpl_cntl *c = (gw_flt_rpl_cntl *)arg;
    int notice = 0;
    bool failed = false;
    if (c->restore_errcode != 0) {
        // The sub-devices did not come back: the replacement ends as a failed stage 2.
        PR_ERR("restore_errcode:%d.", c->restore_errcode);
        failed = true;
        notice = EC_UNPACK;
    } else if (c->cbs.gw_flt_rpl_restore_stage2_cb && c->cbs.gw_flt_rpl_restore_stage2_cb() != 0) {
        PR_ERR("gw_flt_rpl_restore_stage2_cb fail.");
        failed = true;
        notice = EC_UNPACK;
    }
    if (c->cbs.gw_flt_rpl_restore_done_cb)
        c->cbs.gw_flt_rpl_restore_done_cb(notice);
    fr_stat_write(FAULT_REPLACE_STAT_KEY, failed ? FAULT_REPLACE_STAT_DONE_FAILED : FAULT_REPLACE_STAT_DONE);
    qx_publish_event(FAULT_REPLACE_EVT_DONE, nullptr);
    fr_reboot("reboot to take effect restore procedure.");
}

void report_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg);

// The report is over: its timer and its info go.
void drop_result(gw_flt_rpl_cntl *c, gw_flt_rpl_result_info *ri)
{
    if (c && c->result_info == ri) {
        c->result_info = nullptr;
        if (c->timer_result_report) {
            pal_sw_timer_delete(c->timer_result_report);
            c->timer_result_report = nullptr;
        }
    }
    pal_free(ri);
}

void result_report_timer_cb(TIMER_ID timer, void *arg)
{
    gw_flt_rpl_result_info *ri = (gw_flt_rpl_result_info *)arg;
    if (!ri) {
        PR_ERR("GW fault result info is null.");
        return;
    }
    int rt;
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD) {
        rt = fr_pool_run(report_job, ri);
        if (rt == 0)
            return;
        PR_ERR("gw_thread_pool_temp_add error:%d", rt);
    } else {
        PR_ERR("Result report error: .GNS_WAN_VALID is invalid");
    }
    if (sys_start_timer(timer, RETRY_LATER_MS, TIMER_ONCE) != 0)
        drop_result(fr_cntl(), ri);
}

void report_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    gw_flt_rpl_result_info *ri = (gw_flt_rpl_result_info *)arg;
    gw_flt_rpl_cntl *c = fr_cntl();
    PR_NOTICE("flt_rpl_result_report ncp_mac:%s, errcode:%d.", ri->ncp_mac, ri->errcode);
    int rt = http_service_config_restore_done_notify(ri->ncp_mac[0] ? ri->ncp_mac : nullptr, ri->errcode);
    if (rt != 0) {
        PR_ERR("Error http_service_config_restore_done_notify:%d", rt);
        if (g_fr_report_retry <= REPORT_RETRY_MAX) {
            g_fr_report_retry++;
            if (c && c->timer_result_report && sys_start_timer(c->timer_result_report, REPORT_RETRY_MS, TIMER_ONCE) == 0) {
                PR_NOTICE("timer_result_report sys_start_timer times:%d.", g_fr_report_retry.load());
                return;
            }
            PR_ERR("timer_result_report sys_start_timer error:%d.", -1);
        } else {
            PR_ERR("http_service_config_restore_done_notify max time.");
        }
    } else {
        if (ri->errcode == 0 && fr_stat_write(FAULT_REPLACE_LAST_STAT_KEY, E_LAST_STAT_NORMAL) != 0)
            PR_ERR("Error: __gw_flt_rpl_last_status_set E_LAST_STAT_NORMAL error.");
        PR_NOTICE("GW fault replace report success.");
    }
    g_fr_report_retry = 0;
    drop_result(c, ri);
}

} // namespace

void fr_restore_info_free(gw_flt_rpl_cntl *c)
{
    gw_flt_rpl_restore_info *ri = c ? c->restore : nullptr;
    if (!ri)
        return;
    if (ri->dl_file)
        ufclose(ri->dl_file);
    if (ri->key) {
        memset(ri->key, 0, strlen(ri->key));
        pal_free(ri->key);
    }
    pal_free(ri);
    c->restore = nullptr;
}

int fr_restore_cmd_cb(cJSON *data)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!c)
        return -1;
    PR_NOTICE("device restore notify,notify gw <==");
    int errcode = 0, result = 0;
    uint8_t st = get_gw_ext_stat();
    if (st == GW_EXT_STAT_NORMAL) {
        set_gw_ext_stat(GW_EXT_STAT_RESTORE);
    } else if (st == GW_EXT_STAT_RESTORE) {
        PR_NOTICE("device restore stat");
    } else {
        PR_ERR("Gateway status is not normal, return,stat:%d.", st);
        errcode = (st == GW_EXT_STAT_UPGRADE || st == GW_EXT_STAT_SUBDEV_UPGRADE) ? EC_UPGRADE : EC_STATE;
        fail_notice(errcode);
        return -1;
    }
    cJSON *msg = data ? cJSON_GetObjectItem(data, "message") : nullptr;
    if (!cJSON_IsString(msg)) {
        PR_ERR("message get fail.");
        fail_notice(EC_BAD_NOTICE);
        return -9;
    }
    int stat = 0;
    fr_stat_read(FAULT_REPLACE_STAT_KEY, &stat);
    if (!strcmp(msg->valuestring, "restoreNotify")) {
        if (stat == FAULT_REPLACE_STAT_STAGE2) {
            PR_ERR("restoreNotify, current stat:%d invalid.", stat);
            fail_notice(EC_BAD_NOTICE);
            return -9;
        }
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_STAGE1);
        if (c->timer_result_report)
            pal_sw_timer_stop(c->timer_result_report);
        result = fr_pool_run(restore_job, c);
        if (result != 0)
            PR_ERR("Gateway status is not normal, return.");
        return result;
    }
    if (!strcmp(msg->valuestring, "initNotify")) {
        if (stat == FAULT_REPLACE_STAT_STAGE1) {
            PR_ERR("initNotify, current stat:%d invalid.", stat);
            fail_notice(EC_BAD_NOTICE);
            return -9;
        }
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_STAGE2);
        PR_NOTICE("device restore cloud done notify,notify gw <==");
        result = gw_rpl_ext_restore_dev_list();
        if (result != 0) {
            set_gw_ext_stat(GW_EXT_STAT_NORMAL);
            fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
            http_service_config_restore_done_notify(nullptr, EC_SYNC);
        }
        return result;
    }
    PR_ERR("message value get fail.");
    fail_notice(EC_BAD_NOTICE);
    return -9;
}

void fault_replace_restore_proc(gw_flt_rpl_cntl *c)
{
    PR_NOTICE("start restore.");
    if (!c) {
        PR_ERR("arg is null.");
        return;
    }
    int errcode = 0;
    cJSON *answer = nullptr;
    const char *url = nullptr, *key = nullptr;
    bool self = false;
    if (c->self_rc_url && c->self_rc_key) {
        url = c->self_rc_url;
        key = c->self_rc_key;
        self = true;
        fr_self_rc_flag_set(1);
        fr_stat_write(FAULT_REPLACE_SELF_RC_KEY, 1);
    } else if (http_restore_filepath_get(&answer) != 0) {
        PR_ERR("restore url get failed.");
        errcode = EC_PATH;
    } else {
        cJSON *u = cJSON_GetObjectItem(answer, "url");
        cJSON *enc = cJSON_GetObjectItem(answer, "encryption");
        cJSON *k = enc ? cJSON_GetObjectItem(enc, "key") : nullptr;
        if (!cJSON_IsString(u)) {
            PR_ERR("restore url get failed.");
            errcode = EC_BAD_NOTICE;
        } else if (!enc) {
            PR_ERR("restore encryption get failed.");
            errcode = EC_BAD_NOTICE;
        } else if (!cJSON_IsString(k)) {
            PR_ERR("restore key get failed.");
            errcode = EC_BAD_NOTICE;
        } else {
            url = u->valuestring;
            key = k->valuestring;
        }
    }
    uint16_t app_ver = 0;
    int rt = errcode == 0 ? download_config(c, url, key) : 0;
    if (rt != 0) {
        PR_ERR("__download_config failed.");
        // An object larger than any backup is no backup at all: it was not downloaded whole.
        errcode = rt == IOT_HTTPC_DL_REFUSED ? EC_STATE : EC_DOWNLOAD;
    }
    int last_stat = 0;
    fr_stat_read(FAULT_REPLACE_LAST_STAT_KEY, &last_stat);
    if (errcode == 0) {
        fr_stat_write(FAULT_REPLACE_LAST_STAT_KEY, 1);
        if (fr_restore_decrypt_download(c) != 0) {
            PR_ERR("__restore_write_dec_pack_file failed.");
            errcode = EC_STATE;
        }
    }
    if (errcode == 0 && fr_restore_unpack(c, &app_ver) != 0) {
        PR_ERR("kora_fr_ungzip_tar_file failed.");
        errcode = EC_UNPACK;
    }
    // Up to here nothing of the archive was put back: a failure leaves the gateway as it was.
    bool refused = errcode != 0;
    if (errcode == 0 && kora_gw_flt_rpl_cfg_restore(c->restore->legacy) != 0) {
        PR_ERR("gw_flt_rpl_restore_notify_cb failed.");
        errcode = EC_UNPACK;
    }
    if (errcode == 0 && c->cbs.gw_flt_rpl_restore_notify_cb(app_ver, &errcode) != 0) {
        PR_ERR("gw_flt_rpl_restore_notify_cb failed.");
        if (errcode == 0)
            errcode = EC_UNPACK;
    }
    if (self || fr_self_rc_flag_get()) {
        fr_self_rc_flag_set(0);
        pal_free(c->self_rc_url);
        pal_free(c->self_rc_key);
        c->self_rc_url = c->self_rc_key = nullptr;
    }
    cJSON_Delete(answer);
    if (errcode != 0) {
        http_device_config_restore_done_notify(errcode);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        if (self)
            fr_stat_write(FAULT_REPLACE_SELF_RC_KEY, 0);
        fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
        if (refused) {
            fr_stat_write(FAULT_REPLACE_LAST_STAT_KEY, last_stat);
            fault_replace_temp_files_clear();
        }
        if (c->cbs.gw_flt_rpl_restore_done_cb)
            c->cbs.gw_flt_rpl_restore_done_cb(refused ? FAULT_REPLACE_RESTORE_REFUSED : FAULT_REPLACE_RESTORE_FAILED);
        fr_restore_info_free(c);
        PR_NOTICE("reboot app to recover normal.");
        return;
    }
    fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_STAGE2);
    if (c->cbs.gw_flt_rpl_restore_stage2_cb) {
        fr_reboot("reboot app to enter restore stage 2.");
        return;
    }
    PR_NOTICE("enter restore stage 2.");
    sys_start_timer(c->restore_stage2_timer, 500, TIMER_ONCE);
}

namespace {

// A stage timer: with the cloud reachable the stage's job goes to the pool, else (or when the
// pool refuses) the timer comes back 3 s later.
void run_when_online(TIMER_ID timer, gw_flt_rpl_cntl *c, GW_THREAD_TEMP_CB job, const char *what)
{
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD) {
        PR_NOTICE("%s", what);
        int rt = fr_pool_run(job, c);
        if (rt == 0)
            return;
        PR_ERR("gw_thread_pool_temp_add error:%d", rt);
    }
    sys_start_timer(timer, RETRY_LATER_MS, TIMER_ONCE);
}

} // namespace

void fr_restore_stage2_timer_cb(TIMER_ID timer, void *arg)
{
    run_when_online(timer, (gw_flt_rpl_cntl *)arg, stage2_job, "start retore stage 2.");
}

int fr_sync_done_cb(void *data)
{
    gw_flt_rpl_cntl *c = fr_cntl();
    if (!c)
        return 0;
    if (fr_self_rc_flag_get()) {
        PR_NOTICE("=======self recovery step2=======");
        fr_pool_run_delay(fr_self_recovery_stage2_job, c, 5, nullptr);
        return 0;
    }
    PR_NOTICE("=======restore done=======.");
    int code = 0;
    if (!data) {
        PR_ERR("param is null.");
        code = EC_UNPACK;
    } else if (*(const int *)data != 0) {
        PR_ERR("cloud data sync fail.");
        code = EC_BAD_NOTICE;
    }
    c->restore_errcode = code;
    int rt = sys_start_timer(c->app_stage2_timer, 200, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("sys_start_timer error:%d", rt);
    return 0;
}

void fr_app_stage2_timer_cb(TIMER_ID timer, void *arg)
{
    run_when_online(timer, (gw_flt_rpl_cntl *)arg, app_stage2_job, "start retore app stage 2 .");
}

int fr_finish_step(gw_flt_rpl_cntl *c, int stat)
{
    PR_NOTICE("Gw fault: gw flt really done");
    gw_flt_rpl_result_info *ri = (gw_flt_rpl_result_info *)pal_calloc(1, sizeof *ri);
    if (!ri) {
        PR_ERR("Malloc err.");
        return -3;
    }
    char mac[17] = "";
    if (kora_gw_flt_rpl_ncp_mac_get(mac) != 0) {
        // Without a stored MAC the report names none rather than a made-up one.
        PR_ERR("kora_gw_flt_rpl_ncp_mac_get failed");
        mac[0] = 0;
    }
    snprintf(ri->ncp_mac, sizeof ri->ncp_mac, "%s", mac);
    PR_NOTICE("ncp_mac:%s", ri->ncp_mac);
    ri->errcode = stat == FAULT_REPLACE_STAT_DONE_FAILED ? EC_UNPACK : 0;
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    fr_stat_write(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_BACKUP);
    fault_replace_temp_files_clear();
    PR_NOTICE("back up after 15 min");
    fr_backup_timer_once(c, FAULT_REPLACE_BACKUP_DELAY_MS);
    if (c->result_info)
        drop_result(c, c->result_info);
    int rt = sys_add_timer(result_report_timer_cb, ri, &c->timer_result_report);
    if (rt != 0) {
        PR_ERR("sys_add_timer timer_result_report error:%d.", rt);
        c->timer_result_report = nullptr;
        pal_free(ri);
        return rt;
    }
    c->result_info = ri;
    rt = sys_start_timer(c->timer_result_report, 500, TIMER_ONCE);
    if (rt != 0) {
        PR_ERR("timer_result_report sys_start_timer error:%d.", rt);
        drop_result(c, ri);
        return rt;
    }
    return 0;
}
