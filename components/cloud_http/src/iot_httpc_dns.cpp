// Cloud endpoint discovery and the HTTP DNS of the platform's DNS service: the endpoints of the
// activation record, the stored CA list and the name-cache seeds.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_iot_httpc.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "uni_network.h"
#include "uni_time.h"

namespace {

constexpr const char *SEQ = "http";
constexpr uint32_t PSK21_MAX = 44;

// One endpoint of the discovery: its key, need_ca, the TLS modes that ask for it, its fields.
struct url_item {
    const char *key;
    bool need_ca;
    uint8_t modes; // bit n: TLS mode n; 0xFF: any
    size_t url_off, ip_off;
};

#define F(f) offsetof(GW_ACTV_IF_S, f)
const url_item ITEMS[] = {
    {"httpUrl", false, 0xFF, F(h_url), F(h_ip)},
    {"mqttUrl", false, 0xFF, F(mq_url), F(mq_ip)},
    {"httpsPSKUrl", false, (1 << 2) | (1 << 3), F(hs_psk), F(hs_psk_ip)},
    {"mqttsPSKUrl", false, (1 << 2) | (1 << 3), F(mq_psk), F(mq_psk_ip)},
    {"httpsSelfUrl", true, (1 << 3) | (1 << 4), F(hs_url), F(hs_ip)},
    {"mqttsSelfUrl", true, (1 << 3) | (1 << 4), F(mqs_url), F(mqs_ip)},
    {"httpsVerifyUrl", true, 1 << 6, F(hs_url), F(hs_ip)},
    {"mqttsVerifyUrl", true, 1 << 6, F(mqs_url), F(mqs_ip)},
    {"aispeech", true, 0xFF, F(ai_sp), F(ai_sp_ip)},
    {"ghostUrl", true, 0xFF, F(lp_url), F(lp_ip)},
};
#undef F

char *field(GW_ACTV_IF_S *a, size_t off) { return (char *)a + off; }

bool mode_asks(const url_item &it, uint8_t mode) { return it.modes == 0xFF || (mode < 8 && (it.modes >> mode) & 1); }

// The TLS layer's pre-shared-key constants: factory values, or the activation's PSK key.
void psk_factory() {
    const GW_BASE_IF_S *b = kora_iot_get_gw_base();
    kora_tls_reg_constant(b->uuid, b->authkey, b->psk_key);
}
void psk_restore() {
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    if (ai->psk21_key[0])
        kora_tls_reg_constant(base->uuid, base->authkey, ai->psk21_key);
    else
        psk_factory();
}

// POSTs the JSON to https://<dns host>/<path> and reads the plain answer.
int dns_post(const char *path, const char *json, cJSON **result) {
    char host[160];
    if (iot_httpc_get_dns_host(host, sizeof host) != 0) {
        PR_ERR("dns host not configured");
        return -6;
    }
    char url[256];
    snprintf(url, sizeof url, "https://%s/%s", host, path);
    PR_DEBUG("get url config:%s", url);
    psk_factory();
    int ret = http_inf_post(url, iot_httpc_resp_parse, (const uint8_t *)json, (uint32_t)strlen(json), nullptr,
                            nullptr, nullptr, result, 0x13, 0);
    psk_restore();
    return ret;
}

int config_array(cJSON *root, uint8_t mode) {
    cJSON *arr = cJSON_AddArrayToObject(root, "config");
    if (!arr) return -3;
    for (const url_item &it : ITEMS) {
        if (mode_asks(it, mode) && iot_httpc_url_config_item_add(arr, it.key, it.need_ca) != 0) return -3;
    }
    return 0;
}

// Parses the pair of two keys: 0 both parsed, 1 one or both missing, -1 a parse failure.
int parse_pair(cJSON *ans, const url_item &a, const url_item &b) {
    GW_ACTV_IF_S *actv = kora_iot_get_gw_actv();
    cJSON *ia = cJSON_GetObjectItem(ans, a.key), *ib = cJSON_GetObjectItem(ans, b.key);
    if (!ia || !ib) return 1;
    if (iot_httpc_url_config_item_parse(ia, field(actv, a.ip_off), field(actv, a.url_off)) != 0 ||
        iot_httpc_url_config_item_parse(ib, field(actv, b.ip_off), field(actv, b.url_off)) != 0)
        return -1;
    return 0;
}

// Replaces the stored CA list with the answer's.
void store_ca_list(cJSON *ans) {
    wd_common_delete("tls_ca_cnt");
    wd_common_fuzzy_delete("tls_ca");
    cJSON *arr = cJSON_GetObjectItem(ans, "caArr");
    if (!cJSON_IsArray(arr)) return;
    int n = 0;
    cJSON *ca = nullptr;
    cJSON_ArrayForEach(ca, arr) {
        if (!cJSON_IsString(ca)) continue;
        char key[24];
        snprintf(key, sizeof key, "tls_ca%d", n);
        PR_DEBUG("tls_ca_name:%s", key);
        if (wd_common_write(key, (const uint8_t *)ca->valuestring, (uint32_t)strlen(ca->valuestring) + 1) != 0) break;
        n++;
    }
    char cnt[12] = {0}; // its first 5 bytes are stored
    snprintf(cnt, sizeof cnt, "%d", n);
    wd_common_write("tls_ca_cnt", (const uint8_t *)cnt, 5);
}

void keep_pairing_text() {
    GW_WORK_STAT_MAG_S *w = kora_iot_get_gw_wsm();
    char text[16];
    snprintf(text, sizeof text, "%s%s%s", w->region, w->token, w->reg_key);
    log_seq_record(SEQ, 1, LS_TYPE_STR, (intptr_t)text);
}

// The answer's endpoints into the activation record; 0, or the coded failure (-4357 .. -4361) or
// -2 for an unparsable optional endpoint.
int apply_answer(cJSON *ans, uint8_t mode) {
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    int r = parse_pair(ans, ITEMS[0], ITEMS[1]);
    if (r == 1) {
        PR_ERR("httpUrl/mqttUrl null");
        return -4357;
    }
    if (r < 0) {
        PR_ERR("parse url config fail");
        return -4358;
    }
    PR_DEBUG("httpUrl:[%s][%s]", a->h_url, a->h_ip);
    PR_DEBUG("mqttUrl:[%s][%s]", a->mq_url, a->mq_ip);
    if (mode == 3 || mode == 4) {
        r = parse_pair(ans, ITEMS[4], ITEMS[5]);
        if (r == 1) PR_ERR("httpsSelfUrl/mqttsSelfUrl null");
        if (r < 0) {
            PR_ERR("parse url config fail for httpsSelfUrl or mqttsSelfUrl");
            return -4359;
        }
    } else if (mode == 6) {
        r = parse_pair(ans, ITEMS[6], ITEMS[7]);
        if (r == 1) PR_ERR("httpsVerifyUrl/mqttsVerifyUrl null");
        if (r < 0) {
            PR_ERR("parse url config fail for httpsVerifyUrl or mqttsVerifyUrl");
            return -4360;
        }
    }
    if (mode == 2 || mode == 3) {
        r = parse_pair(ans, ITEMS[2], ITEMS[3]);
        if (r == 1) PR_ERR("httpsPSKUrl/mqttsPSKUrl null");
        if (r < 0) {
            PR_ERR("parse url config fail");
            return -4361;
        }
        PR_DEBUG("httpsPSKUrl: %s", a->hs_psk[0] ? "set" : "none");
        PR_DEBUG("mq_psk_url: %s", a->mq_psk[0] ? "set" : "none");
        a->psk21_key[0] = 0;
        cJSON *psk = cJSON_GetObjectItem(ans, "psk_key");
        if (cJSON_IsString(psk) && psk->valuestring[0]) {
            if (strlen(psk->valuestring) > PSK21_MAX) {
                // A longer key cut to the field would be a different key: it is not taken.
                PR_ERR("psk_key too long: %d", (int)strlen(psk->valuestring));
            } else {
                strcpy(a->psk21_key, psk->valuestring);
            }
        }
        psk_restore();
    }
    for (int i = 8; i < 10; i++) {
        cJSON *it = cJSON_GetObjectItem(ans, ITEMS[i].key);
        if (it && iot_httpc_url_config_item_parse(it, field(a, ITEMS[i].ip_off), field(a, ITEMS[i].url_off)) != 0) {
            PR_ERR(i == 8 ? "parse url config fail for aispeech" : "parse url config fail for ghostUrl");
            return -2;
        }
    }
    return 0;
}

int discover(int version, const char *env) {
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    GW_WORK_STAT_MAG_S *wsm = kora_iot_get_gw_wsm();
    uint8_t mode = ai->dy_tls_m;
    const char *path = version == 2 ? "v2/url_config" : "v1/url_config";
    PR_DEBUG("http_iot_dns_get_cloud_url start");
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("json err");
        return -3;
    }
    int ret = 0;
    if (version == 2) {
        uint32_t ts = uni_time_get_posix();
        char text[256];
        snprintf(text, sizeof text, "env=%s&region=%s&ts=%u&uuid=%s", wsm->reg_key, wsm->region,
                 (unsigned)ts, base->uuid);
        PR_DEBUG("sign_buffer:%s", text);
        uint8_t mac[32];
        const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
        ret = mbedtls_md_hmac(md, (const uint8_t *)base->authkey, strlen(base->authkey),
                              (const uint8_t *)text, strlen(text), mac);
        uint8_t sign[64];
        size_t slen = 0;
        if (ret == 0) ret = mbedtls_base64_encode(sign, sizeof sign, &slen, mac, sizeof mac);
        if (ret != 0) {
            cJSON_Delete(root);
            return -3;
        }
        sign[slen] = 0;
        PR_DEBUG("sign_base64_encode:%s", (char *)sign);
        if (!cJSON_AddStringToObject(root, "region", wsm->region) ||
            !cJSON_AddStringToObject(root, "env", wsm->reg_key) ||
            !cJSON_AddStringToObject(root, "uuid", base->uuid) || !cJSON_AddNumberToObject(root, "ts", ts) ||
            !cJSON_AddStringToObject(root, "sign", (char *)sign))
            ret = -3;
    } else if (env && !cJSON_AddStringToObject(root, "env", env)) {
        ret = -3;
    }
    if (ret == 0) ret = config_array(root, mode);
    char *json = ret == 0 ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (!json) {
        PR_ERR("json err");
        return ret != 0 ? -3 : -7;
    }
    PR_DEBUG("http_dns region %s, send: %s", wsm->region, json);
    if (version == 2) iot_httpc_set_dns_region();
    cJSON *ans = nullptr;
    ret = dns_post(path, json, &ans);
    cJSON_free(json);
    if (ret != 0) {
        PR_ERR("fail to get cloud url %d", ret);
        return ret;
    }
    if (version == 1) {
        log_seq_record(SEQ, 1, LS_TYPE_STR, (intptr_t) "NULL");
        log_seq_record(SEQ, 20, LS_TYPE_STR, (intptr_t)path);
    }
    int code = apply_answer(ans, mode);
    if (code == -2) {
        cJSON_Delete(ans);
        return -2;
    }
    if (code != 0) {
        cJSON_Delete(ans);
        if (version == 2) {
            keep_pairing_text();
            log_seq_record(SEQ, 20, LS_TYPE_STR, (intptr_t)path);
        } else if (code != -4357 && code != -4358) {
            log_seq_record(SEQ, 20, LS_TYPE_STR, (intptr_t)path);
        }
        log_seq_record_report(SEQ, 11, LS_TYPE_INT, code);
        return -2;
    }
    // Only a discovery that succeeded replaces the stored CA list.
    store_ca_list(ans);
    cJSON_Delete(ans);
    iot_httpc_cache_cloud_dns();
    kora_tls_load_local_ca();
    PR_DEBUG("end");
    return 0;
}

} // namespace

int iot_httpc_url_config_item_add(cJSON *config, const char *key, bool need_ca) {
    if (!config || !key) return -2;
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "key", key) || !cJSON_AddBoolToObject(o, "need_ca", need_ca)) {
        cJSON_Delete(o);
        return -3;
    }
    cJSON_AddItemToArray(config, o);
    return 0;
}

int iot_httpc_url_config_item_parse(const cJSON *item, char *ip, char *url) {
    if (!item || !ip || !url) return -8;
    const cJSON *addr = cJSON_GetObjectItem(item, "addr");
    const cJSON *ips = cJSON_GetObjectItem(item, "ips");
    const cJSON *first = cJSON_IsArray(ips) ? cJSON_GetArrayItem(ips, 0) : nullptr;
    if (!cJSON_IsString(addr) || !cJSON_IsString(first)) return -8;
    snprintf(url, GW_URL_LEN, "%.128s", addr->valuestring);
    snprintf(ip, GW_URL_LEN, "%.128s", first->valuestring);
    return 0;
}

int http_iot_dns_get_cloud_url(void) { return discover(2, nullptr); }
int http_iot_dns_get_cloud_url_v1(const char *env) { return discover(1, env); }

int http_iot_dns_get_cloud_url_direct(const char *env) {
    set_dns_cache_priority(2);
    int ret = discover(1, env);
    set_dns_cache_priority(0);
    return ret;
}

int iot_httpc_set_dns_region(void) {
    static const struct {
        const char *code;
        int region;
    } MAP[] = {{"AY", 1}, {"EU", 2}, {"AZ", 3}, {"UE", 4}, {"IN", 5}, {"WE", 6}};
    const char *r = kora_iot_get_gw_wsm()->region;
    int region = 0;
    for (const auto &m : MAP)
        if (strcmp(r, m.code) == 0) region = m.region;
    return set_dns_region(region);
}

int iot_httpc_get_dns_host(char *out, uint32_t size) {
    if (!out || !size) return -2;
    bool we = strcmp(kora_iot_get_gw_wsm()->region, "WE") == 0;
    return kora_cloud_cfg_get_str(we ? KORA_CFG_DNS_HOST_WE : KORA_CFG_DNS_HOST, out, size) > 0 ? 0 : -6;
}

int iot_httpc_cache_cloud_dns(void) {
    iot_httpc_set_dns_region();
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    const char *pairs[][2] = {{a->h_url, a->h_ip},     {a->hs_url, a->hs_ip},   {a->hs_psk, a->hs_psk_ip},
                              {a->mq_url, a->mq_ip},   {a->mqs_url, a->mqs_ip}, {a->mq_psk, a->mq_psk_ip},
                              {a->lp_url, a->lp_ip},   {a->ai_sp, a->ai_sp_ip}};
    for (const auto &p : pairs) {
        if (p[0][0] && p[1][0]) uni_dns_cache_add(p[0], pal_net_str2addr(p[1]));
    }
    return 0;
}

int http_dns_query_domain(const char *domain, cJSON **result) {
    if (!domain) {
        PR_ERR("null domain");
        return -2;
    }
    cJSON *arr = cJSON_CreateArray();
    cJSON *o = cJSON_CreateObject();
    if (!arr || !o || !cJSON_AddStringToObject(o, "domain", domain)) {
        PR_ERR("json err");
        cJSON_Delete(arr);
        cJSON_Delete(o);
        return -3;
    }
    cJSON_AddItemToArray(arr, o);
    char *json = cJSON_PrintUnformatted(arr);
    cJSON_Delete(arr);
    if (!json) {
        PR_ERR("json err");
        return -7;
    }
    PR_DEBUG("dns_query:%s %s", domain, json);
    PR_DEBUG("http_dns send:%s", json);
    int ret = dns_post("v1/dns_query", json, result);
    cJSON_free(json);
    return ret;
}

int http_dns_query_host(const http_dns_host_entry *entries, uint32_t cnt, cJSON **result) {
    if (!entries || !cnt) return -2;
    cJSON *arr = cJSON_CreateArray();
    int ret = arr ? 0 : -3;
    for (uint32_t i = 0; ret == 0 && i < cnt; i++) {
        cJSON *o = cJSON_CreateObject();
        if (!o || !entries[i].host || !cJSON_AddStringToObject(o, "host", entries[i].host) ||
            !cJSON_AddNumberToObject(o, "port", entries[i].port) ||
            !cJSON_AddBoolToObject(o, "need_ca", entries[i].need_ca) ||
            !cJSON_AddBoolToObject(o, "need_ip", entries[i].need_ip)) {
            cJSON_Delete(o);
            ret = entries[i].host ? -3 : -2;
            break;
        }
        cJSON_AddItemToArray(arr, o);
    }
    char *json = ret == 0 ? cJSON_PrintUnformatted(arr) : nullptr;
    cJSON_Delete(arr);
    if (!json) {
        PR_ERR("json err");
        return ret != 0 ? ret : -7;
    }
    PR_DEBUG("HTTP_DNS_QUERY:%s", json);
    PR_DEBUG("http_dns send:%s", json);
    ret = dns_post("device/dns_query", json, result);
    cJSON_free(json);
    return ret;
}

int iot_httpc_get_url_ca(cJSON **ca, const char *url) {
    if (!ca || !url) return -2;
    char buf[256];
    snprintf(buf, sizeof buf, "%s", url);
    char *host = buf;
    char *sep = strstr(buf, "://");
    if (sep) host = sep + 3;
    host[strcspn(host, "/")] = 0;
    uint16_t port = 443;
    char *colon = strchr(host, ':');
    if (colon) {
        *colon = 0;
        port = (uint16_t)atoi(colon + 1);
    }
    char shown[256];
    snprintf(shown, sizeof shown, "%.*s", (int)strcspn(url, "?"), url); // a signed URL's query stays out
    PR_DEBUG("query URL:%s and Parse: %s %u", shown, host, (unsigned)port);
    http_dns_host_entry e = {host, port, true, false};
    cJSON *ans = nullptr;
    int ret = http_dns_query_host(&e, 1, &ans);
    if (ret == 0 && ans) {
        cJSON *first = cJSON_GetArrayItem(ans, 0);
        if (first) *ca = cJSON_DetachItemFromObject(first, "ca");
    }
    cJSON_Delete(ans);
    return ret;
}
