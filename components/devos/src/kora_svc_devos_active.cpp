// Gateway activation: the "link.activate" switch, the token and meta methods with their one-second
// retries, the activation call's body and the application of the cloud's answer.
#include "kora_svc_devos.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

#define STRIDE_KEY "is_stride"
#define STEP_ENDPOINT 2
#define STEP_ACTIVATE 3
#define STEP_LINK 255
#define DEFAULT_RETRIES 10

typedef void (*STEP_FUNC)(void *arg);

struct METHOD {
    uint8_t type;
    int (*start)(const netmgr_link_activate_evt *req);
    void (*stop)(void);
};

int token_start(const netmgr_link_activate_evt *req);
void token_stop(void);
int meta_start(const netmgr_link_activate_evt *req);
void meta_stop(void);

const METHOD k_methods[] = {{0, token_start, token_stop}, {1, meta_start, meta_stop}};

struct {
    DELAYED_WORK_HANDLE backoff;
    STEP_FUNC step;
    void *arg;
    uint32_t linkage;
    uint32_t count;
    uint32_t left;
    int counted_step;
    const METHOD *method;
} s_act;

struct {
    KORA_DEVOS_USER_ACTIVATE_CB user_cb;
} s_devos;

template <size_t N> void set_text(char (&dst)[N], const char *src)
{
    snprintf(dst, N, "%s", src ? src : "");
}

void backoff_fire(void *)
{
    if (s_act.step)
        pal_workq_schedule(WORKQ_SYSTEM, s_act.step, s_act.arg);
}

void backoff_release(void)
{
    if (s_act.backoff) {
        pal_workq_cancel_delayed(s_act.backoff);
        s_act.backoff = nullptr;
    }
    s_act.step = nullptr;
    s_act.arg = nullptr;
}

void publish_result(uint8_t stage)
{
    netmgr_link_activate_evt evt = {stage, s_act.method ? s_act.method->type : (uint8_t)0, nullptr, 0,
                                    s_act.linkage, s_act.count};
    qx_publish_event(EVENT_LINK_ACTIVATE, &evt);
}

void backoff(STEP_FUNC step, void *arg, int step_no)
{
    if (!s_act.backoff)
        return;
    if (step_no == STEP_LINK) {
        PR_DEBUG("linkage not ready");
    } else {
        if (step_no != s_act.counted_step) {
            s_act.counted_step = step_no;
            s_act.left = s_act.count;
        }
        uint32_t before = s_act.left;
        if (s_act.left)
            s_act.left--;
        if (before <= 1) {
            PR_ERR("activate timeout");
            publish_result((uint8_t)step_no);
            return;
        }
        PR_DEBUG("activate backoff");
    }
    s_act.step = step;
    s_act.arg = arg;
    pal_workq_start_delayed(s_act.backoff, 1000, TIMER_ONCE);
}

void finish(int ok)
{
    backoff_release();
    GW_CNTL_S *gw = get_gw_cntl();
    uint8_t stage = 1;
    if (ok) {
        kora_svc_devos_set_state(DEVOS_STATE_ACTIVE);
    } else {
        PR_ERR("activate fail");
        stage = 4;
    }
    publish_result(stage);
    if (ok && kora_svc_devos_is_auto_recover())
        gw->gw_wsm.is_auto_recover = 1;
    int rt = wd_gw_wsm_write(&gw->gw_wsm);
    if (rt != 0)
        PR_ERR("write wsm err:%d", rt);
}

// Token method.

void token_link_step(void *);

int token_link_up_cb(void *)
{
    pal_workq_schedule(WORKQ_SYSTEM, token_link_step, nullptr);
    return 0;
}

void token_answer_step(void *arg)
{
    GW_CNTL_S *gw = get_gw_cntl();
    PR_NOTICE("token activate parse meta");
    kora_devos_last_reset_info_delete();
    int rt = kora_svc_devos_activate_apply(arg, 2);
    if (rt != 0) {
        finish(0);
        return;
    }
    if (gw->data_lost) {
        gw->data_lost = 0;
        qx_publish_event(EVENT_DEV_RECOVER_DB, nullptr);
        log_seq_record_report("http", 100, 3, uni_time_get_posix());
    }
    finish(1);
}

// The activation call of the cloud HTTP services; the answer as a tree.
int active_call(void **answer)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    char *text = nullptr;
    int rt = ops->gw_active ? ops->gw_active(&text) : OPRT_NOT_SUPPORTED;
    if (rt != 0) {
        pal_free(text);
        return rt;
    }
    cJSON *j = text ? cJSON_Parse(text) : nullptr;
    if (text) {
        memset(text, 0, strlen(text)); // the answer holds the keys
        pal_free(text);
    }
    if (!j)
        return -9;
    *answer = j;
    return 0;
}

void token_activate_step(void *)
{
    GW_CNTL_S *gw = get_gw_cntl();
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    void *answer = nullptr;
    int rt;
    if (gw->data_lost && gw->gw_wsm.stat > 1) {
        PR_NOTICE("restore from cloud");
        char *text = nullptr;
        rt = ops->active_info_get ? ops->active_info_get(&text) : OPRT_NOT_SUPPORTED;
        if (rt == 0) {
            answer = text ? cJSON_Parse(text) : nullptr;
            pal_free(text);
            if (!answer)
                rt = -9;
        }
    } else {
        PR_NOTICE("token activate get meta");
        rt = s_devos.user_cb ? s_devos.user_cb(&answer) : active_call(&answer);
    }
    if (rt == 0) {
        pal_workq_schedule(WORKQ_SYSTEM, token_answer_step, answer);
        return;
    }
    PR_ERR("gw_active err:%d", rt);
    if (rt == OPRT_DEVICE_ALREADY_BIND) {
        set_gw_ext_stat(GW_EXT_STAT_ALREADY_BIND);
        backoff_release();
        return;
    }
    kora_devos_call_linkage_switch();
    backoff(token_activate_step, nullptr, STEP_ACTIVATE);
}

void token_endpoint_step(void *)
{
    PR_NOTICE("token activate get cloud url");
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    int rt = ops->dns_get_cloud_url ? ops->dns_get_cloud_url() : 0;
    if (rt == 0) {
        pal_workq_schedule(WORKQ_SYSTEM, token_activate_step, nullptr);
        return;
    }
    kora_devos_call_linkage_switch();
    backoff(token_endpoint_step, nullptr, STEP_ENDPOINT);
}

void token_link_step(void *)
{
    if (!s_act.backoff)
        return;
    if (!kora_devos_link_is_up(s_act.linkage)) {
        backoff(token_link_step, nullptr, STEP_LINK);
        return;
    }
    PR_NOTICE("token activate link up");
    pal_workq_schedule(WORKQ_SYSTEM, token_endpoint_step, nullptr);
}

void local_active_step(void *)
{
    set_gw_active_stat(2);
    finish(1);
}

int token_start(const netmgr_link_activate_evt *req)
{
    GW_CNTL_S *gw = get_gw_cntl();
    PR_NOTICE("token activate start %p", (void *)req->data);
    if (!req->data && !gw->data_lost && !gw->is_stride)
        return pal_workq_schedule(WORKQ_SYSTEM, local_active_step, nullptr);
    if (req->data) {
        // Region (2), pairing token (8), registration key (up to 4); the rest is ignored. The
        // direct session's record ends in a 4-byte field that may hold a 3-character text and
        // its terminator ("pro"), so the key part may be shorter than 4. The link manager refuses
        // a shorter text before it publishes the request; this guards the copy below.
        size_t n = strnlen(req->data, 14);
        if (!kora_devos_token_text_ok(req->data, req->len)) {
            PR_ERR("token text too short");
            return -2;
        }
        memset(gw->gw_wsm.region, 0, sizeof gw->gw_wsm.region);
        memset(gw->gw_wsm.token, 0, sizeof gw->gw_wsm.token);
        memset(gw->gw_wsm.reg_key, 0, sizeof gw->gw_wsm.reg_key);
        memcpy(gw->gw_wsm.region, req->data, 2);
        memcpy(gw->gw_wsm.token, req->data + 2, 8);
        memcpy(gw->gw_wsm.reg_key, req->data + 10, n - 10);
    }
    if (kora_devos_net_stat() > 0)
        return pal_workq_schedule(WORKQ_SYSTEM, token_link_step, nullptr);
    return qx_subscribe_event(EVENT_LINK_UP, "token", token_link_up_cb, SUBSCRIBE_TYPE_ONETIME);
}

void token_stop(void)
{
    PR_NOTICE("token activate stop");
    qx_unsubscribe_event(EVENT_LINK_UP, "token", token_link_up_cb);
}

// Meta method.

void meta_link_step(void *);

int meta_link_up_cb(void *)
{
    pal_workq_schedule(WORKQ_SYSTEM, meta_link_step, nullptr);
    return 0;
}

void meta_confirm_step(void *)
{
    PR_NOTICE("meta activate wifi online");
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    int rt = ops->dm_wifi_enable ? ops->dm_wifi_enable() : OPRT_NOT_SUPPORTED;
    if (rt != 0) {
        kora_devos_call_linkage_switch();
        backoff(meta_confirm_step, nullptr, STEP_ACTIVATE);
        return;
    }
    set_gw_active_stat(2);
    finish(1);
}

void meta_endpoint_step(void *)
{
    PR_NOTICE("meta activate get cloud url");
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    int rt = ops->dns_get_cloud_url ? ops->dns_get_cloud_url() : 0;
    if (rt == 0) {
        pal_workq_schedule(WORKQ_SYSTEM, meta_confirm_step, nullptr);
        return;
    }
    kora_devos_call_linkage_switch();
    backoff(meta_endpoint_step, nullptr, STEP_ENDPOINT);
}

void meta_link_step(void *)
{
    if (!s_act.backoff)
        return;
    if (!kora_devos_link_is_up(s_act.linkage)) {
        backoff(meta_link_step, nullptr, STEP_LINK);
        return;
    }
    PR_NOTICE("meta activate link up");
    pal_workq_schedule(WORKQ_SYSTEM, meta_endpoint_step, nullptr);
}

void meta_parse_step(void *arg)
{
    PR_NOTICE("meta activate parse meta");
    if (kora_svc_devos_activate_apply(arg, 4) != 0)
        finish(0);
}

int meta_start(const netmgr_link_activate_evt *req)
{
    PR_NOTICE("meta activate start %p", (void *)req->data);
    if (req->data) {
        cJSON *answer = cJSON_Parse(req->data);
        if (!answer)
            return -2;
        int rt = pal_workq_schedule(WORKQ_SYSTEM, meta_parse_step, answer);
        if (rt != 0)
            cJSON_Delete(answer);
        return rt;
    }
    if (kora_devos_net_stat() > 0)
        return pal_workq_schedule(WORKQ_SYSTEM, meta_link_step, nullptr);
    return qx_subscribe_event(EVENT_LINK_UP, "meta", meta_link_up_cb, SUBSCRIBE_TYPE_ONETIME);
}

void meta_stop(void)
{
    PR_NOTICE("meta activate stop");
    qx_unsubscribe_event(EVENT_LINK_UP, "meta", meta_link_up_cb);
}

int activate_begin(const netmgr_link_activate_evt *req)
{
    s_act.linkage = req->value;
    s_act.count = req->timeout ? req->timeout : DEFAULT_RETRIES;
    s_act.left = s_act.count;
    s_act.counted_step = -1;
    int rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, backoff_fire, nullptr, &s_act.backoff);
    if (rt == 0) {
        s_act.method = &k_methods[req->type == 0 ? 0 : 1];
        rt = s_act.method->start(req);
    }
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        backoff_release();
    }
    return rt;
}

void activate_task(void *data)
{
    netmgr_link_activate_evt *req = (netmgr_link_activate_evt *)data;
    kora_svc_devos_activate_end(0);
    int rt = activate_begin(req);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    else if (!get_gw_cntl()->data_lost && kora_svc_devos_get_state() != DEVOS_STATE_ACTIVATING)
        kora_svc_devos_set_state(DEVOS_STATE_ACTIVATING);
    if (req->data) {
        memset(req->data, 0, req->len);
        pal_free(req->data);
    }
    pal_free(req);
}

} // namespace

int kora_svc_devos_activate_switch(void *data)
{
    netmgr_link_activate_evt *req = (netmgr_link_activate_evt *)data;
    if (!req)
        return -2;
    if (req->stage == 255) {
        PR_NOTICE("stop current activate");
        if (kora_svc_devos_activate_is_running())
            kora_svc_devos_activate_end(1);
        return 0;
    }
    if (req->stage != 0)
        return -2;
    kora_svc_devos_auto_recover_stop();
    PR_NOTICE("activate type %d", req->type);
    if (req->type == 255) {
        PR_NOTICE("3rd cloud");
        return 0;
    }
    netmgr_link_activate_evt *copy = (netmgr_link_activate_evt *)pal_malloc(sizeof *copy);
    if (!copy) {
        pal_free(req->data);
        req->data = nullptr;
        return -3;
    }
    *copy = *req;
    // The copy takes the data over.
    req->data = nullptr;
    int rt = pal_workq_schedule(WORKQ_HIGHTPRI, activate_task, copy);
    if (rt != 0) {
        pal_free(copy->data);
        pal_free(copy);
    }
    return rt;
}

int kora_svc_devos_activate_is_running(void)
{
    return s_act.backoff != nullptr;
}

void kora_svc_devos_activate_end(int arg)
{
    (void)arg;
    if (s_act.method)
        s_act.method->stop();
    backoff_release();
}

int kora_svc_devos_activate_apply(void *data, uint8_t stat)
{
    cJSON *answer = (cJSON *)data;
    GW_CNTL_S *gw = get_gw_cntl();
    if (!answer) {
        PR_ERR("result is null");
        return -2;
    }
    int rt = 0;
    char backup[sizeof gw->gw_if.s_id] = "";
    bool has_backup = false;
    cJSON *rf = cJSON_GetObjectItem(answer, "resetFactory");
    if (rf) {
        PR_NOTICE("cloud_reset:%d local_reset:%d", cJSON_IsTrue(rf) ? 1 : 0, gw->gw_wsm.stat);
        if (cJSON_IsTrue(rf) && gw->gw_wsm.stat != 0) {
            qx_publish_event(EVENT_DEV_RESET_GW, DEVOS_EVT_INT(5));
            if (gw->cbs.gw_reset_cb)
                gw->cbs.gw_reset_cb(4);
        }
    }
    cJSON *sec = cJSON_GetObjectItem(answer, "secKey");
    cJSON *lk = cJSON_GetObjectItem(answer, "localKey");
    cJSON *id = cJSON_GetObjectItem(answer, "devId");
    cJSON *sid = cJSON_GetObjectItem(answer, "schemaId");
    cJSON *schema = cJSON_GetObjectItem(answer, "schema");
    if (!cJSON_IsString(sec) || !cJSON_IsString(lk) || !cJSON_IsString(id) ||
        (gw->gw_if.abi == 2 && (!cJSON_IsString(sid) || !cJSON_IsString(schema)))) {
        PR_ERR("answer incomplete");
        cJSON_Delete(answer);
        return -2;
    }
    // A key or id cut to fit its field would be a wrong key: such an answer is refused whole.
    if (strlen(sec->valuestring) >= sizeof gw->gw_actv.key || strlen(lk->valuestring) >= sizeof gw->gw_actv.lckey ||
        strlen(id->valuestring) >= sizeof gw->gw_if.id ||
        (cJSON_IsString(sid) && strlen(sid->valuestring) >= sizeof gw->gw_if.s_id)) {
        PR_ERR("answer field too long");
        cJSON_Delete(answer);
        return -2;
    }
    if (gw->gw_if.abi <= 1) {
        memcpy(backup, gw->gw_if.s_id, sizeof backup);
        has_backup = true;
        // Without a schema id the current one stays.
        if (cJSON_IsString(sid))
            set_text(gw->gw_if.s_id, sid->valuestring);
    } else {
        set_text(gw->gw_if.s_id, sid->valuestring);
    }
    kora_devos_stride_apply();
    gw->is_stride = 0;
    kora_devos_stride_write();
    set_text(gw->gw_if.id, id->valuestring);
    rt = wd_gw_desc_if_write(&gw->gw_if);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        goto out;
    }
    if (gw->gw_if.s_id[0] && cJSON_IsString(schema)) {
        rt = wd_gw_schema_write(gw->gw_if.s_id, schema->valuestring);
        DEV_CNTL_N_S *dev = nullptr;
        if (rt == 0)
            rt = gw_create_dev_cntl(gw->gw_if.id, schema->valuestring, &dev);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            goto out;
        }
        if (gw->gw_dev_cntl)
            gw_free_dev_cntl(gw->gw_dev_cntl);
        gw->gw_dev_cntl = dev;
        if (backup[0] && strcmp(backup, gw->gw_if.s_id) != 0)
            wd_gw_schema_delete(backup);
        has_backup = false;
    }
    {
        GW_ACTV_IF_S *ai = &gw->gw_actv;
        set_text(ai->key, sec->valuestring);
        set_text(ai->lckey, lk->valuestring);
        memset(ai->s_time_z, 0, sizeof ai->s_time_z);
        cJSON *dst = cJSON_GetObjectItem(answer, "dstIntervals");
        if (dst) {
            char *t = cJSON_PrintUnformatted(dst);
            if (t && strlen(t) <= 256)
                set_text(ai->s_time_z, t);
            cJSON_free(t);
        }
        cJSON *tz = cJSON_GetObjectItem(answer, "stdTimeZone");
        if (cJSON_IsString(tz))
            set_text(ai->time_z, tz->valuestring);
        cJSON *cap = cJSON_GetObjectItem(answer, "capability");
        if (cJSON_IsNumber(cap))
            ai->cloud_cap = cap->valueint;
        set_gw_active_stat(stat);
        qx_publish_event(EVENT_ACTIVATE_POST, answer);
        kora_devos_active_attr_free();
        rt = wd_gw_actv_if_write(ai);
        if (rt == 0)
            rt = wd_gw_wsm_write(&gw->gw_wsm);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
    }
out:
    if (has_backup && rt != 0)
        memcpy(gw->gw_if.s_id, backup, sizeof backup);
    cJSON_Delete(answer);
    return rt;
}

void kora_devos_set_user_activate_cb(KORA_DEVOS_USER_ACTIVATE_CB cb)
{
    s_devos.user_cb = cb;
}

KORA_DEVOS_USER_ACTIVATE_CB kora_devos_get_user_activate_cb(void)
{
    return s_devos.user_cb;
}

int kora_devos_stride_check(const char *sw_ver, const char *pid, const char *fw_key)
{
    GW_CNTL_S *gw = get_gw_cntl();
    uint8_t *d = nullptr;
    uint32_t n = 0;
    int stride = 0;
    if (wd_common_read(STRIDE_KEY, &d, &n) == 0) {
        char t[12] = "";
        memcpy(t, d, n < sizeof t - 1 ? n : sizeof t - 1);
        stride = atoi(t);
        wd_common_free(d);
    }
    PR_NOTICE("stride from flash: %d.", stride);
    if (stride == 1) {
        gw->is_stride = 1;
        return 0;
    }
    if (gw->gw_wsm.stat <= 1) {
        PR_NOTICE("no actived, no upgrade:%d", gw->gw_wsm.stat);
        return 0;
    }
    GW_DESC_IF_S *di = &gw->gw_if;
    bool changed = false;
    if (strcasecmp(di->pv, DEVOS_PV) || strcasecmp(di->bv, DEVOS_BV) || strcasecmp(sw_ver, di->swv) ||
        strcasecmp(di->lpv, DEVOS_LPV)) {
        PR_NOTICE("sw_ver:%s->%s", di->swv, sw_ver);
        changed = true;
    }
    if (strcasecmp(di->cadv, DEVOS_CAD_VER) || strcasecmp(di->cdv, DEVOS_CD_VER)) {
        PR_NOTICE("CD_VER:%s -> %s", di->cdv, DEVOS_CD_VER);
        PR_NOTICE("CAD_VER:%s -> %s", di->cadv, DEVOS_CAD_VER);
        changed = true;
    }
    if (!changed) {
        gw->is_stride = 0;
        PR_NOTICE("ver no change.");
        return 0;
    }
    gw->is_stride = 0;
    if (pid && pid[0] && strcasecmp(pid, di->pid)) {
        PR_NOTICE("product_key %s -> %s", di->pid, pid);
        gw->is_stride = 1;
    }
    if ((!fw_key || !fw_key[0]) && di->firmware_key[0]) {
        PR_NOTICE("firmkey %s -> NULL", di->firmware_key);
        gw->is_stride = 1;
    } else if (fw_key && fw_key[0] && strcasecmp(fw_key, di->firmware_key)) {
        PR_NOTICE("firmkey %s -> %s", di->firmware_key, fw_key);
        gw->is_stride = 1;
    }
    if (gw->is_stride)
        PR_NOTICE("need stride pid/key upgrade");
    int rt = kora_devos_stride_write();
    PR_NOTICE("write stride to flash:%d", gw->is_stride);
    if (rt != 0)
        PR_ERR("write stride err:%d", rt);
    return 0;
}

int kora_devos_stride_write(void)
{
    char t[4];
    int n = snprintf(t, sizeof t, "%d", get_gw_cntl()->is_stride ? 1 : 0);
    return wd_common_write(STRIDE_KEY, (const uint8_t *)t, (uint32_t)n + 1);
}

int kora_devos_stride_delete(void)
{
    int rt = wd_common_delete(STRIDE_KEY);
    return rt == -6 ? 0 : rt;
}
