// The gateway's own cloud API calls, the file downloads and the raw HTTP exchanges.
#include "cloud_operation.h"

#include <string.h>

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "cloud_json.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "kora_devos_reset_info.h"
#include "kora_iot_httpc.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

enum key_kind { KEY_SECRET, KEY_AUTH };
enum id_kind { ID_DEV, ID_UUID };

const char *gw_key(key_kind k)
{
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    return k == KEY_SECRET ? ai->key : base->authkey;
}

// One call of the table: base URL, key and query id taken from the gateway's records.
int post(const char *base, const char *api, const char *ver, key_kind key, id_kind id, const char *body,
         cJSON **result)
{
    gw_cloud_req r = {};
    r.form = GW_CLOUD_URL;
    r.base_url = base;
    r.api = api;
    r.ver = ver;
    r.key = gw_key(key);
    if (id == ID_UUID)
        r.uuid = kora_iot_get_gw_base()->uuid;
    else
        r.dev_id = kora_iot_get_gw_if()->id;
    r.body = body;
    return gw_cloud_post(&r, result);
}

int post_normal(const char *api, const char *ver, key_kind key, id_kind id, const char *body, cJSON **result)
{
    return post(iot_httpc_get_base_url(), api, ver, key, id, body, result);
}

bool empty(const char *s)
{
    return !s || !*s;
}

uint32_t attr_count(const GW_DESC_IF_S *di)
{
    return di->attr_num > GW_ATTACH_MAX ? GW_ATTACH_MAX : di->attr_num;
}

// Escaped as the content of a JSON string: the form of the texts that travel as string values.
char *escape_text(char *text)
{
    if (!text)
        return nullptr;
    cj_buf b;
    cj_init(&b);
    cj_esc(&b, text);
    pal_free(text);
    return cj_take(&b);
}

} // namespace

// ---- Activation ----

char *iot_httpc_active_modules(void)
{
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    uint32_t n = attr_count(di);
    if (!n)
        return nullptr;
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "[");
    for (uint32_t i = 0; i < n; i++) {
        const GW_ATTACH_ATTR_S *a = &di->attr[i];
        if (i)
            cj_raw(&b, ",");
        cj_printf(&b, "{\"otaChannel\":%d,\"softVer\":", a->tp);
        cj_str(&b, a->ver);
        if (a->md5[0]) {
            cj_raw(&b, ",\"md5\":");
            cj_str(&b, a->md5);
        }
        cj_raw(&b, ",\"online\":true}");
    }
    cj_raw(&b, "]");
    char *t = escape_text(cj_take(&b));
    if (t)
        PR_DEBUG("modules:%s", t);
    return t;
}

char *iot_httpc_active_options(void)
{
    cj_buf b;
    cj_init(&b);
    cj_printf(&b, "{\\\"isFK\\\":%s,\\\"otaChannel\\\":0,\\\"sdkFullVer\\\":\\\"%s\\\"",
              kora_devos_get_ext_param() ? "true" : "false", IOT_HTTPC_SDK_FULL_VER);
    const char *udf = kora_devos_get_udf_info();
    if (!empty(udf)) {
        cj_raw(&b, ",\\\"udf\\\":");
        cj_raw(&b, udf);
    }
    if (kora_devos_get_support_election())
        cj_raw(&b, ",\\\"supportElection\\\":true");
    const char *attr = kora_devos_active_attr_get();
    if (!empty(attr)) {
        cj_raw(&b, ",");
        cj_raw(&b, attr);
    }
    char region[3] = {0};
    if (kora_devos_last_reset_info_read(region) == 0 && region[0]) {
        // The region is text of a JSON string inside a JSON string: escaped twice.
        cj_buf r;
        cj_init(&r);
        cj_esc(&r, region);
        char *once = cj_take(&r);
        cj_raw(&b, ",\\\"resetFactory\\\":true,\\\"deployRegion\\\":\\\"");
        cj_esc(&b, once ? once : "");
        cj_raw(&b, "\\\"");
        pal_free(once);
    }
    cj_raw(&b, "}");
    char *t = cj_take(&b);
    if (t)
        PR_DEBUG("options:%s", t);
    return t;
}

int token_create(void)
{
    cJSON *res = nullptr;
    int ret = post(iot_httpc_get_active_url(), "kora.device.token.create", "1.0", KEY_SECRET, ID_DEV,
                   "{\"options\":{\"isStridePF\":true}}", &res);
    if (ret != 0)
        return ret;
    cJSON *tok = cJSON_GetObjectItemCaseSensitive(res, "token");
    if (!cJSON_IsString(tok)) {
        cJSON_Delete(res);
        return -9;
    }
    GW_WORK_STAT_MAG_S *wsm = kora_iot_get_gw_wsm();
    memset(wsm->token, 0, sizeof wsm->token);
    strncpy(wsm->token, tok->valuestring, sizeof wsm->token - 1);
    cJSON_Delete(res);
    return 0;
}

int gw_active(cJSON **result)
{
    GW_CNTL_S *c = get_gw_cntl();
    GW_DESC_IF_S *di = &c->gw_if;
    const char *pk = di->pid;
    const char *firmk = di->firmware_key;
    if (c->is_stride) {
        const char *keys = kora_devos_stride_get_keys();
        pk = keys;
        firmk = keys + 17;
    }
    const char *base = iot_httpc_get_active_url();
    const char *key = c->gw_base.authkey;
    if (empty(base) || empty(c->gw_base.uuid) || empty(key) || empty(pk) || empty(di->swv) || empty(di->pv) ||
        empty(di->bv)) {
        PR_ERR("para null");
        return -2;
    }
    if (c->is_stride) {
        int ret = token_create();
        if (ret != 0) {
            PR_ERR("token_create Fail:%d", ret);
            return ret;
        }
    }
    char *modules = iot_httpc_active_modules();
    char *options = iot_httpc_active_options();
    const char *extra = kora_devos_get_active_extra();
    const char *hid = c->serial_no ? c->serial_no : kora_devos_get_serial_no();

    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"token\":");
    cj_str(&b, c->gw_wsm.token);
    cj_raw(&b, ",\"softVer\":");
    cj_str(&b, di->swv);
    cj_raw(&b, ",\"productKey\":");
    cj_str(&b, pk);
    cj_raw(&b, ",\"protocolVer\":");
    cj_str(&b, di->pv);
    cj_raw(&b, ",\"baselineVer\":");
    cj_str(&b, di->bv);
    if (!empty(firmk)) {
        cj_raw(&b, ",\"productKeyStr\":");
        cj_str(&b, firmk);
    }
    if (!empty(di->id)) {
        cj_raw(&b, ",\"devId\":");
        cj_str(&b, di->id);
    }
    if (!empty(hid)) {
        cj_raw(&b, ",\"hid\":");
        cj_str(&b, hid);
    }
    if (!empty(modules)) {
        cj_raw(&b, ",\"modules\":\"");
        cj_raw(&b, modules);
        cj_raw(&b, "\"");
    }
    if (!empty(extra)) {
        cj_raw(&b, ",");
        cj_raw(&b, extra);
    }
    cj_printf(&b, ",\"devAttribute\":%u", kora_devos_get_dev_attribute() | IOT_HTTPC_ATTR_BITS);
    cj_raw(&b, ",\"cadVer\":\"" IOT_HTTPC_CAD_VER "\",\"cdVer\":\"" IOT_HTTPC_CD_VER "\"");
    if (options) {
        cj_raw(&b, ",\"options\":\"");
        cj_raw(&b, options);
        cj_raw(&b, "\"");
    }
    cj_raw(&b, "}");
    pal_free(modules);
    pal_free(options);
    char *body = cj_take(&b);
    if (!body)
        return -3;

    const char *api = "kora.device.active";
    const char *ver = "4.4";
    kora_devos_get_udf_active_api(&api, &ver);
    gw_cloud_req r = {};
    r.form = GW_CLOUD_URL;
    r.base_url = base;
    r.api = api;
    r.ver = ver;
    r.uuid = c->gw_base.uuid;
    r.key = key;
    r.body = body;
    int ret = gw_cloud_post(&r, result);
    pal_free(body);
    return ret;
}

// ---- Plain calls ----

int iot_httpc_token_create(cJSON **result)
{
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    if (empty(ai->h_url) || empty(ai->key) || empty(di->id))
        return -2;
    return post(ai->h_url, "kora.device.token.create", "1.0", KEY_SECRET, ID_DEV, nullptr, result);
}

int iot_httpc_active_info_get(cJSON **result)
{
    return post(iot_httpc_get_active_url(), "kora.device.active.info.get", "1.0", KEY_AUTH, ID_UUID, nullptr,
                result);
}

int iot_httpc_cloud_info_get(const char *json, cJSON **result)
{
    return post_normal("kora.device.cloud.info.get", "1.0", KEY_AUTH, ID_UUID, json, result);
}

int gw_pskkey_get(cJSON **result)
{
    return post_normal("kora.device.uuid.pskkey.get", "1.0", KEY_AUTH, ID_UUID, nullptr, result);
}

int iot_httpc_qrcode_info_get(const char *uuid, const char *app_id, cJSON **result)
{
    if (empty(uuid))
        return -2;
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"uuid\":");
    cj_str(&b, uuid);
    cj_raw(&b, ",\"appId\":");
    cj_str(&b, app_id ? app_id : "");
    cj_raw(&b, ",\"type\":1}");
    char *body = cj_take(&b);
    if (!body)
        return -3;
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    gw_cloud_req r = {};
    r.form = GW_CLOUD_URL;
    r.base_url = iot_httpc_get_base_url();
    r.api = "kora.device.qrcode.info.get";
    r.ver = "1.1";
    r.uuid = uuid;
    r.key = base->authkey;
    r.body = body;
    int ret = gw_cloud_post(&r, result);
    pal_free(body);
    return ret;
}

int iot_httpc_gw_preactive(const char *wss_token, const char *gw_endpoint)
{
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"uuid\":");
    cj_str(&b, base->uuid);
    cj_raw(&b, ",\"wssToken\":");
    cj_str(&b, wss_token ? wss_token : "");
    cj_raw(&b, ",\"gwEndpoint\":");
    cj_str(&b, gw_endpoint ? gw_endpoint : "");
    cj_raw(&b, "}");
    char *body = cj_take(&b);
    if (!body)
        return -3;
    int ret = post_normal("kora.device.preactive", "1.1", KEY_AUTH, ID_UUID, body, nullptr);
    pal_free(body);
    return ret;
}

int iot_httpc_gw_reset(int kind)
{
    return post_normal("kora.device.reset", "5.0", KEY_SECRET, ID_DEV,
                       kind == 0 ? "{\"resetFactory\":true}" : "{\"resetFactory\":false}", nullptr);
}

int iot_httpc_dev_reset(const char *base_url, const char *dev_id, const char *key)
{
    if (empty(base_url) || empty(dev_id) || empty(key))
        return -2;
    gw_cloud_req r = {};
    r.form = GW_CLOUD_URL;
    r.base_url = base_url;
    r.api = "kora.device.reset";
    r.ver = "4.0";
    r.key = key;
    r.dev_id = dev_id;
    return gw_cloud_post(&r, nullptr);
}

char *iot_httpc_versions_json(void)
{
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "[{\"otaChannel\":0,\"protocolVer\":");
    cj_str(&b, di->pv);
    cj_printf(&b, ",\"devAttribute\":%u,\"sdkFullVer\":\"%s\",\"baselineVer\":",
              kora_devos_get_dev_attribute() | IOT_HTTPC_ATTR_BITS, IOT_HTTPC_SDK_FULL_VER);
    cj_str(&b, di->bv);
    cj_raw(&b, ",\"softVer\":");
    cj_str(&b, di->swv);
    cj_raw(&b, ",\"cadVer\":\"" IOT_HTTPC_CAD_VER "\",\"cdVer\":\"" IOT_HTTPC_CD_VER "\"}");
    uint32_t n = attr_count(di);
    for (uint32_t i = 0; i < n; i++) {
        const GW_ATTACH_ATTR_S *a = &di->attr[i];
        cj_printf(&b, ",{\"otaChannel\":%d,\"softVer\":", a->tp);
        cj_str(&b, a->ver);
        if (a->md5[0]) {
            cj_raw(&b, ",\"md5\":");
            cj_str(&b, a->md5);
        }
        cj_raw(&b, "}");
    }
    cj_raw(&b, "]");
    return escape_text(cj_take(&b));
}

int iot_httpc_versions_update(void)
{
    char *v = iot_httpc_versions_json();
    if (!v)
        return -3;
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"versions\":\"");
    cj_raw(&b, v);
    cj_raw(&b, "\"}");
    pal_free(v);
    char *body = cj_take(&b);
    if (!body)
        return -3;
    int ret = post_normal("kora.device.versions.update", "4.1", KEY_SECRET, ID_DEV, body, nullptr);
    pal_free(body);
    return ret;
}

int dynamic_cfg_get(uint32_t type_bits, cJSON **result)
{
    static const struct {
        uint32_t bit;
        const char *name;
    } kinds[] = {{DYN_CFG_TIMEZONE, "timezone"}, {DYN_CFG_RATE_RULE, "rateRule"},
                 {DYN_CFG_SENIOR_ABILITY, "seniorAbility"}};
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"type\":\"[");
    bool first = true;
    for (auto &k : kinds) {
        if (!(type_bits & k.bit))
            continue;
        cj_printf(&b, "%s\\\"%s\\\"", first ? "" : ",", k.name);
        first = false;
    }
    cj_raw(&b, "]\"}");
    char *body = cj_take(&b);
    if (!body)
        return -3;
    int ret = post_normal("kora.device.dynamic.config.get", "2.0", KEY_SECRET, ID_DEV, body, result);
    pal_free(body);
    return ret;
}

int dynamic_cfg_ack(const char *tz_ack_id, const char *rate_ack_id, const char *senior_ack_id)
{
    if (!tz_ack_id && !rate_ack_id && !senior_ack_id) {
        PR_DEBUG("NO ackId");
        return -2;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(root, "ackList");
    const char *names[3] = {"timezone", "rateRule", "seniorAbility"};
    const char *ids[3] = {tz_ack_id, rate_ack_id, senior_ack_id};
    for (int i = 0; list && i < 3; i++) {
        if (!ids[i])
            continue;
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "type", names[i]);
        cJSON_AddStringToObject(o, "ackId", ids[i]);
        cJSON_AddItemToArray(list, o);
    }
    char *body = list ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (!body)
        return -3;
    int ret = post_normal("kora.device.dynamic.config.ack", "2.0", KEY_SECRET, ID_DEV, body, nullptr);
    PR_DEBUG("dynamic cfg post data:%s, ret:%d.", body, ret);
    cJSON_free(body);
    return ret;
}

int iot_httpc_timer_count_get(int last_fetch_time, cJSON **result)
{
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"devId\":");
    cj_str(&b, kora_iot_get_gw_if()->id);
    cj_printf(&b, ",\"lastFetchTime\":\"%d\"}", last_fetch_time);
    char *body = cj_take(&b);
    if (!body)
        return -3;
    int ret = post_normal("kora.device.timer.count", "4.2", KEY_SECRET, ID_DEV, body, result);
    pal_free(body);
    return ret;
}

int iot_httpc_timer_get(int offset, int limit, cJSON **result)
{
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"devId\":");
    cj_str(&b, kora_iot_get_gw_if()->id);
    cj_printf(&b, ",\"offset\":\"%d\",\"limit\":\"%d\"}", offset, limit);
    char *body = cj_take(&b);
    if (!body)
        return -3;
    int ret = post_normal("kora.device.timer.get", "4.1", KEY_SECRET, ID_DEV, body, result);
    pal_free(body);
    return ret;
}

int iot_httpc_dm_wifi_enable(void)
{
    return post_normal("kora.device.dm.wifi.enable", "1.0", KEY_SECRET, ID_DEV, nullptr, nullptr);
}

int iot_httpc_info_sync(cJSON **result)
{
    return post_normal("kora.device.info.sync", "1.0", KEY_SECRET, ID_DEV, nullptr, result);
}

int iot_httpc_delete_status_get(const char *base_url, const char *dev_id, const char *key, cJSON **result)
{
    if (empty(base_url) || empty(dev_id) || empty(key))
        return -2;
    gw_cloud_req r = {};
    r.form = GW_CLOUD_URL;
    r.base_url = base_url;
    r.api = "kora.device.delete.status.get";
    r.ver = "1.0";
    r.key = key;
    r.dev_id = dev_id;
    return gw_cloud_post(&r, result);
}

int iot_httpc_online_debug_log(void)
{
    char *exp = nullptr;
    int reason = pal_system_get_reset_reason(&exp);
    cj_buf b;
    cj_init(&b);
    cj_printf(&b, "{\"data\":\"%d\"", reason);
    if (exp) {
        cj_raw(&b, ", \"exp\":");
        cj_str(&b, exp);
    }
    cj_raw(&b, "}");
    pal_free(exp);
    char *body = cj_take(&b);
    if (!body)
        return -3;
    int ret = post_normal("velm.online.debug.log", nullptr, KEY_SECRET, ID_DEV, body, nullptr);
    pal_free(body);
    return ret;
}

int iot_httpc_construction_config_upload(const char *json)
{
    if (!json)
        return -2;
    return post_normal("kora.device.construction.config.upload", "1.0", KEY_SECRET, ID_DEV, json, nullptr);
}

int iot_httpc_property_save(const char *json)
{
    if (!json)
        return -2;
    return post_normal("kora.device.property.save", "1.0", KEY_SECRET, ID_DEV, json, nullptr);
}

int iot_httpc_custom_config_get(int biz_type, cJSON **result)
{
    char body[64];
    snprintf(body, sizeof body, "{\"bizType\":\"%d\"}", biz_type);
    return post_normal("kora.device.custom.config.get", "1.0", KEY_SECRET, ID_DEV, body, result);
}

int iot_httpc_location_info_get(cJSON **result)
{
    return post_normal("kora.device.location.info.get", "1.0", KEY_SECRET, ID_DEV, nullptr, result);
}

int iot_httpc_meta_save(const cJSON *obj)
{
    if (!cJSON_IsObject(obj))
        return -2;
    char *body = cJSON_PrintUnformatted(obj);
    if (!body)
        return -7;
    int ret = gw_cloud_gw_post("kora.device.meta.save", "1.0", body, nullptr);
    cJSON_free(body);
    return ret;
}

int iot_httpc_beacon_key_fetch(char **out)
{
    if (!out)
        return -7;
    cJSON *res = nullptr;
    int ret = gw_cloud_gw_post("kora.device.beacon.key.fetch", "1.0", nullptr, &res);
    if (ret != 0 || !res) {
        cJSON_Delete(res);
        return -7;
    }
    char *t = cJSON_PrintUnformatted(res);
    cJSON_Delete(res);
    if (!t)
        return -7;
    *out = mm_strdup(t);
    cJSON_free(t);
    return *out ? 0 : -7;
}

int iot_httpc_domain_cert_get(cJSON **result, const char *domain)
{
    if (empty(domain))
        return -2;
    cj_buf b;
    cj_init(&b);
    cj_raw(&b, "{\"domain\":");
    cj_str(&b, domain);
    cj_raw(&b, "}");
    char *body = cj_take(&b);
    if (!body)
        return -3;
    gw_cloud_req r = {};
    r.form = GW_CLOUD_INPLACE;
    r.api = "kora.device.domain.certificate.get";
    r.ver = "1.0";
    r.body = body;
    int ret = gw_cloud_post(&r, result);
    pal_free(body);
    return ret;
}

int iot_httpc_ipc_storage_secret_get(cJSON **result)
{
    gw_cloud_req r = {};
    r.form = GW_CLOUD_INPLACE;
    r.api = "kora.device.ipc.storage.secret.get";
    r.ver = "1.0";
    return gw_cloud_post(&r, result);
}

// ---- Status check ----

namespace {

iot_httpc_gw_reset_ops s_reset_ops;

} // namespace

void iot_httpc_reg_gw_reset_ops(const iot_httpc_gw_reset_ops *ops)
{
    if (ops)
        s_reset_ops = *ops;
    else
        s_reset_ops = iot_httpc_gw_reset_ops{};
}

int iot_httpc_gw_status_check(void)
{
    uint8_t stat = get_gw_active_stat();
    cJSON *res = nullptr;
    int ret = iot_httpc_info_sync(&res);
    int status = -1;
    if (ret == 0) {
        cJSON *s = cJSON_GetObjectItemCaseSensitive(res, "status");
        if (cJSON_IsString(s)) {
            if (!strncmp(s->valuestring, "reset_factory", 13)) {
                status = GW_CLOUD_STAT_RESET_FACTORY;
                PR_NOTICE("RESET_FAC.");
            } else if (!strncmp(s->valuestring, "reset", 5)) {
                status = GW_CLOUD_STAT_RESET;
                PR_NOTICE("RESET.");
            } else if (!strncmp(s->valuestring, "enable", 6)) {
                status = GW_CLOUD_STAT_ENABLE;
                PR_NOTICE("ENABLE.");
            } else {
                PR_ERR("INVALID CODE.");
                ret = -1;
            }
        } else {
            ret = -1;
        }
    } else {
        ret = -1;
    }
    cJSON_Delete(res);
    iot_httpc_gw_reset_ops reset = s_reset_ops;
    if (status == GW_CLOUD_STAT_RESET_FACTORY && stat >= 2) {
        PR_NOTICE("gateway is unregistered");
        ret = reset.gw_unregister ? reset.gw_unregister(1) : -1; // the cloud asked
        if (ret != 0)
            PR_ERR("gw_unregister err:%d", ret);
    } else if (status == GW_CLOUD_STAT_RESET && stat >= 2) {
        PR_NOTICE("gateway is unactived");
        ret = reset.gw_unactive ? reset.gw_unactive(1) : -1;
        if (ret != 0)
            PR_ERR("gw_unactive err:%d", ret);
    } else if (status == GW_CLOUD_STAT_ENABLE) {
        PR_NOTICE("gateway status is normal");
    } else {
        PR_ERR("gateway state:%d get delete stat:%d ret:%d", stat, status, ret);
    }
    return ret;
}

void iot_httpc_gw_status_check_hook(void)
{
    iot_httpc_gw_status_check();
}
