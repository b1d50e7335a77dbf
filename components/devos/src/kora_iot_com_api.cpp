// Public API of the gateway layer.
#include "kora_iot_com_api.h"

#include "gw_cntl.h"
#include "kora_build_banner.h"
#include "kora_iot_httpc.h"
#include "kora_svc_devos.h"
#include "kora_tls.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "qx_list.h"
#include "smart_frame.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

#include <mbedtls/base64.h>
#include <mbedtls/x509_crt.h>
#include <stdio.h>
#include <string.h>

namespace {

#define COUNTRY_KEY "gw_country_code"
#define THIRD_CA_URL_MAX 255

iot_api_pre_handle_cbs *s_pre = nullptr;
KORA_IOT_URL_CA_GET s_url_ca_get = nullptr;

struct third_ca_cert {
    uint8_t ref;
    uint32_t len;
    uint8_t data[1];
};

struct third_ca_node {
    QX_LIST_HEAD link;
    char url[THIRD_CA_URL_MAX + 1];
    third_ca_cert *cert;
};

struct {
    QX_LIST_HEAD *head;
    MUTEX_HANDLE mutex;
} s_ca;

int ca_store(void)
{
    if (s_ca.head)
        return 0;
    QX_LIST_HEAD *h = (QX_LIST_HEAD *)pal_malloc(sizeof *h);
    if (!h) {
        PR_ERR("Malloc failed");
        return -3;
    }
    qx_list_init(h);
    if (pal_mutex_create_init(&s_ca.mutex) != 0) {
        pal_free(h);
        return -1;
    }
    s_ca.head = h;
    return 0;
}

bool cert_equal(const third_ca_cert *a, const third_ca_cert *b)
{
    return a->len == b->len && memcmp(a->data, b->data, a->len) == 0;
}

int third_ca_load_to_tls(mbedtls_x509_crt *chain, const char *key)
{
    if (ca_store() != 0)
        return 0;
    int found = 0;
    pal_mutex_lock(s_ca.mutex);
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, s_ca.head)
    {
        third_ca_node *n = qx_list_entry(pos, third_ca_node, link);
        // Exact host and port: a certificate never serves another host that merely shares a prefix.
        if (strcmp(n->url, key) == 0) {
            kora_tls_parse_ca(chain, n->cert->data, n->cert->len);
            PR_DEBUG("load ca to tls");
            found = 1;
            break;
        }
    }
    pal_mutex_unlock(s_ca.mutex);
    if (!found)
        PR_DEBUG("not found third ca");
    return found;
}

void third_ca_fetch_and_store(const char *key)
{
    if (!key) {
        PR_ERR("input null");
        return;
    }
    if (strlen(key) > THIRD_CA_URL_MAX || ca_store() != 0)
        return;
    PR_DEBUG("require CA for url %s", key);
    char *b64 = nullptr;
    int rt = s_url_ca_get ? s_url_ca_get(key, &b64) : -4;
    if (rt != 0 || !b64) {
        PR_ERR("certificate get failed %d", rt);
        pal_free(b64);
        return;
    }
    size_t blen = strlen(b64);
    third_ca_node *node = (third_ca_node *)pal_calloc(1, sizeof *node);
    third_ca_cert *cert = node ? (third_ca_cert *)pal_calloc(1, sizeof *cert + blen + 9) : nullptr;
    if (!cert) {
        PR_ERR(node ? "malloc error" : "new list node error");
        pal_free(node);
        pal_free(b64);
        return;
    }
    snprintf(node->url, sizeof node->url, "%s", key);
    size_t olen = 0;
    if (mbedtls_base64_decode(cert->data, blen + 9, &olen, (const unsigned char *)b64, blen) != 0 || olen == 0) {
        PR_ERR("certificate get failed %d", -9);
        pal_free(cert);
        pal_free(node);
        pal_free(b64);
        return;
    }
    cert->len = (uint32_t)olen;
    node->cert = cert;
    pal_mutex_lock(s_ca.mutex);
    bool done = false;
    QX_LIST_HEAD *pos, *nx;
    qx_list_for_each_safe(pos, nx, s_ca.head)
    {
        third_ca_node *n = qx_list_entry(pos, third_ca_node, link);
        if (strcmp(n->url, key) == 0) {
            if (cert_equal(n->cert, cert)) {
                pal_free(cert);
                pal_free(node);
                PR_DEBUG("same url and ca %s", key);
                node = nullptr;
            } else {
                if (n->cert->ref > 0) {
                    n->cert->ref--;
                    PR_DEBUG("same url but ca change and has ref %d", n->cert->ref);
                } else {
                    pal_free(n->cert);
                    PR_DEBUG("same url but ca change and no ref");
                }
                qx_list_del(&n->link);
                pal_free(n);
            }
            done = true;
            break;
        }
    }
    if (!done && node) {
        qx_list_for_each(pos, s_ca.head)
        {
            third_ca_node *n = qx_list_entry(pos, third_ca_node, link);
            if (cert_equal(n->cert, cert)) {
                pal_free(cert);
                n->cert->ref++;
                node->cert = n->cert;
                PR_DEBUG("diff url but ca same %d", n->cert->ref);
                break;
            }
        }
    }
    if (node) {
        qx_list_add(&node->link, s_ca.head);
        PR_DEBUG("new CA stored for url %s", key);
    }
    pal_mutex_unlock(s_ca.mutex);
    pal_free(b64);
}

bool contains(const char *hay, const char *needle)
{
    return hay[0] && strstr(hay, needle) != nullptr;
}

} // namespace

int kora_iot_api_pre_handle_register(const iot_api_pre_handle_cbs *cbs)
{
    if (!cbs)
        return -2;
    iot_api_pre_handle_cbs *copy = (iot_api_pre_handle_cbs *)pal_malloc(sizeof *copy);
    if (!copy) {
        PR_ERR("malloc err:%d", (int)sizeof *copy);
        return -3;
    }
    *copy = *cbs;
    pal_free(s_pre);
    s_pre = copy;
    return 0;
}

const iot_api_pre_handle_cbs *kora_iot_api_pre_handle_get(void)
{
    return s_pre;
}

const char *kora_iot_get_sdk_banner(void)
{
    return kora_build_banner;
}

int kora_iot_set_country_code(const char *code)
{
    if (!code) {
        PR_ERR("Param is null.");
        return -2;
    }
    size_t n = strlen(code);
    if (n == 0 || n > 7) {
        PR_ERR("Param is error.");
        return -2;
    }
    uint8_t *d = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(COUNTRY_KEY, &d, &len);
    if (rt != 0 && rt != -6) {
        PR_ERR("base read err %d", rt);
        return rt;
    }
    char old[8] = "";
    if (rt == 0) {
        memcpy(old, d, len < sizeof old - 1 ? len : sizeof old - 1);
        wd_common_free(d);
    }
    char *cc = get_gw_cntl()->gw_base.country_code;
    if (strcmp(old, code) == 0) {
        snprintf(cc, sizeof get_gw_cntl()->gw_base.country_code, "%s", code);
        return 0;
    }
    PR_DEBUG("Country code is changed:old:%s, new:%s.", old, code);
    rt = wd_common_write(COUNTRY_KEY, (const uint8_t *)code, (uint32_t)n + 1);
    if (rt != 0) {
        PR_ERR("base write err %d", rt);
        return rt;
    }
    snprintf(cc, sizeof get_gw_cntl()->gw_base.country_code, "%s", code);
    return 0;
}

char *kora_iot_json_quote_escape(const char *text)
{
    if (!text) {
        PR_ERR("param null");
        return nullptr;
    }
    size_t quotes = 0, n = strlen(text);
    for (size_t i = 0; i < n; i++)
        quotes += text[i] == '"';
    char *out = (char *)pal_malloc(n + quotes + 1);
    if (!out) {
        PR_ERR("malloc error");
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '"' && (i == 0 || text[i - 1] != '\\'))
            out[o++] = '\\';
        out[o++] = text[i];
    }
    out[o] = 0;
    return out;
}

int iot_str_equal(const char *a, const char *b)
{
    if (!a && !b)
        return 1;
    if (!a || !b)
        return 0;
    return strcmp(a, b) == 0;
}

int kora_iot_is_cloud_url(const char *url)
{
    if (!url || !url[0])
        return 0;
    const GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    uint8_t m = ai->dy_tls_m;
    if (contains(ai->h_url, url) || contains(ai->mq_url, url) || contains(ai->lp_url, url) ||
        contains(ai->ai_sp, url) || ((m == 3 || m == 4 || m == 6) && (contains(ai->hs_url, url) || contains(ai->mqs_url, url))) ||
        ((m == 2 || m == 3) && (contains(ai->hs_psk, url) || contains(ai->mq_psk, url)))) {
        PR_DEBUG("kora public url");
        return 1;
    }
    PR_DEBUG("third cloud url");
    return 0;
}

int kora_iot_tls_third_ca_cb(struct mbedtls_x509_crt *chain, const char *key)
{
    if (!chain || !key)
        return -2;
    if (kora_iot_is_cloud_url(key))
        return 0;
    if (third_ca_load_to_tls(chain, key))
        return 0;
    third_ca_fetch_and_store(key);
    return third_ca_load_to_tls(chain, key) ? 0 : -6;
}

void kora_iot_tls_event_cb(int event, const char *key, const char *key2)
{
    (void)key2;
    if (!key) {
        PR_ERR("url was NULL");
        return;
    }
    if (event != 0)
        return;
    PR_DEBUG("tls cert expired");
    if (kora_iot_is_cloud_url(key))
        kora_iot_ca_refresh_start(100); // the cloud's own endpoints come with their certificates
    else
        third_ca_fetch_and_store(key);
}

namespace {

DELAYED_WORK_HANDLE s_ca_refresh = nullptr;

void cloud_url_fetch(void *) { http_iot_dns_get_cloud_url(); }

void ca_refresh_work(void *)
{
    if (get_gw_nw_status() == 0) {
        kora_iot_ca_refresh_start(1000);
        return;
    }
    PR_NOTICE("local cert exipred. require New CA");
    pal_workq_schedule(WORKQ_SYSTEM, cloud_url_fetch, nullptr);
}

} // namespace

int kora_iot_ca_refresh_init(void)
{
    if (s_ca_refresh)
        return 0;
    return pal_workq_init_delayed(WORKQ_HIGHTPRI, ca_refresh_work, nullptr, &s_ca_refresh);
}

int kora_iot_ca_refresh_start(uint32_t ms)
{
    if (!s_ca_refresh)
        return -1;
    return pal_workq_start_delayed(s_ca_refresh, ms, TIMER_ONCE);
}

void kora_iot_set_url_ca_getter(KORA_IOT_URL_CA_GET fn)
{
    s_url_ca_get = fn;
}

void kora_iot_third_ca_count(int *nodes, int *certs)
{
    int n = 0, c = 0;
    if (ca_store() == 0) {
        pal_mutex_lock(s_ca.mutex);
        QX_LIST_HEAD *pos;
        qx_list_for_each(pos, s_ca.head)
        {
            third_ca_node *node = qx_list_entry(pos, third_ca_node, link);
            n++;
            bool seen = false;
            QX_LIST_HEAD *q;
            qx_list_for_each(q, s_ca.head)
            {
                if (q == pos)
                    break;
                seen = seen || qx_list_entry(q, third_ca_node, link)->cert == node->cert;
            }
            c += seen ? 0 : 1;
        }
        pal_mutex_unlock(s_ca.mutex);
    }
    if (nodes)
        *nodes = n;
    if (certs)
        *certs = c;
}

char *kora_iot_get_gw_id(void)
{
    return kora_iot_get_gw_if()->id;
}

uint8_t kora_iot_get_gw_active_stat(void)
{
    return get_gw_active_stat();
}

int kora_iot_get_region_timezone(char out[14])
{
    if (!out) {
        PR_ERR("input is invalid");
        return -2;
    }
    memset(out, 0, 14);
    memcpy(out, kora_iot_get_gw_wsm()->region, 3);
    memcpy(out + 3, kora_iot_get_gw_actv()->time_z, 11);
    out[2] = 0;
    out[13] = 0;
    PR_DEBUG("Get Region:%s  TimeZone:%s", out, out + 3);
    return 0;
}

int kora_iot_set_ext_param(void *param)
{
    kora_devos_set_ext_param(param);
    return 0;
}

int kora_iot_set_udf_info(const char *udf)
{
    return kora_devos_set_udf_info(udf);
}

int kora_iot_set_rst_log_report(void *on)
{
    kora_devos_set_rst_log_report(on ? 1 : 0);
    return 0;
}

int kora_iot_gw_version_update(void)
{
    return kora_svc_devos_ver_report_kick();
}

int kora_iot_user_token_bind(const char *token)
{
    if (!token)
        return -2;
    netmgr_link_activate_req req = {0, 0, token, (uint32_t)strlen(token), 0, 0};
    return netmgr_linkage_activate(nullptr, &req);
}

int kora_iot_set_log_level(int level)
{
    if (level < 0 || level > 5)
        return -2;
    return pal_log_set_level(level);
}

int dev_report_dp_json_async(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    obj_dp_rept r = {dev_id, dps, cnt, 0, 0, 0, 0};
    return qx_dp_report(DP_REPT_OBJ, &r);
}

DEV_CNTL_N_S *kora_iot_get_dev_dp_list(const char *dev_id)
{
    if (!dev_id)
        return nullptr;
    DEV_CNTL_N_S *c = get_dev_cntl(dev_id);
    return (c && c->dp_num) ? c : nullptr;
}
