// Gateway SDK start and entity initialisation.
#include "kora_iot_sdk_api.h"

#include "cloud_storage.h"

#include "base_event.h"
#include "kora_iot_gw_mgr.h"
#include "kora_devos_utils.h"
#include "kora_engr_api.h"
#include "kora_gw_base_event.h"
#include "kora_svc_wired.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_api.h"
#include "kora_iot_base_api.h"
#include "kora_iot_com_api.h"
#include "kora_iot_dispatch.h"
#include "kora_iot_func_mark.h"
#include "kora_iot_wifi_api.h"
#include "kora_bt_gw_svc_devos.h"
#include "kora_bt_gw_svc_events.h"
#include "kora_bt_link.h"
#include "kora_wifi_link.h"
#include "kora_svc_devos.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "ws_db_gw.h"
#include "gw_http_report_meta.h"
#include "kora_iot_ncp_ver.h"
#include "kora_svc_netmgr_linkage.h"
#include "mqc_app.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

#define SDK_SUB "sdk_adpt_com"
#define SUB_MAX_ENTRIES 4

gw_app_cbs s_app;
GW_NET_STAT_CB s_net_cb, s_wired_cb, s_wifi_cb;
uint32_t s_protocol_attr = 0;
uint32_t s_gw_capability = 0;
gw_sub_max s_sub_max[SUB_MAX_ENTRIES];
uint32_t s_sub_max_num = 0;
int s_started = 0;

void entity_active_stat_cb(int status)
{
    PR_INFO("device active stat update, status: %d", status);
    uint32_t zero = 0;
    gw_event_publish(GW_EVT_CTL_DEVADD, &zero);
    uint8_t st = (uint8_t)status;
    gw_event_publish(GW_EVT_ACTIVE_STAT, &st);
    if (s_app.gw_active_stat_cb)
        s_app.gw_active_stat_cb(st);
}

int entity_upgrade_cb(const void *fw)
{
    if (!fw)
        return -2;
    // The firmware record's first byte is its type.
    uint8_t tp = *(const uint8_t *)fw;
    PR_INFO("device upgrade, tp: %d", tp);
    gw_event_publish(GW_EVT_CTL_UPGRADE, (void *)fw);
    if (s_app.gw_upgrade_cb && (tp == 0 || tp >= 9))
        s_app.gw_upgrade_cb(fw);
    return 0;
}

void entity_reset_cb(int type)
{
    PR_INFO("device reset, type: %d", type);
    uint32_t zero = 0;
    gw_event_publish(GW_EVT_CTL_DEVADD, &zero);
    int32_t t = type;
    gw_event_publish(GW_EVT_RESET_STAT, &t);
    if (s_app.gw_reset_cb)
        s_app.gw_reset_cb(type);
}

void entity_short_url_cb(const char *text)
{
    if (!text)
        return;
    PR_INFO("device active shorturl, url: %s", text);
    cJSON *o = cJSON_Parse(text);
    if (!o) {
        PR_ERR("invalid json");
        return;
    }
    cJSON *u = cJSON_GetObjectItem(o, "shortUrl");
    if (!cJSON_IsString(u))
        u = cJSON_GetObjectItem(o, "shorturl");
    if (cJSON_IsString(u) && s_app.gw_active_url_cb)
        s_app.gw_active_url_cb(u->valuestring);
    cJSON_Delete(o);
}

int mqtt_con_cb(void *)
{
    int32_t one = 1;
    int rt = gw_event_publish(GW_EVT_NET_STAT, &one);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    if (s_net_cb)
        s_net_cb(1);
    return 0;
}

int mqtt_disc_cb(void *)
{
    int32_t zero = 0;
    int rt = gw_event_publish(GW_EVT_NET_STAT, &zero);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    if (s_net_cb)
        s_net_cb(0);
    return 0;
}

// The wired monitor's 2 (cloud reachable) is the cloud callback's business, not the wired one's.
void sdk_wired_stat_cb(int status)
{
    uint8_t st = (uint8_t)status;
    PR_DEBUG("base nw stat: %d", st);
    if (s_wired_cb && st <= 1)
        s_wired_cb(st);
    gw_event_publish(GW_EVT_WIRED_STAT, &st);
}

// 0..5 as they are, 14 as 5, 13 as 7, any other value above 5 as 6.
int wifi_stat_map(uint8_t st)
{
    if (st <= 5)
        return st;
    return st == 14 ? 5 : st == 13 ? 7 : 6;
}

void sdk_wifi_stat_cb(uint8_t status)
{
    PR_DEBUG("wifi nw stat: %d", status);
    if (s_wifi_cb)
        s_wifi_cb(wifi_stat_map(status));
    gw_event_publish(GW_EVT_WIFI_STAT, &status);
}

int reboot_cb(void *)
{
    PR_DEBUG("reboot now");
    if (s_app.gw_reboot_cb)
        s_app.gw_reboot_cb();
    return 0;
}

int ctl_reset_cb(void *data)
{
    if (!data)
        return -2;
    int32_t type = *(int32_t *)data;
    PR_INFO("gw reset ctl type:%d", type);
    if (type == 0) {
        kora_iot_wifi_gw_unactive();
    } else if (type == 1) {
        kora_iot_wifi_gw_unregister();
    } else {
        PR_WARN("not support type");
    }
    return 0;
}

std::string sub_max_text(void)
{
    std::string t = "\\\"subMaximum\\\":\\\"{\\\\\\\"ver\\\\\\\":1";
    for (uint32_t i = 0; i < s_sub_max_num; i++) {
        const char *name = s_sub_max[i].tp == 1 ? "zig" : s_sub_max[i].tp == 2 ? "blu" : s_sub_max[i].tp == 255 ? "max" : nullptr;
        if (!name)
            continue;
        t += ",\\\\\\\"";
        t += name;
        t += "\\\\\\\":" + std::to_string(s_sub_max[i].cnt);
    }
    return t;
}

// The member "subMaximum" in plain JSON: its object as a JSON string.
std::string sub_max_member(void)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "ver", 1);
    for (uint32_t i = 0; o && i < s_sub_max_num; i++) {
        const char *name = s_sub_max[i].tp == 1 ? "zig" : s_sub_max[i].tp == 2 ? "blu" : s_sub_max[i].tp == 255 ? "max" : nullptr;
        if (name)
            cJSON_AddNumberToObject(o, name, s_sub_max[i].cnt);
    }
    char *inner = o ? cJSON_PrintUnformatted(o) : nullptr;
    cJSON_Delete(o);
    cJSON *s = inner ? cJSON_CreateString(inner) : nullptr;
    cJSON_free(inner);
    char *quoted = s ? cJSON_PrintUnformatted(s) : nullptr;
    cJSON_Delete(s);
    std::string m = quoted ? std::string("\"subMaximum\":") + quoted : std::string();
    cJSON_free(quoted);
    return m;
}

} // namespace

int kora_iot_reg_gw_app_cbs(const gw_app_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("cbs is null");
        return -2;
    }
    PR_DEBUG("register gw app callback");
    s_app = *cbs;
    if (cbs->gw_app_log_path_cb)
        cloud_set_log_path_cb(cbs->gw_app_log_path_cb);
    return 0;
}

int kora_iot_set_app_log_path_cb(void (*cb)(char *buf, int size))
{
    cloud_set_log_path_cb(cb);
    return 0;
}

int kora_iot_reg_gw_net_cbs(GW_NET_STAT_CB net, GW_NET_STAT_CB wired, GW_NET_STAT_CB wifi)
{
    // Statuses the monitors report before the callbacks are stored reach only the gateway events.
    int rt = kora_iot_reg_wired_nw_stat_cb(sdk_wired_stat_cb, 1);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    rt = kora_iot_reg_wifi_nw_stat_cb(sdk_wifi_stat_cb, 1);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    rt = qx_subscribe_event("mqtt.con", SDK_SUB, mqtt_con_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = qx_subscribe_event("mqtt.disc", SDK_SUB, mqtt_disc_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    s_net_cb = net;
    s_wired_cb = wired;
    s_wifi_cb = wifi;
    return 0;
}

namespace {
void subdev_side_start(void);
int schema_update_cb(void *);
void sdk_start_rest(void);
} // namespace

int kora_iot_gw_enable(int enable)
{
    gw_infra_cbs infra = *kora_iot_dispatch_infra_cbs();
    if (enable) {
        PR_NOTICE("gw is enabled");
        subdev_side_start();
        int rt = kora_iot_gw_pre_init(&infra);
        if (rt != 0) {
            PR_ERR("kora_iot_gw_pre_init err: %d", rt);
            return rt;
        }
    }
    kora_gw_func_mark_init();
    return 0;
}

namespace {

// Slots 0 to 8 of the entity table; 3 to 7 are the dispatch's entries: DP commands and queries,
// device upgrade and reset.
GW_ENTITY_CBS_S entity_cbs()
{
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_status_cb = entity_active_stat_cb;
    cbs.gw_ug_cb = entity_upgrade_cb;
    cbs.gw_reset_cb = entity_reset_cb;
    cbs.gw_shorturl_cb = entity_short_url_cb;
    cbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
    cbs.dev_raw_dp_cb = kora_iot_dispatch_raw_dp_cmd;
    cbs.dev_dp_query_cb = kora_iot_dispatch_dp_query;
    cbs.dev_ug_cb = kora_iot_dispatch_dev_upgrade;
    cbs.dev_reset_cb = kora_iot_dispatch_dev_reset;
    return cbs;
}

} // namespace

int kora_iot_engr_entity_init(uint8_t net_mode, const char *product_id, const char *sw_ver,
                              const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    GW_ENTITY_CBS_S cbs = entity_cbs();
    return kora_engr_gw_entity_init(net_mode, &cbs, nullptr, product_id, sw_ver, attrs, attr_num);
}

int kora_iot_sdk_wired_wifi_init(uint8_t mode, uint8_t wifi_method, uint8_t wifi_start_mode, const char *product_id,
                                 const char *sw_ver, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    GW_ENTITY_CBS_S cbs = entity_cbs();
    bool no_attach = !attrs && attr_num == 0;
    if (no_attach)
        kora_svc_devos_set_attach_update(0);
    int rt = kora_iot_wired_wifi_entity_init(mode, wifi_method, wifi_start_mode, &cbs, product_id, sw_ver, attrs,
                                             attr_num);
    if (rt != 0)
        PR_ERR("kora_iot_wired_wifi_entity_init err: %d", rt);
    // Also after a failure: a later init must find the attachment update as it was.
    if (no_attach)
        kora_svc_devos_set_attach_update(1);
    return rt;
}

int kora_iot_sdk_start(void)
{
    if (s_started)
        return 0;
    PR_INFO("kora iot sdk start");
    int rt = kora_iot_ncp_ver_thread_start();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    qx_subscribe_event("schema.update", SDK_SUB, schema_update_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("dev_reboot", SDK_SUB, reboot_cb, SUBSCRIBE_TYPE_NORMAL);
    gw_event_subscribe(GW_EVT_CTL_REBOOT, SDK_SUB, reboot_cb, SUBSCRIBE_TYPE_NORMAL);
    sdk_start_rest();
    s_started = 1;
    return 0;
}

int kora_gw_dev_protocol_attr_set(uint32_t bits)
{
    s_protocol_attr |= bits;
    PR_NOTICE("g_gw_protocol_attr: 0x%08x", s_protocol_attr);
    return 0;
}

int kora_iot_set_sub_maximum(const gw_sub_max *entries, uint32_t cnt)
{
    if (!entries || cnt == 0)
        return 0;
    s_sub_max_num = cnt > SUB_MAX_ENTRIES ? SUB_MAX_ENTRIES : cnt;
    memcpy(s_sub_max, entries, s_sub_max_num * sizeof *entries);
    return 0;
}

char *kora_iot_capability_fragment(void)
{
    if (!s_protocol_attr && !s_gw_capability && !s_sub_max_num)
        return nullptr;
    std::string f;
    if (s_protocol_attr)
        f += "\\\"protocolAttr\\\":" + std::to_string(s_protocol_attr) + ",";
    if (s_gw_capability)
        f += "\\\"gwCapability\\\":" + std::to_string(s_gw_capability) + ",";
    if (s_sub_max_num)
        f += sub_max_text() + "}\\\",";
    if (!f.empty() && f.back() == ',')
        f.pop_back();
    PR_DEBUG("meta buf:%s,offset:%d", f.c_str(), (int)f.size());
    char *out = (char *)pal_malloc(f.size() + 1);
    if (!out) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    memcpy(out, f.c_str(), f.size() + 1);
    return out;
}

int kora_iot_get_active_stat(uint8_t *stat)
{
    if (!stat)
        return -2;
    *stat = get_gw_active_stat();
    return 0;
}

int kora_iot_get_nw_stat(uint8_t *stat)
{
    if (!stat)
        return -2;
    *stat = (uint8_t)get_gw_nw_status();
    return 0;
}

int kora_iot_gw_api_post(const char *api, const char *ver, const char *json, char **result)
{
    if (!api) {
        PR_ERR("%s null", "api_name");
        return -2;
    }
    if (!json) {
        PR_ERR("%s null", "post_data");
        return -2;
    }
    // The posted data may carry secrets: only its length is logged.
    PR_DEBUG("api_name: %s, api_ver: %s, post data len: %d", api, ver ? ver : "NULL", (int)strlen(json));
    return kora_devos_dev_post(api, ver ? ver : "1.0", kora_iot_get_gw_if()->id, json, result);
}

int kora_iot_reg_mqc_handler(int proto, int (*handler)(void *root))
{
    if (!handler) {
        PR_ERR("%s null", "handler");
        return -2;
    }
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    return ops->mqc_reg_proto ? ops->mqc_reg_proto(proto, handler) : OPRT_NOT_SUPPORTED;
}

int kora_iot_set_ext_stat(uint8_t stat)
{
    set_gw_ext_stat(stat);
    return 0;
}

int kora_iot_kv_write(const char *key, const uint8_t *data, uint32_t len)
{
    return iot_wd_common_write(key, data, len);
}

int kora_iot_kv_read(const char *key, uint8_t **data, uint32_t *len)
{
    return iot_wd_common_read(key, data, len);
}

int kora_iot_kv_delete(const char *key)
{
    return iot_wd_common_delete(key);
}

int kora_iot_send_obj_cmd_local(const recv_obj_dp_cmd *cmd, int as_json)
{
    PR_DEBUG("send obj cmd in local");
    if (!cmd) {
        PR_ERR("invalid param");
        return -2;
    }
    if (!as_json) {
        kora_iot_dispatch_obj_dp_cmd(cmd);
        return 0;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("%s null", "root");
        return -7;
    }
    if (cmd->cid)
        cJSON_AddStringToObject(root, "cid", cmd->cid);
    cJSON *dps = cJSON_AddObjectToObject(root, "dps");
    if (!dps) {
        cJSON_Delete(root);
        PR_ERR("%s null", "root");
        return -7;
    }
    for (uint32_t i = 0; i < cmd->dps_cnt; i++) {
        const obj_dp_data &d = cmd->dps[i];
        char key[4];
        snprintf(key, sizeof key, "%u", (unsigned)d.dpid);
        switch (d.type) {
        case PROP_BOOL:
            cJSON_AddBoolToObject(dps, key, d.value.dp_bool != 0);
            break;
        case PROP_VALUE:
            cJSON_AddNumberToObject(dps, key, d.value.dp_value);
            break;
        case PROP_STR:
            cJSON_AddStringToObject(dps, key, d.value.dp_str ? d.value.dp_str : "");
            break;
        case PROP_ENUM: {
            DP_CNTL_S *dp = get_dev_dp_cntl(cmd->cid, d.dpid);
            if (!dp) {
                PR_ERR("dpid %d not found", d.dpid);
                break;
            }
            const DP_PROP_ENUM_S &e = dp->prop.prop_enum;
            if ((int64_t)d.value.dp_enum >= e.cnt || !e.pp_enum) {
                PR_ERR("dp enum value not match, dp_enum: %d, enum cnt: %d", (int)d.value.dp_enum, (int)e.cnt);
                break;
            }
            cJSON_AddStringToObject(dps, key, e.pp_enum[d.value.dp_enum]);
            break;
        }
        case PROP_BITMAP:
            cJSON_AddNumberToObject(dps, key, (double)d.value.dp_bitmap);
            break;
        default:
            break;
        }
    }
    sf_dp_cmd_desc desc = {0, root};
    int rt = sf_send_gw_dev_cmd(&desc);
    if (rt != 0)
        cJSON_Delete(root);
    return rt;
}

// ---- Entity inits ----

namespace {

int devos_start(uint8_t wifi_reset, const char *firmware_key, const char *product_id, const char *sw_ver,
                const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    kora_svc_devos_init_param p = {wifi_reset, kora_iot_gw_entity_abi(), 0, firmware_key, product_id, sw_ver, attr_num, attrs};
    int rt = kora_svc_devos_init(&p);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

// Wi-Fi link, Bluetooth link, working state and the QR-code network configuration; *wifi_reset
// tells whether the Wi-Fi link found its stored parameters unfit and reset them.
int wifi_bt_netcfg_init(uint8_t wifi_method, uint8_t wifi_start_mode, uint8_t *wifi_reset)
{
    *wifi_reset = kora_wifi_link_init(wifi_method, wifi_start_mode) == KORA_WIFI_LINK_PARAM_RESET ? 1 : 0;
    kora_bt_gw_svc_events_install();
    kora_bt_gw_svc_devos_install();
    int rt = kora_bt_link_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    // A gateway that never stored its working state starts from the zeroed one.
    GW_WORK_STAT_MAG_S w = {};
    rt = wd_gw_wsm_read(&w);
    if (rt != 0 && rt != -6)
        PR_ERR("ret:%d", rt);
    if (rt != 0)
        memset(&w, 0, sizeof w);
    rt = kora_iot_wifi_netcfg_init(wifi_start_mode, &w);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

} // namespace

int kora_iot_wired_wifi_entity_init(uint8_t mode, uint8_t wifi_method, uint8_t wifi_start_mode,
                                    const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *sw_ver,
                                    const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    (void)mode;
    if (!cbs || !product_id || !sw_ver)
        return -2;
    kora_iot_gw_mgr_entity_init(cbs);
    // The Ethernet port becomes link type 1 of the link manager (its init runs with the links').
    int rt = kora_svc_wired_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    uint8_t wifi_reset = 0;
    rt = wifi_bt_netcfg_init(wifi_method, wifi_start_mode, &wifi_reset);
    if (rt != 0)
        return rt;
    return devos_start(wifi_reset, nullptr, product_id, sw_ver, attrs, attr_num);
}

int kora_iot_wired_entity_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *sw_ver,
                               const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    int rt = kora_svc_wired_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    kora_iot_gw_mgr_entity_init(cbs);
    return devos_start(0, nullptr, product_id, sw_ver, attrs, attr_num);
}

int kora_iot_wifi_entity_init(uint8_t wifi_method, uint8_t wifi_start_mode, const GW_ENTITY_CBS_S *cbs,
                              const char *firmware_key, const char *product_id, const char *sw_ver,
                              const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    kora_iot_gw_mgr_entity_init(cbs);
    uint8_t wifi_reset = 0;
    int rt = wifi_bt_netcfg_init(wifi_method, wifi_start_mode, &wifi_reset);
    if (rt != 0)
        return rt;
    return devos_start(wifi_reset, firmware_key, product_id, sw_ver, attrs, attr_num);
}

// ---- Local raw commands and the application's DP report callbacks ----

int kora_iot_send_raw_cmd_local(const recv_raw_dp_cmd *cmd)
{
    PR_DEBUG("send raw cmd in local");
    if (!cmd) {
        PR_ERR("invalid param");
        return -2;
    }
    kora_iot_dispatch_raw_dp_cmd(cmd);
    return 0;
}

namespace {

gw_dp_report_cbs *s_rept_sets = nullptr;
uint32_t s_rept_num = 0;

// Every report of the DP engine, passed on to each registered set in registration order.
int sdk_dp_rept_dispatch(int result, const dp_rept_cb_data *d)
{
    (void)result;
    if (!d || !d->rept)
        return -2;
    for (uint32_t i = 0; i < s_rept_num; i++) {
        const gw_dp_report_cbs &c = s_rept_sets[i];
        if (d->rept_type == DP_REPT_OBJ && c.obj_rept) {
            const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
            c.obj_rept(r->dev_id, r->dps, r->dps_cnt);
        } else if (d->rept_type == DP_REPT_RAW && c.raw_rept) {
            const raw_dp_rept *r = (const raw_dp_rept *)d->rept;
            c.raw_rept(r->dev_id, r->dpid, r->data, r->len);
        }
    }
    return 0;
}

} // namespace

int kora_iot_reg_dp_report_cb(const gw_dp_report_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("dp report cb is null");
        return -2;
    }
    if (!s_rept_sets) {
        gw_dp_report_cbs *sets = (gw_dp_report_cbs *)pal_malloc(GW_DP_REPORT_CBS_MAX * sizeof *sets);
        if (!sets) {
            PR_ERR("Malloc error");
            return -3;
        }
        memset(sets, 0, GW_DP_REPORT_CBS_MAX * sizeof *sets);
        sf_dp_rept_cbs rec = {};
        rec.dp_rept_post_cb = sdk_dp_rept_dispatch;
        int rt = sf_regist_dp_rept_cb(&rec);
        if (rt != 0) {
            PR_ERR("sf_regist_dp_rept_cb err: %d", rt);
            pal_free(sets);
            return rt;
        }
        s_rept_sets = sets;
    }
    if (s_rept_num >= GW_DP_REPORT_CBS_MAX) {
        PR_ERR("register dp report cb over limit, limit: %d", GW_DP_REPORT_CBS_MAX);
        return -22;
    }
    s_rept_sets[s_rept_num++] = *cbs;
    return 0;
}

// ---- Device admission ----

namespace {

GW_PERMIT_STAT_CB s_permit_cb = nullptr;

int permit_stat_cb(void *data)
{
    const permit_msg *m = (const permit_msg *)data;
    if (!m)
        return -2;
    PR_DEBUG("dev add, permit: %d, timeout: %d", m->permit, m->timeout);
    if (s_permit_cb)
        s_permit_cb(m->tp, m->permit, m->timeout);
    return 0;
}

} // namespace

int kora_iot_permit_join(uint8_t tp, int permit, int timeout)
{
    kora_iot_dispatch_permit_join(tp, permit, timeout);
    return 0;
}

int kora_iot_reg_permit_stat_cb(GW_PERMIT_STAT_CB cb)
{
    s_permit_cb = cb;
    int rt = gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, SDK_SUB, permit_stat_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

// ---- Other operations ----

// The one ability every entity init and the engineering sync hand to the device OS, which resets a
// gateway whose stored ability differs from the given one.
uint8_t kora_iot_gw_entity_abi(void)
{
    return gw_abi_get();
}

int kora_iot_set_gw_abi(uint8_t abi)
{
    gw_abi_set(abi);
    return 0;
}

namespace {

IOT_HTTPC_DL_HANDLER s_dl_cb = nullptr;

int download_adapter(void *user, uint32_t total, uint32_t handed, uint8_t *buf, uint32_t len, uint32_t *left)
{
    return s_dl_cb ? s_dl_cb(user, total, handed, buf, len, left) : 0;
}

} // namespace

int kora_iot_download_file(const char *url, uint32_t total, IOT_HTTPC_DL_HANDLER cb, void *user, uint32_t buf_size,
                           uint8_t hmac_out[32])
{
    GW_CNTL_S *gw = get_gw_cntl();
    if (!gw) {
        PR_ERR("gw_cntl is null");
        return -1;
    }
    s_dl_cb = cb;
    const char *key = gw->gw_actv.key;
    return iot_httpc_download_file(url, buf_size, download_adapter, user, total, (const uint8_t *)key,
                                   (uint32_t)strnlen(key, sizeof gw->gw_actv.key), hmac_out);
}

int kora_iot_set_country_code_api(const char *code)
{
    return kora_iot_set_country_code(code);
}

int kora_iot_set_mqc_link_switch(int on)
{
    mqc_app_set_link_switch(on);
    return 0;
}

namespace {
kora_iot_subdev_ops s_subdev_ops = {};
} // namespace

void kora_iot_set_subdev_ops(const kora_iot_subdev_ops *ops)
{
    s_subdev_ops = ops ? *ops : kora_iot_subdev_ops{};
}

int kora_iot_set_subdev_hb_cfg(int32_t mode, int32_t timeout_s)
{
    return s_subdev_ops.hb_param_set ? s_subdev_ops.hb_param_set(mode, timeout_s) : OPRT_NOT_SUPPORTED;
}

// ---- Cloud requests of protocol 64 ----

int kora_iot_gw_net_stat_req(cJSON *data)
{
    (void)data;
    netmgr_link *link = netmgr_linkage_get(0);
    if (!link) {
        PR_ERR("get_wired_wifi_current_net err");
        return 0;
    }
    int conn = link->type == 4 ? 2 : link->type == NETMGR_LINK_WIFI ? 1 : 0;
    int rssi = 0;
    const char *ssid = nullptr;
    if (conn == 2) {
        int8_t r = 0;
        rssi = netmgr_linkage_get_info(NETMGR_PROP_RSSI, &r) != 0 || r == 99 ? -120 : r;
    } else if (conn == 1) {
        ssid = get_gw_ssid();
        if (!ssid || !ssid[0])
            return -924;
        int8_t r = 0;
        rssi = get_gw_rssi(&r) != 0 || r == 99 ? -90 : r;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return -1;
    cJSON_AddStringToObject(o, "reqType", "gwNetStat");
    cJSON_AddNumberToObject(o, "connType", conn);
    if (conn == 1)
        cJSON_AddStringToObject(o, "wifiSsid", ssid);
    if (conn)
        cJSON_AddNumberToObject(o, "rssi", rssi);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return -1;
    PR_DEBUG("rpt gw net stat:%s", text);
    int rt = mqc_app_ext_proto_data_rept(text, 1);
    cJSON_free(text);
    return rt;
}

int kora_iot_qry_lqi_req(cJSON *data)
{
    if (!data) {
        PR_ERR("err json");
        return -8;
    }
    static const char *const keys[] = {"z3_lqi", "bt_lqi", "thread_lqi"};
    for (int32_t t = 0; t < 3; t++) {
        cJSON *item = cJSON_GetObjectItem(data, keys[t]);
        if (!item)
            continue;
        gw_lqi_qry_msg m = {t, data, item};
        int rt = gw_event_publish(GW_EVT_LQI_QRY, &m);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
        return rt;
    }
    PR_ERR("lqi err json");
    return -8;
}

// ---- The capability metas ----

int kora_iot_capability_report(void)
{
    if (!s_protocol_attr && !s_gw_capability && !s_sub_max_num)
        return -1;
    // Plain JSON members; the subMaximum value is itself a JSON object written as a string.
    if (s_protocol_attr) {
        char meta[32];
        snprintf(meta, sizeof meta, "\"protocolAttr\":%u", (unsigned)s_protocol_attr);
        gw_http_report_meta_delay("protocolAttr", meta);
    }
    if (s_sub_max_num) {
        std::string m = sub_max_member();
        PR_DEBUG("subMaximum meta buf:%s,offset:%d", m.c_str(), (int)m.size());
        if (!m.empty())
            gw_http_report_meta_delay("subMaximum", m.c_str());
    }
    char *frag = kora_iot_capability_fragment();
    if (!frag)
        return -3;
    kora_devos_active_attr_append(frag);
    pal_free(frag);
    return 0;
}

// ---- The rest of the start ----

namespace {

void subdev_ol_notice(const char *dev_id, int online)
{
    kora_iot_dispatch_online_notice(dev_id, &online);
}

int ctl_dev_add_cb(void *data)
{
    if (!data)
        return -2;
    uint32_t t = *(const uint32_t *)data;
    kora_iot_dispatch_permit_join(0, t != 0, (int)t);
    return 0;
}

int schema_update_cb(void *)
{
    PR_DEBUG("schema update complete, should reboot now");
    if (s_app.gw_reboot_cb)
        s_app.gw_reboot_cb();
    return 0;
}

void subdev_side_start(void)
{
    if (s_subdev_ops.subdev_init)
        s_subdev_ops.subdev_init();
}

// Steps after the reboot subscriptions: heartbeat supervision, online notices, admission and reset
// commands, the run and init notices, the cloud's requests and the capability report.
void sdk_start_rest(void)
{
    int rt = kora_iot_dispatch_hb_init();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    if (s_subdev_ops.ol_notify_reg)
        s_subdev_ops.ol_notify_reg(1, subdev_ol_notice);
    rt = gw_event_subscribe(GW_EVT_CTL_DEVADD, SDK_SUB, ctl_dev_add_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = gw_event_subscribe(GW_EVT_CTL_RESET, SDK_SUB, ctl_reset_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = gw_event_publish(GW_EVT_SUB_RUN, nullptr);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = mqc_app_reg_ext_proto("gwNetStat", kora_iot_gw_net_stat_req);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    int32_t two = 2;
    rt = gw_event_publish(GW_EVT_INIT_STAT, &two);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = mqc_app_reg_ext_proto("qryLQI", kora_iot_qry_lqi_req);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    kora_iot_capability_report();
}

} // namespace

int kora_iot_home_secruity_get_alarm_info(home_security_alarm_info *info)
{
    return home_security_alarm_info_get(info);
}
