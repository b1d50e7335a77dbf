// Firmware upgrade service: commands, upgrade-info fetches and silent checks on "wq_system", the
// one download thread "dev_upgrade_func" with its progress report, and the default pre-upgrade
// callback that writes the gateway's own image through the OTA port.
#include "kora_svc_upgrade.h"

#include <atomic>
#include <new>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "base_event.h"
#include "cloud_operation.h"
#include "gw_cntl.h"
#include "kora_svc_schema_upgrade.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "uni_utilities.h"

#define EVENT_OTA_PROCESS "ota.process"
#define EVENT_OTA_FINISHED "ota.finished"
#define EVENT_OTA_FAILED "ota.failed"
#define UG_SEQ "upgrade"
#define UG_PROTOCOL_CMD 15
#define UG_SILENT_MAX_S 21600
#define UG_SILENT_FAIL_S 21600
#define UG_SILENT_DONE_S 7200

namespace {

struct ug_notify {
    uint32_t exectime;
    ug_info info;
    uint8_t tp;
    char dev_id[UG_DEV_ID_LEN];
};

struct ug_ctx {
    uint32_t report;
    UG_DATA_CB data_cb;
    UG_FINISH_CB finish_cb;
    void *user;
    THREAD_HANDLE thrd;
    THREAD_CFG_T thrd_cfg;
    ug_info info;
    char dev_id[UG_DEV_ID_LEN];
    uint32_t buf_size;
    TIMER_ID timer;
    int percent;
    std::atomic<bool> started; // the thread handle is stored
};

GW_UG_CB s_gw_cb;
DEV_UG_CB s_dev_cb;
GW_UG_PRECHECK_CB s_gw_pre;
DEV_UG_PRECHECK_CB s_dev_pre;
std::atomic<UG_PRE_CB> s_pre_cb{nullptr};
std::atomic<UG_CMD_FILTER_CB> s_filter{nullptr};
std::atomic<ug_ctx *> s_running{nullptr};
DELAYED_WORK_HANDLE s_detect;
bool s_inited;
int s_last_percent;
uint32_t s_last_report; // monotonic second of the last progress report
bool s_reported;        // a report was made in this download

std::mutex s_ota_mtx;
kora_svc_upgrade_ota_ops s_ota;

int port_data(const PAL_OTA_DATA_S *block, uint32_t *left)
{
    return pal_ota_data_process(block, left);
}
int port_end(bool ok)
{
    return pal_ota_end_notify(ok, nullptr);
}
const kora_svc_upgrade_ota_ops s_port_ota = {pal_ota_get_ability, pal_ota_start_notify, port_data, port_end};

kora_svc_upgrade_ota_ops ota(void)
{
    std::lock_guard<std::mutex> lk(s_ota_mtx);
    return s_ota.get_ability ? s_ota : s_port_ota;
}

void seq(uint8_t id, int32_t value)
{
    log_seq_record_report(UG_SEQ, id, LS_TYPE_INT, value);
}

void send_status(const char *dev_id, uint8_t tp, uint8_t status)
{
    int ret = kora_svc_upgrade_http_status_update(dev_id, tp, status);
    if (ret != 0)
        PR_ERR("upgrade status update err:%d", ret);
}

// Hands the parsed info to its holder; ext_stat goes back to 2 when nobody takes it.
void hand_over(const char *dev_id, const ug_info *info)
{
    int ret = 0;
    if (dev_id && *dev_id) {
        set_gw_ext_stat(GW_EXT_STAT_SUBDEV_UPGRADE);
        if (!s_dev_cb) {
            set_gw_ext_stat(GW_EXT_STAT_NORMAL);
            return;
        }
        ret = s_dev_cb(dev_id, info);
    } else {
        set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
        int handled = 0;
        UG_PRE_CB pre = s_pre_cb.load();
        if (pre) {
            pre(&handled, info);
            PR_DEBUG("pre gw ug is set:%d", handled);
        }
        if (handled == 1)
            return;
        if (!s_gw_cb) {
            set_gw_ext_stat(GW_EXT_STAT_NORMAL);
            return;
        }
        ret = s_gw_cb(info);
    }
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        // The callback did not take the upgrade: nothing holds it any more.
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
}

int info_parse(const cJSON *res, uint8_t kind, ug_notify *n);

void info_fetch(void *data)
{
    ug_notify *n = (ug_notify *)data;
    cJSON *res = nullptr;
    int ret = kora_svc_upgrade_http_info_get(n->dev_id, n->tp, &res);
    if (ret == 0 && !res) {
        PR_ERR("%s null", "result");
        ret = -1;
    }
    // Parsed into the command's own record: its firmware type and device id go with the answer.
    if (ret == 0)
        ret = info_parse(res, 0, n);
    cJSON_Delete(res);
    if (ret != 0) {
        send_status(n->dev_id, n->tp, UG_STAT_FAILED);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        seq(12, ret);
        pal_free(n);
        return;
    }
    hand_over(n->dev_id, &n->info);
    pal_free(n);
}

// A download URL without its query, which may carry a signature.
void url_shown(char *out, size_t size, const char *url)
{
    snprintf(out, size, "%s", url);
    char *q = strchr(out, '?');
    if (q)
        *q = 0;
}

const char *str_item(const cJSON *o, const char *name)
{
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(i) ? i->valuestring : nullptr;
}

int info_parse(const cJSON *res, uint8_t kind, ug_notify *n)
{
    const char *url = str_item(res, "url");
    const char *size = str_item(res, "size");
    const char *hmac = str_item(res, "hmac");
    const char *ver = str_item(res, "version");
    if (!url || !size || !hmac || !ver) {
        seq(10, UG_ERR_INCOMPLETE);
        return UG_ERR_INCOMPLETE;
    }
    if (kind == 1) {
        const cJSON *tp = cJSON_GetObjectItemCaseSensitive(res, "type");
        if (!cJSON_IsNumber(tp))
            return UG_ERR_INCOMPLETE;
        n->tp = (uint8_t)tp->valueint;
        const cJSON *et = cJSON_GetObjectItemCaseSensitive(res, "exectime");
        if (cJSON_IsNumber(et)) {
            n->exectime = (uint32_t)et->valuedouble;
            PR_DEBUG("exectime:%d", (int)n->exectime);
        }
    }
    ug_info *info = &n->info;
    info->tp = n->tp;
    info->kind = kind;
    info->diff = 0;
    snprintf(info->sw_ver, sizeof info->sw_ver, "%s", ver);
    const char *dh = str_item(res, "diffHmac"), *ds = str_item(res, "diffSize"), *du = str_item(res, "diffUrl"),
               *dm = str_item(res, "diffMd5");
    const char *md5 = str_item(res, "md5");
    if (dh && ds && du && dm) {
        info->diff = 1;
        hmac = dh;
        size = ds;
        url = du;
        md5 = dm;
    }
    info->file_size = (uint32_t)strtoul(size, nullptr, 10);
    snprintf(info->hmac, sizeof info->hmac, "%s", hmac);
    snprintf(info->url, sizeof info->url, "%s", url);
    if (md5)
        snprintf(info->md5, sizeof info->md5, "%s", md5);
    const char *key;
    switch (kora_iot_get_gw_actv()->dy_tls_m) {
    case 2:
    case 3: key = info->diff ? "pskDiffUrl" : "pskUrl"; break;
    case 4:
    case 5: key = info->diff ? "cdnDiffUrl" : "cdnUrl"; break;
    case 6: key = info->diff ? "httpsVerifyDiffUrl" : "httpsVerifyUrl"; break;
    default: key = info->diff ? "diffUrl" : "url"; break;
    }
    const char *mode_url = str_item(res, key);
    if (mode_url)
        snprintf(info->url, sizeof info->url, "%s", mode_url);
    int pre = 1;
    if (n->dev_id[0]) {
        if (s_dev_pre)
            pre = s_dev_pre(n->dev_id, info);
    } else if (s_gw_pre) {
        pre = s_gw_pre(info);
    }
    if (pre != 1) {
        seq(15, pre);
        return UG_ERR_PRECHECK;
    }
    // The URL's query may be signed: only its path part is logged.
    char shown[UG_URL_LEN];
    url_shown(shown, sizeof shown, info->url);
    PR_NOTICE("hmac:%s, md5:%s, ver:%s,url:%s,file_size:%u,dev_id:%s,tp:%d, diff:%d", info->hmac, info->md5,
              info->sw_ver, shown, info->file_size, n->dev_id, info->tp, (int)info->diff);
    return 0;
}

int queue_fetch(const char *dev_id, uint8_t tp)
{
    ug_notify *n = (ug_notify *)pal_calloc(1, sizeof(*n));
    if (!n)
        return -3;
    n->tp = tp;
    if (dev_id && *dev_id) {
        snprintf(n->dev_id, sizeof n->dev_id, "%s", dev_id);
        set_gw_ext_stat(GW_EXT_STAT_SUBDEV_UPGRADE);
    } else {
        set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
    }
    int ret = pal_workq_schedule(WORKQ_SYSTEM, info_fetch, n);
    if (ret != 0) {
        PR_ERR("pal_workq_schedule err:%d", ret);
        pal_free(n);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
    return ret;
}

// ---- Progress ----

void progress_report(ug_ctx *c)
{
    if (c->report != 1)
        return;
    PR_DEBUG("mqtt report download percent:%d", c->percent);
    mqc_upgd_progress_rept((uint32_t)c->percent, c->dev_id[0] ? c->dev_id : nullptr, c->info.tp, 0);
    sys_start_timer(c->timer, UG_PROGRESS_MS, 0);
}

void progress_timer(TIMER_ID, void *arg)
{
    progress_report((ug_ctx *)arg);
}

int progress_cb(void *user, uint32_t total, uint32_t offset, uint8_t *buf, uint32_t len, uint32_t *left)
{
    ug_ctx *c = (ug_ctx *)user;
    uint32_t percent;
    if (total <= 42949671u)
        percent = offset * 100u / (total + 1u);
    else
        percent = (offset / 100u) / (total / 10000u + 1u);
    if (percent > 98)
        percent = 98;
    c->percent = (int)percent;
    if (percent == 98 && s_last_percent != 98)
        s_last_percent = 0;
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    if (!s_reported || sec - s_last_report > 4 || (uint32_t)(percent - (uint32_t)s_last_percent) > 29 ||
        (percent == 98 && s_last_report != sec)) {
        s_reported = true;
        s_last_report = sec;
        s_last_percent = (int)percent;
        PR_DEBUG("percent %d offset:%u total:%u report:%d", (int)percent, offset, total, (int)c->report);
        progress_report(c);
    }
    return c->data_cb(&c->info, total, offset, buf, len, left, c->user);
}

void download_thread(void *arg)
{
    ug_ctx *c = (ug_ctx *)arg;
    PR_NOTICE("download begin, set upgrade stat:%d", UG_STAT_DOWNLOADING);
    send_status(c->dev_id, c->info.tp, UG_STAT_DOWNLOADING);
    qx_publish_event(EVENT_OTA_PROCESS, &c->info);
    PR_DEBUG("set download buf size:%u", c->buf_size);
    s_reported = false;
    s_last_percent = 0;
    sys_start_timer(c->timer, UG_PROGRESS_MS, 0);

    uint8_t hmac[32];
    const char *key = kora_iot_get_gw_actv()->key;
    int ret = iot_httpc_download_file(c->info.url, c->buf_size, progress_cb, c, c->info.file_size,
                                      (const uint8_t *)key, (uint32_t)strlen(key), hmac);
    const char *evt = EVENT_OTA_FAILED;
    if (ret != 0) {
        char shown[UG_URL_LEN];
        url_shown(shown, sizeof shown, c->info.url);
        PR_ERR("downlaod file fail:%d %s", ret, shown);
    } else {
        PR_DEBUG("target file hmac:%s", c->info.hmac);
        uint8_t want[32] = {0};
        bool hex_ok = strlen(c->info.hmac) == 64;
        if (hex_ok)
            uni_hexstr2bytes(want, c->info.hmac, 64);
        char calc[65];
        uni_bytes2hexstr_case(calc, hmac, 32, 0);
        PR_DEBUG("sdk calc file hmac:%s", calc);
        if (!hex_ok || memcmp(want, hmac, 32) != 0) {
            PR_ERR("file hmac check fail");
            ret = UG_ERR_HMAC;
        } else {
            PR_NOTICE("file hmac check success");
            evt = EVENT_OTA_FINISHED;
        }
    }
    qx_publish_event(evt, &c->info);
    // The timer's callback uses the context: it goes first.
    pal_sw_timer_delete(c->timer);
    c->timer = nullptr;

    int fin = c->finish_cb(&c->info, ret, c->user);
    if (fin != 0)
        PR_ERR("finish ret:%d", fin);
    if (fin != 0) {
        seq(22, fin);
        send_status(c->dev_id, c->info.tp, UG_STAT_FAILED);
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    while (!c->started.load())
        pal_system_sleep(1);
    pal_thread_delete(c->thrd);
    pal_free(c);
    s_running = nullptr;
}

// ---- Default pre-upgrade callback and the OTA port handlers ----

int ota_data(const ug_info *, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, uint32_t *left,
             void *)
{
    PAL_OTA_DATA_S blk = {total, offset, data, len};
    return ota().data_process(&blk, left);
}

int ota_finish(const ug_info *, int result, void *)
{
    if (result != 0) {
        PR_ERR("upgrade fail");
        // The image is abandoned: the port drops what it took.
        ota().end_notify(false);
        return result;
    }
    return ota().end_notify(true);
}

} // namespace

void kora_svc_upgrade_ota_pre_ug(int *handled, const ug_info *info)
{
    if (info->tp != 0) {
        *handled = 0;
        return;
    }
    char shown[UG_URL_LEN];
    url_shown(shown, sizeof shown, info->url);
    PR_NOTICE("pre dev ug, tp:%d, url:%s, hmac:%s, ver:%s, file_size:%d, diff:%d", info->tp, shown, info->hmac,
              info->sw_ver, (int)info->file_size, (int)info->diff);
    *handled = 1;
    kora_svc_upgrade_ota_ops o = ota();
    uint32_t max = 0, kinds = 0;
    int ret = o.get_ability(&max, &kinds);
    bool kind_ok = info->diff ? (kinds & 2) : (kinds & 1);
    if (ret != 0 || info->file_size > max || !kind_ok) {
        PR_ERR("size error： flash %u, file %u, diff_ota %d, ota type %d", max, info->file_size, (int)info->diff,
               (int)kinds);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        send_status(nullptr, info->tp, UG_STAT_FAILED);
        return;
    }
    ret = o.start_notify(info->file_size, info->diff ? 2 : 1, 0);
    if (ret == 0)
        ret = kora_svc_upgrade_dev_start(nullptr, info, ota_data, nullptr, ota_finish, 1, 0);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        send_status(nullptr, info->tp, UG_STAT_FAILED);
    }
}

namespace {

// ---- Detection and silent check ----

struct silent_job {
    kora_svc_upgrade_silent_req req;
};

void silent_check(void *data)
{
    silent_job *j = (silent_job *)data;
    char dev_id[UG_DEV_ID_LEN] = {0};
    ug_notify *n = nullptr;
    cJSON *res = nullptr;
    int ret = j->req.target ? j->req.target(dev_id) : 0;
    if (ret == 0) {
        dev_id[UG_DEV_ID_LEN - 1] = 0;
        n = (ug_notify *)pal_calloc(1, sizeof(*n));
        if (!n) {
            PR_ERR("%s null", "notify");
            ret = -3;
        }
    }
    if (ret == 0) {
        snprintf(n->dev_id, sizeof n->dev_id, "%s", dev_id);
        ret = kora_svc_upgrade_http_silent_get(dev_id, &res);
        if (ret == 0 && !res) {
            PR_ERR("%s null", "result");
            ret = -1;
        }
        if (ret == 0)
            ret = info_parse(res, 1, n);
        cJSON_Delete(res);
    }
    if (ret == 0) {
        uint32_t now = uni_time_get_posix();
        if (now >= n->exectime) {
            hand_over(n->dev_id, &n->info);
            PR_NOTICE("silent get firmware finish");
            if (j->req.result)
                j->req.result(0, 1, 0);
        } else {
            uint32_t d = n->exectime - now;
            if (d > UG_SILENT_MAX_S)
                d = UG_SILENT_MAX_S;
            if (j->req.result)
                j->req.result(0, 0, d);
        }
    } else {
        seq(13, ret);
        PR_ERR("silent get firmware fail");
        if (j->req.result)
            j->req.result(1, 0, 0);
    }
    pal_free(n);
    pal_free(j);
}

int gw_silent_target(char *)
{
    return 0;
}

void gw_silent_result(int failed, int finished, uint32_t delay_s)
{
    uint32_t next = failed ? UG_SILENT_FAIL_S : finished ? UG_SILENT_DONE_S : delay_s;
    PR_NOTICE("next detect timer: %ds", (int)next);
    pal_workq_start_delayed(s_detect, next * 1000u, 0);
}

void detect(void *)
{
    if (get_gw_nw_status() < GW_NW_STAT_CLOUD || get_gw_ext_stat() != GW_EXT_STAT_NORMAL || s_running.load()) {
        pal_workq_start_delayed(s_detect, UG_DETECT_BUSY_MS, 0);
        return;
    }
    kora_svc_upgrade_silent_req req = {gw_silent_target, gw_silent_result};
    int ret = kora_svc_upgrade_silent_get_post(&req);
    if (ret != 0)
        PR_ERR("silent get post err:%d", ret);
}

} // namespace

void kora_svc_upgrade_set_ota_ops(const kora_svc_upgrade_ota_ops *ops)
{
    std::lock_guard<std::mutex> lk(s_ota_mtx);
    if (ops && ops->get_ability && ops->start_notify && ops->data_process && ops->end_notify)
        s_ota = *ops;
    else
        memset(&s_ota, 0, sizeof s_ota);
}

int kora_svc_upgrade_init(GW_UG_CB gw_cb, DEV_UG_CB dev_cb, GW_UG_PRECHECK_CB gw_pre, DEV_UG_PRECHECK_CB dev_pre)
{
    s_running = nullptr;
    s_gw_cb = gw_cb;
    s_dev_cb = dev_cb;
    s_gw_pre = gw_pre;
    s_dev_pre = dev_pre;
    if (!s_detect)
        pal_workq_init_delayed(WORKQ_SYSTEM, detect, nullptr, &s_detect);
    kora_svc_schema_init();
    s_inited = true;
    PR_NOTICE("kora svc upgrade init success!");
    return 0;
}

int kora_svc_upgrade_active(void)
{
    UG_PRE_CB none = nullptr;
    s_pre_cb.compare_exchange_strong(none, kora_svc_upgrade_ota_pre_ug);
    mqc_app_reg_proto_handler(UG_PROTOCOL_CMD, kora_svc_upgrade_mqc_cb);
    pal_workq_start_delayed(s_detect, UG_DETECT_FIRST_MS, 0);
    kora_svc_schema_get_start();
    PR_NOTICE("upgrade active success");
    return 0;
}

void kora_svc_upgrade_reg_pre_ug_cb(UG_PRE_CB cb)
{
    s_pre_cb = cb;
}

void kora_svc_upgrade_reg_cmd_filter(UG_CMD_FILTER_CB cb)
{
    s_filter = cb;
}

int kora_svc_upgrade_is_running(void)
{
    return s_running.load() ? 1 : 0;
}

int kora_svc_upgrade_dev_start(const char *dev_id, const ug_info *info, UG_DATA_CB data_cb, void *user,
                               UG_FINISH_CB finish_cb, uint32_t report, uint32_t buf_size)
{
    if (!info || !data_cb || !finish_cb)
        return -2;
    if (s_running.load())
        return -1;
    ug_ctx *c = (ug_ctx *)pal_calloc(1, sizeof(*c));
    if (!c)
        return -3;
    new (&c->started) std::atomic<bool>(false);
    ug_ctx *expect = nullptr;
    if (!s_running.compare_exchange_strong(expect, c)) {
        pal_free(c);
        return -1;
    }
    c->report = report;
    c->data_cb = data_cb;
    c->finish_cb = finish_cb;
    c->user = user;
    c->thrd_cfg = {4096, 2, "dev_upgrade_func"};
    c->info = *info;
    if (dev_id)
        snprintf(c->dev_id, sizeof c->dev_id, "%s", dev_id);
    c->buf_size = buf_size ? buf_size : UG_BUF_SIZE_DEF;
    int ret = pal_sw_timer_create(progress_timer, c, &c->timer);
    if (ret == 0)
        ret = pal_thread_create_and_start(&c->thrd, nullptr, nullptr, download_thread, c, &c->thrd_cfg);
    if (ret != 0) {
        if (c->timer)
            pal_sw_timer_delete(c->timer);
        pal_free(c);
        s_running = nullptr;
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        seq(21, ret);
        return ret;
    }
    c->started = true;
    return 0;
}

int kora_svc_upgrade_refuse(const ug_info *info, const char *dev_id)
{
    if (!info)
        return -2;
    PR_NOTICE("refuse to upgrade dev:%s", dev_id ? dev_id : "");
    send_status(dev_id, info->tp, UG_STAT_FAILED);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    return 0;
}

int kora_svc_upgrade_status_update(const char *dev_id, uint8_t tp, uint8_t status)
{
    return kora_svc_upgrade_http_status_update(dev_id, tp, status);
}

int kora_svc_upgrade_detect_reset(uint32_t delay_ms)
{
    if (!s_inited)
        return 0;
    int ret = pal_workq_start_delayed(s_detect, delay_ms, 0);
    PR_NOTICE("upgrade detect reset %d", ret);
    return ret;
}

int kora_svc_upgrade_silent_get_post(const kora_svc_upgrade_silent_req *req)
{
    if (!req)
        return -2;
    silent_job *j = (silent_job *)pal_calloc(1, sizeof(*j));
    if (!j)
        return -3;
    j->req = *req;
    int ret = pal_workq_schedule(WORKQ_SYSTEM, silent_check, j);
    if (ret != 0)
        pal_free(j);
    return ret;
}

int kora_svc_upgrade_parse_info(const cJSON *result, uint8_t kind, ug_info *info)
{
    if (!result) {
        PR_ERR("%s null", "result");
        return -2;
    }
    if (!info) {
        PR_ERR("%s null", "ug_info");
        return -2;
    }
    ug_notify *n = (ug_notify *)pal_calloc(1, sizeof(*n));
    if (!n) {
        PR_ERR("%s null", "notify");
        return -3;
    }
    n->tp = info->tp;
    int ret = info_parse(result, kind, n);
    if (ret == 0)
        *info = n->info;
    pal_free(n);
    return ret;
}

int kora_svc_upgrade_main_module_notify(const char *dev_id, uint8_t tp)
{
    PR_NOTICE("main module upgrad notify.");
    PR_NOTICE("Rev Upgrade Cmd");
    if (get_gw_ext_stat() != GW_EXT_STAT_NORMAL || s_running.load()) {
        PR_NOTICE("In upgrade skip");
        return 0;
    }
    return queue_fetch(dev_id, tp);
}

int kora_svc_upgrade_mqc_cb(cJSON *msg)
{
    PR_NOTICE("Rev Upgrade Cmd");
    UG_CMD_FILTER_CB f = s_filter.load();
    if (f && f(msg) == 0) {
        PR_DEBUG("not need handle");
        return 0;
    }
    if (get_gw_ext_stat() != GW_EXT_STAT_NORMAL || s_running.load()) {
        PR_NOTICE("In upgrade skip");
        return 0;
    }
    cJSON *data = cJSON_GetObjectItemCaseSensitive(msg, "data");
    if (!cJSON_IsObject(data))
        return -2;
    const char *cid = str_item(data, "cid");
    cJSON *tp = cJSON_GetObjectItemCaseSensitive(data, "firmwareType");
    if (!cJSON_IsNumber(tp))
        return -9;
    return queue_fetch(cid, (uint8_t)tp->valueint);
}
