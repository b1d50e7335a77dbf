// Device OS daemons (version report, dynamic configuration, PSK key, reset-log report) and the
// device OS cloud commands (reset, summer time, dynamic configuration, signal query).
#include "kora_svc_devos.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

#define EVENT_FW_UPDATE "fw.update"
#define EVENT_SENIOR_ABILITY "senior.ability"
#define DAEMON_SUB "devos.daemons"
#define DAY_MS 86400000u

enum { D_RST_LOG, D_DYN_CFG, D_PSK, D_VER, D_MAX };

DELAYED_WORK_HANDLE s_daemon[D_MAX];
uint32_t s_rst_log_cnt = 0;
uint32_t s_dyn_fail = 0;
uint32_t s_psk_cnt = 0;
uint32_t s_ver_backoff = 1;
int s_dyn_fetched = 0;

void start_item(int d, uint32_t ms)
{
    int rt = s_daemon[d] ? pal_workq_start_delayed(s_daemon[d], ms, TIMER_ONCE) : -1;
    if (rt != 0)
        PR_ERR("start tm err:%d", rt);
}

void ver_report_job(void *)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    uint32_t wait;
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD) {
        int rt = ops->versions_update ? ops->versions_update() : OPRT_NOT_SUPPORTED;
        if (rt == 0) {
            qx_publish_event(EVENT_FW_UPDATE, nullptr);
            GW_DESC_IF_S *di = kora_iot_get_gw_if();
            di->sync = 0;
            rt = wd_gw_desc_if_write(di);
            if (rt != 0)
                PR_ERR("desc write err:%d", rt);
            return;
        }
        s_ver_backoff += 2;
        if (s_ver_backoff > 50)
            s_ver_backoff = 50;
        wait = kora_hal_random_range(s_ver_backoff) * 1000 + 1000;
        PR_ERR("update ver err:%d next:%d %d", rt, (int)wait, (int)s_ver_backoff);
    } else {
        wait = 5000;
    }
    start_item(D_VER, wait);
}

void senior_ability_work(void *data)
{
    qx_publish_event(EVENT_SENIOR_ABILITY, data);
    cJSON_Delete((cJSON *)data);
}

const char *ack_of(cJSON *o)
{
    cJSON *a = o ? cJSON_GetObjectItem(o, "ackId") : nullptr;
    return cJSON_IsString(a) ? a->valuestring : nullptr;
}

void dyn_cfg_job(void *)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    char *text = nullptr;
    int rt = ops->dynamic_cfg_get ? ops->dynamic_cfg_get(s_dyn_fetched ? 5 : 0xFFFF, &text) : OPRT_NOT_SUPPORTED;
    if (rt != 0) {
        PR_ERR("op_ret:%d", rt);
        uint32_t min;
        if (s_dyn_fail < 19) {
            s_dyn_fail++;
            min = kora_hal_random_range(6) + 5;
        } else {
            s_dyn_fail = 20;
            min = kora_hal_random_range(20) + 5;
        }
        PR_NOTICE("next_min:%d", (int)min);
        start_item(D_DYN_CFG, min * 60000);
        return;
    }
    s_dyn_fail = 0;
    cJSON *ans = text ? cJSON_Parse(text) : nullptr;
    pal_free(text);
    if (!ans) {
        start_item(D_DYN_CFG, 300000);
        return;
    }
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    cJSON *tzo = cJSON_GetObjectItem(ans, "timezone");
    cJSON *cfg = tzo ? cJSON_GetObjectItem(tzo, "config") : nullptr;
    cJSON *std_tz = cfg ? cJSON_GetObjectItem(cfg, "stdTimeZone") : nullptr;
    bool taken = false;
    if (cJSON_IsString(std_tz)) {
        snprintf(ai->time_z, sizeof ai->time_z, "%s", std_tz->valuestring);
        rt = uni_set_time_zone(ai->time_z);
        PR_NOTICE("timezone:%s", ai->time_z);
        if (rt != 0) {
            PR_ERR("set timezone err:%d", rt);
            cJSON_Delete(ans);
            start_item(D_DYN_CFG, 300000);
            return;
        }
        taken = true;
    }
    cJSON *dst = cfg ? cJSON_GetObjectItem(cfg, "dstIntervals") : nullptr;
    if (dst) {
        char *t = cJSON_PrintUnformatted(dst);
        if (t && strlen(t) <= 256) {
            snprintf(ai->s_time_z, sizeof ai->s_time_z, "%s", t);
            kora_devos_set_sum_time(t);
            PR_NOTICE("summer_time_zone:%s", t);
            taken = true;
        }
        cJSON_free(t);
    }
    if (taken) {
        rt = wd_gw_actv_if_write(ai);
        if (rt != 0)
            PR_ERR("actv write err:%d", rt);
    }
    const char *tz_ack = ack_of(tzo);
    // The daily fetch does not ask for the rate rules (the cloud announces their changes by
    // command): an answer without them keeps the rules in force instead of resetting them.
    const char *rate_ack = cJSON_GetObjectItem(ans, "rateRule") ? kora_devos_rate_rule_parse(ans) : nullptr;
    const char *ab_ack = nullptr;
    cJSON *sa = cJSON_GetObjectItem(ans, "seniorAbility");
    if (sa) {
        cJSON *ab = cJSON_GetObjectItem(sa, "ability");
        if (ab) {
            ab_ack = ack_of(sa);
            ab = cJSON_DetachItemFromObject(sa, "ability");
        }
        if (pal_workq_schedule(WORKQ_SYSTEM, senior_ability_work, ab) != 0)
            cJSON_Delete(ab);
    }
    if (ops->dynamic_cfg_ack && (tz_ack || rate_ack || ab_ack))
        ops->dynamic_cfg_ack(tz_ack, rate_ack, ab_ack);
    cJSON_Delete(ans);
    s_dyn_fetched = 1;
    start_item(D_DYN_CFG, DAY_MS);
}

// The fetched PSK key belongs to the identity; it is kept in the encrypted key-value store (the
// factory identity itself is read-only), so a restart does not fetch it again.
#define PSK_KEY_ITEM "gw_psk_key"

bool psk_from_store(GW_CNTL_S *gw)
{
    uint8_t *v = nullptr;
    uint32_t len = 0;
    if (wd_common_read(PSK_KEY_ITEM, &v, &len) != 0 || !v)
        return false;
    bool ok = len > 0 && len < sizeof gw->gw_base.psk_key;
    if (ok) {
        memset(gw->gw_base.psk_key, 0, sizeof gw->gw_base.psk_key);
        memcpy(gw->gw_base.psk_key, v, len);
        kora_tls_reg_constant(gw->gw_base.uuid, gw->gw_base.authkey, gw->gw_base.psk_key);
    }
    memset(v, 0, len);
    wd_common_free(v);
    return ok;
}

void psk_job(void *)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    char *text = nullptr;
    int rt = ops->pskkey_get ? ops->pskkey_get(&text) : OPRT_NOT_SUPPORTED;
    if (rt != 0) {
        PR_ERR("gw_pskkey_get err:%d", rt);
        if (++s_psk_cnt < 20)
            start_item(D_PSK, 1000);
        else
            s_psk_cnt = 0;
        return;
    }
    s_psk_cnt = 0;
    cJSON *ans = text ? cJSON_Parse(text) : nullptr;
    if (text) {
        memset(text, 0, strlen(text));
        pal_free(text);
    }
    cJSON *k = ans ? cJSON_GetObjectItem(ans, "pskKey") : nullptr;
    GW_CNTL_S *gw = get_gw_cntl();
    if (!cJSON_IsString(k)) {
        PR_ERR("httpc_err_proc err:%d", -1);
    } else if (strlen(k->valuestring) > 64) {
        PR_ERR("pskKey too long:%d", (int)strlen(k->valuestring));
    } else {
        memset(gw->gw_base.psk_key, 0, sizeof gw->gw_base.psk_key);
        snprintf(gw->gw_base.psk_key, sizeof gw->gw_base.psk_key, "%s", k->valuestring);
        int wr = wd_common_write(PSK_KEY_ITEM, (const uint8_t *)gw->gw_base.psk_key,
                                 (uint32_t)strlen(gw->gw_base.psk_key));
        if (wr != 0)
            PR_ERR("base write err:%d", wr);
        kora_tls_reg_constant(gw->gw_base.uuid, gw->gw_base.authkey, gw->gw_base.psk_key);
    }
    cJSON_Delete(ans);
}

void rst_log_job(void *)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    int rt = ops->online_debug_log ? ops->online_debug_log() : OPRT_NOT_SUPPORTED;
    if (rt == 0) {
        PR_NOTICE("put rst log finish");
        return;
    }
    s_rst_log_cnt++;
    PR_ERR("put rst log err:%d %d", rt, (int)s_rst_log_cnt);
    if (s_rst_log_cnt < 5)
        start_item(D_RST_LOG, 5000);
}

void kick_work(void *)
{
    kora_svc_devos_daemons_kick();
}

int link_up_cb(void *)
{
    return pal_workq_schedule(WORKQ_SYSTEM, kick_work, nullptr);
}

int attach_changed(const GW_DESC_IF_S *di, uint32_t cnt, const GW_ATTACH_ATTR_S *attrs)
{
    if (cnt != di->attr_num) {
        PR_NOTICE("attach count changed");
        return 1;
    }
    for (uint32_t i = 0; i < cnt; i++) {
        const GW_ATTACH_ATTR_S *found = nullptr;
        for (uint32_t j = 0; j < di->attr_num && !found; j++)
            if (di->attr[j].tp == attrs[i].tp)
                found = &di->attr[j];
        if (!found) {
            PR_NOTICE("attach channel changed");
            return 1;
        }
        if (strcmp(found->ver, attrs[i].ver) || strcmp(found->md5, attrs[i].md5)) {
            PR_NOTICE("attach sw changed");
            return 1;
        }
    }
    return 0;
}

cJSON *data_of(void *root)
{
    return root ? cJSON_GetObjectItem((cJSON *)root, "data") : nullptr;
}

} // namespace

int kora_svc_devos_daemons_start(void)
{
    WORKQ_FUNC jobs[D_MAX] = {rst_log_job, dyn_cfg_job, psk_job, ver_report_job};
    for (int i = 0; i < D_MAX; i++) {
        if (s_daemon[i])
            continue;
        int rt = pal_workq_init_delayed(WORKQ_SYSTEM, jobs[i], nullptr, &s_daemon[i]);
        if (rt != 0)
            return rt;
    }
    if (kora_devos_net_stat() <= 0)
        return qx_subscribe_event(EVENT_LINK_UP, DAEMON_SUB, link_up_cb, SUBSCRIBE_TYPE_ONETIME);
    return kora_svc_devos_daemons_kick();
}

int kora_svc_devos_daemons_kick(void)
{
    GW_CNTL_S *gw = get_gw_cntl();
    if (gw->gw_if.sync)
        start_item(D_VER, 1000);
    if (kora_devos_get_rst_log_report())
        start_item(D_RST_LOG, 10000);
    if (!gw->gw_base.psk_key[0] && !gw->gw_actv.psk21_key[0] && !psk_from_store(gw))
        start_item(D_PSK, 3000);
    start_item(D_DYN_CFG, 10000);
    return 0;
}

int kora_svc_devos_ver_report_kick(void)
{
    start_item(D_VER, 1000);
    return 0;
}

int kora_svc_devos_attach_update(uint32_t cnt, const GW_ATTACH_ATTR_S *attrs)
{
    if (cnt > GW_ATTACH_MAX || (cnt && !attrs))
        return -2;
    for (uint32_t i = 0; i < cnt; i++)
        if (!uni_is_valid_version(attrs[i].ver))
            return -2;
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    if (!attach_changed(di, cnt, attrs))
        return 0;
    di->sync = 1;
    di->attr_num = (uint8_t)cnt;
    memset(di->attr, 0, sizeof di->attr);
    for (uint32_t i = 0; i < cnt; i++)
        di->attr[i] = attrs[i];
    start_item(D_VER, 1000);
    return 0;
}

int kora_svc_devos_attach_get(uint8_t tp, GW_ATTACH_ATTR_S *out)
{
    if (!out)
        return -2;
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    for (uint32_t i = 0; i < di->attr_num; i++) {
        if (di->attr[i].tp == tp) {
            *out = di->attr[i];
            return 0;
        }
    }
    return -6;
}

int kora_svc_devos_attach_set(uint8_t tp, const GW_ATTACH_ATTR_S *attr)
{
    if (!attr || !uni_is_valid_version(attr->ver))
        return -2;
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    for (uint32_t i = 0; i < di->attr_num; i++) {
        if (di->attr[i].tp == tp && strcmp(di->attr[i].ver, attr->ver) != 0) {
            di->attr[i] = *attr;
            di->sync = 1;
            start_item(D_VER, 1000);
            return 0;
        }
    }
    return -6;
}

int kora_devos_set_sum_time(const char *text)
{
    if (!text || !text[0])
        return -2;
    cJSON *arr = cJSON_Parse(text);
    if (!arr) {
        PR_ERR("json parse err:%s", text);
        return -8;
    }
    int cnt = cJSON_GetArraySize(arr);
    if (cnt > SUM_ZONE_TAB_LMT) {
        PR_ERR("count:%d", cnt);
        cJSON_Delete(arr);
        return -2;
    }
    SUM_ZONE_S zones[SUM_ZONE_TAB_LMT];
    memset(zones, 0, sizeof zones);
    for (int i = 0; i < cnt; i++) {
        cJSON *e = cJSON_GetArrayItem(arr, i);
        if (cJSON_IsArray(e) && cJSON_GetArraySize(e) == 2) {
            cJSON *a = cJSON_GetArrayItem(e, 0);
            cJSON *b = cJSON_GetArrayItem(e, 1);
            if (cJSON_IsNumber(a) && cJSON_IsNumber(b)) {
                zones[i].pos_start = (uint32_t)a->valuedouble;
                zones[i].pos_end = (uint32_t)b->valuedouble;
            }
        }
    }
    cJSON_Delete(arr);
    uni_set_sum_zone_tbl(zones, (uint32_t)cnt);
    return 0;
}

int kora_devos_mqc_reg(void)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    if (ops->mqc_reg_proto) {
        ops->mqc_reg_proto(11, kora_devos_mqc_reset);
        ops->mqc_reg_proto(41, kora_devos_mqc_summer_time);
        ops->mqc_reg_proto(27, kora_devos_mqc_dynamic_cfg);
    }
    if (ops->mqc_reg_ext)
        ops->mqc_reg_ext("sigQry", kora_devos_mqc_sig_qry);
    return 0;
}

int kora_devos_mqc_reset(void *root)
{
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    if (ops->mqc_disconnect)
        ops->mqc_disconnect();
    GW_RESET_S rst = {1, 0};
    cJSON *data = data_of(root);
    cJSON *type = data ? cJSON_GetObjectItem(data, "type") : nullptr;
    int rt;
    if (cJSON_IsString(type) && strcasecmp(type->valuestring, "reset_factory") == 0) {
        PR_NOTICE("reset factory, ungister");
        rt = gw_unregister(&rst);
    } else {
        PR_NOTICE("unactive");
        rt = gw_unactive(&rst);
    }
    if (rt != 0) {
        PR_ERR("gw reset err:%d", rt);
        return -1;
    }
    return 0;
}

int kora_devos_mqc_summer_time(void *root)
{
    PR_NOTICE("Rev Set Summer Cmd");
    cJSON *data = data_of(root);
    cJSON *dst = data ? cJSON_GetObjectItem(data, "dstIntervals") : nullptr;
    if (!dst) {
        PR_ERR("not found dstIntervals");
        return -1;
    }
    char *t = cJSON_PrintUnformatted(dst);
    if (!t)
        return -3;
    int rt = 0;
    if (strlen(t) <= 256) {
        GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
        snprintf(ai->s_time_z, sizeof ai->s_time_z, "%s", t);
        rt = wd_gw_actv_if_write(ai);
        if (rt != 0)
            PR_ERR("actv write err:%d", rt);
        else
            kora_devos_set_sum_time(t);
    }
    cJSON_free(t);
    return rt;
}

int kora_devos_mqc_dynamic_cfg(void *root)
{
    cJSON *data = data_of(root);
    cJSON *tp = data ? cJSON_GetObjectItem(data, "cfgType") : nullptr;
    if (!cJSON_IsString(tp)) {
        PR_ERR("no find cfg type");
        return -1;
    }
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    if (strcasecmp(tp->valuestring, "rateRule") == 0) {
        char *text = nullptr;
        int rt = ops->dynamic_cfg_get ? ops->dynamic_cfg_get(2, &text) : OPRT_NOT_SUPPORTED;
        if (rt != 0) {
            PR_ERR("dynamic_cfg_get err:%d", rt);
            return rt;
        }
        cJSON *ans = text ? cJSON_Parse(text) : nullptr;
        pal_free(text);
        if (ans) {
            const char *ack = kora_devos_rate_rule_parse(ans);
            if (ack && ops->dynamic_cfg_ack)
                ops->dynamic_cfg_ack(nullptr, ack, nullptr);
            cJSON_Delete(ans);
        }
        return 0;
    }
    if (strcasecmp(tp->valuestring, "schema") == 0) {
        cJSON *cid = cJSON_GetObjectItem(data, "cid");
        return ops->schema_ug_cmd ? ops->schema_ug_cmd(cJSON_IsString(cid) ? cid->valuestring : nullptr)
                                  : OPRT_NOT_SUPPORTED;
    }
    return 0;
}

int kora_devos_mqc_sig_qry(void *root)
{
    (void)root;
    PR_NOTICE("Rev sigQry Req");
    int8_t rssi = 0;
    if (get_gw_rssi(&rssi) != 0)
        rssi = 0;
    char *buf = (char *)pal_malloc(64);
    if (!buf)
        return -3;
    snprintf(buf, 64, "{\"reqType\":\"sigQry\",\"data\":{\"signal\":%d}}", rssi);
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    int rt = ops->mqc_pro23_report ? ops->mqc_pro23_report(buf, 0) : OPRT_NOT_SUPPORTED;
    pal_free(buf);
    return rt;
}
