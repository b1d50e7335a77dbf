// Stored gateway records. Each record is a typed field table serialised by the store's typed-record
// code, so a text holding quotes or backslashes stays one JSON string. Nothing here logs a
// serialised record: they carry keys and the Wi-Fi password.
#include "ws_db_gw.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"

#include <mbedtls/base64.h>
#include <stdio.h>
#include <string.h>

#define WD_ERR_NO_SPACE (-7424) // the store has no room left for the write
#define WSM_SSID_B64_LEN 60
#define WSM_PASSWD_B64_LEN 100
#define GW_DI_FIXED_CNT 15
#define GW_DI_CNT (GW_DI_FIXED_CNT + 3 * GW_ATTACH_MAX)
#define GW_AI_CNT 25
#define SCHEMA_VER_KEY_LEN 26 // "%s_ver": at most 25 characters

namespace {

wd_field_desc field(const char *name, uint8_t type, void *value, uint16_t len)
{
    return wd_field_desc{name, type, value, len};
}

#define FIELD_STR(name, buf) field(name, WD_FT_STRING, (void *)(buf), (uint16_t)sizeof(buf))
#define FIELD_U8(name, v) field(name, WD_FT_UINT8, (void *)&(v), 1)
#define FIELD_I32(name, v) field(name, WD_FT_INT32, (void *)&(v), 4)
#define FIELD_BOOL(name, v) field(name, WD_FT_BOOL, (void *)&(v), 4)

// Writes a typed record; a full store is answered by deleting the key and writing once more.
int fields_write_retry(const char *key, const wd_field_desc *f, uint32_t cnt)
{
    int rt = wd_fields_write(key, f, cnt);
    if (rt != WD_ERR_NO_SPACE)
        return rt;
    PR_ERR("flash is not enough for write %s", key);
    rt = wd_common_delete(key);
    if (rt != 0) {
        PR_ERR("del kv:%s fail", key);
        return rt;
    }
    rt = wd_fields_write(key, f, cnt);
    if (rt != 0)
        PR_ERR("write kv:%s fail", key);
    return rt;
}

// Key texts of the attachment fields, generated for n = 0..9.
struct di_table {
    wd_field_desc f[GW_DI_CNT];
    char keys[3 * GW_ATTACH_MAX][12];
};

void di_fill(di_table *t, GW_DESC_IF_S *d)
{
    uint32_t i = 0;
    t->f[i++] = FIELD_U8("abi", d->abi);
    t->f[i++] = FIELD_STR("id", d->id);
    t->f[i++] = FIELD_STR("swv", d->swv);
    t->f[i++] = FIELD_STR("bv", d->bv);
    t->f[i++] = FIELD_STR("pv", d->pv);
    t->f[i++] = FIELD_STR("lpv", d->lpv);
    t->f[i++] = FIELD_STR("pk", d->pid);
    t->f[i++] = FIELD_STR("firmk", d->firmware_key);
    t->f[i++] = FIELD_STR("cadv", d->cadv);
    t->f[i++] = FIELD_STR("cdv", d->cdv);
    t->f[i++] = FIELD_STR("dev_swv", d->dev_swv);
    t->f[i++] = FIELD_STR("s_id", d->s_id);
    t->f[i++] = FIELD_U8("dtp", d->tp);
    t->f[i++] = FIELD_BOOL("sync", d->sync);
    t->f[i++] = FIELD_U8("attr_num", d->attr_num);
    static_assert(GW_ATTACH_MAX <= 100, "attach key names hold two digits");
    for (unsigned n = 0; n < GW_ATTACH_MAX; n++) {
        char *k = t->keys[3 * n];
        snprintf(k, 12, "mst_tp_%u", n % 100);
        t->f[i++] = FIELD_U8(k, d->attr[n].tp);
        k = t->keys[3 * n + 1];
        snprintf(k, 12, "mst_ver_%u", n % 100);
        t->f[i++] = FIELD_STR(k, d->attr[n].ver);
        k = t->keys[3 * n + 2];
        snprintf(k, 12, "mst_md5_%u", n % 100);
        t->f[i++] = FIELD_STR(k, d->attr[n].md5);
    }
}

void ai_fill(wd_field_desc *f, GW_ACTV_IF_S *a)
{
    uint32_t i = 0;
    f[i++] = FIELD_STR("key", a->key);
    f[i++] = FIELD_STR("lckey", a->lckey);
    f[i++] = FIELD_STR("h_url", a->h_url);
    f[i++] = FIELD_STR("h_ip", a->h_ip);
    f[i++] = FIELD_STR("hs_url", a->hs_url);
    f[i++] = FIELD_STR("hs_ip", a->hs_ip);
    f[i++] = FIELD_STR("hs_psk", a->hs_psk);
    f[i++] = FIELD_STR("hs_psk_ip", a->hs_psk_ip);
    f[i++] = FIELD_STR("mqs_url", a->mqs_url);
    f[i++] = FIELD_STR("mqs_ip", a->mqs_ip);
    f[i++] = FIELD_STR("mq_url", a->mq_url);
    f[i++] = FIELD_STR("mq_ip", a->mq_ip);
    f[i++] = FIELD_STR("ai_sp", a->ai_sp);
    f[i++] = FIELD_STR("ai_sp_ip", a->ai_sp_ip);
    f[i++] = FIELD_STR("mq_psk", a->mq_psk);
    f[i++] = FIELD_STR("mq_psk_ip", a->mq_psk_ip);
    f[i++] = FIELD_STR("lp_url", a->lp_url);
    f[i++] = FIELD_STR("lp_ip", a->lp_ip);
    f[i++] = FIELD_STR("time_z", a->time_z);
    f[i++] = FIELD_STR("s_time_z", a->s_time_z);
    f[i++] = FIELD_STR("wx_app_id", a->wx_app_id);
    f[i++] = FIELD_STR("wx_uuid", a->wx_uuid);
    f[i++] = FIELD_U8("dy_tls_m", a->dy_tls_m);
    f[i++] = FIELD_I32("cloud_cap", a->cloud_cap);
    f[i++] = FIELD_STR("psk21_key", a->psk21_key);
}

// The working state's stored fields: name and password as Base64 texts in their own buffers.
struct wsm_table {
    wd_field_desc f[12];
    int32_t wfb64;
};

void wsm_fill(wsm_table *t, GW_WORK_STAT_MAG_S *w, char *ssid64, char *pwd64)
{
    uint32_t i = 0;
    t->f[i++] = FIELD_U8("nc_tp", w->nc_tp);
    t->f[i++] = field("ssid", WD_FT_STRING, ssid64, WSM_SSID_B64_LEN);
    t->f[i++] = field("passwd", WD_FT_STRING, pwd64, WSM_PASSWD_B64_LEN);
    t->f[i++] = FIELD_U8("md", w->md);
    t->f[i++] = FIELD_I32("wfb64", t->wfb64);
    t->f[i++] = FIELD_U8("stat", w->stat);
    t->f[i++] = FIELD_STR("token", w->token);
    t->f[i++] = FIELD_STR("region", w->region);
    t->f[i++] = FIELD_STR("reg_key", w->reg_key);
    t->f[i++] = FIELD_I32("dns_prio", w->dns_prio);
    t->f[i++] = FIELD_BOOL("is_auto_recover", w->is_auto_recover);
    t->f[i++] = FIELD_BOOL("is_auto_connect", w->is_auto_connect);
}

void b64_encode_text(char *out, size_t size, const char *text, size_t max)
{
    size_t olen = 0;
    mbedtls_base64_encode((unsigned char *)out, size, &olen, (const unsigned char *)text, strnlen(text, max));
}

// Decodes a Base64 text into a cleared field of size bytes, at most size - 1 of them.
void b64_decode_text(char *out, size_t size, const char *b64)
{
    unsigned char tmp[128];
    size_t olen = 0;
    memset(out, 0, size);
    if (mbedtls_base64_decode(tmp, sizeof tmp, &olen, (const unsigned char *)b64, strlen(b64)) != 0)
        return;
    if (olen > size - 1)
        olen = size - 1;
    memcpy(out, tmp, olen);
}

// Reads a stored value as a terminated text in a new buffer (pal_free): 0, the store's code, or -3.
int read_text(const char *key, char **out, int (*reader)(const char *, uint8_t **, uint32_t *) = wd_common_read)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = reader(key, &data, &len);
    if (rt != 0)
        return rt;
    char *text = (char *)pal_malloc(len + 1);
    if (text) {
        memcpy(text, data, len);
        text[len] = '\0';
    }
    wd_common_free(data);
    if (!text)
        return -3;
    *out = text;
    return 0;
}

} // namespace

int wd_gw_wsm_write(const GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm) {
        PR_ERR("para null");
        return -2;
    }
    char *ssid64 = (char *)pal_malloc(WSM_SSID_B64_LEN);
    char *pwd64 = (char *)pal_malloc(WSM_PASSWD_B64_LEN);
    if (!ssid64 || !pwd64) {
        PR_ERR("malloc fail");
        pal_free(ssid64);
        pal_free(pwd64);
        return -3;
    }
    memset(ssid64, 0, WSM_SSID_B64_LEN);
    memset(pwd64, 0, WSM_PASSWD_B64_LEN);
    b64_encode_text(ssid64, WSM_SSID_B64_LEN, wsm->ssid, sizeof wsm->ssid - 1);
    b64_encode_text(pwd64, WSM_PASSWD_B64_LEN, wsm->passwd, sizeof wsm->passwd - 1);

    GW_WORK_STAT_MAG_S w = *wsm;
    wsm_table t;
    t.wfb64 = 1;
    wsm_fill(&t, &w, ssid64, pwd64);
    char *text = nullptr;
    uint32_t len = 0;
    int rt = wd_utils_serialize(t.f, 12, &text, &len);
    if (rt != 0) {
        PR_ERR("wd_utils_serialize fail. %d", rt);
    } else {
        rt = wd_protected_write("gw_wsm", (const uint8_t *)text, len);
        if (rt != 0)
            PR_ERR("wd_protected_write fails %s %d", "gw_wsm", rt);
        if (rt == WD_ERR_NO_SPACE) {
            rt = wd_common_delete("gw_wsm");
            if (rt == 0)
                rt = wd_protected_write("gw_wsm", (const uint8_t *)text, len);
        }
        wd_utils_free(text);
    }
    pal_free(ssid64);
    pal_free(pwd64);
    PR_DEBUG("gw_wsm %s ret:%d", "write", rt);
    return rt;
}

int wd_gw_wsm_read(GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm) {
        PR_ERR("para null");
        return -2;
    }
    // The stored text need not be terminated.
    char *text = nullptr;
    int rt = read_text("gw_wsm", &text, wd_protected_read);
    if (rt != 0) {
        PR_ERR("wd_protected_read fails %s %d", "gw_wsm", rt);
        return rt;
    }
    char ssid64[WSM_SSID_B64_LEN] = {0};
    char pwd64[WSM_PASSWD_B64_LEN] = {0};
    GW_WORK_STAT_MAG_S w;
    memset(&w, 0, sizeof w);
    wsm_table t;
    t.wfb64 = 0;
    wsm_fill(&t, &w, ssid64, pwd64);
    rt = wd_utils_deserialize(text, t.f, 12);
    pal_free(text);
    if (rt != 0) {
        PR_ERR("__qx_deserialize fail. %d", rt);
        return rt;
    }
    if (t.wfb64 == 1) {
        b64_decode_text(w.ssid, 33, ssid64);
        b64_decode_text(w.passwd, 65, pwd64);
    } else {
        // Written before the texts were Base64: the field's own size bounds each text.
        snprintf(w.ssid, sizeof w.ssid, "%.*s", (int)sizeof w.ssid - 1, ssid64);
        snprintf(w.passwd, sizeof w.passwd, "%.*s", (int)sizeof w.passwd - 1, pwd64);
    }
    *wsm = w;
    PR_DEBUG("gw_wsm %s ret:%d", "read", rt);
    return 0;
}

int wd_gw_desc_if_write(const GW_DESC_IF_S *di)
{
    if (!di) {
        PR_ERR("para null");
        return -2;
    }
    di_table *t = (di_table *)pal_malloc(sizeof(di_table));
    if (!t)
        return -3;
    GW_DESC_IF_S d = *di;
    di_fill(t, &d);
    int rt = fields_write_retry("gw_di", t->f, GW_DI_CNT);
    pal_free(t);
    PR_DEBUG("gw_di %s ret:%d", "write", rt);
    return rt;
}

int wd_gw_desc_if_read(GW_DESC_IF_S *di)
{
    if (!di) {
        PR_ERR("para null");
        return -2;
    }
    di_table *t = (di_table *)pal_malloc(sizeof(di_table));
    if (!t)
        return -3;
    GW_DESC_IF_S d;
    memset(&d, 0, sizeof d);
    di_fill(t, &d);
    int rt = wd_fields_read("gw_di", t->f, GW_DI_CNT);
    pal_free(t);
    if (rt == 0)
        *di = d;
    PR_DEBUG("gw_di %s ret:%d", "read", rt);
    return rt;
}

int wd_gw_desc_if_delete(void)
{
    return wd_common_delete("gw_di");
}

int wd_gw_actv_if_write(const GW_ACTV_IF_S *ai)
{
    if (!ai) {
        PR_ERR("para null");
        return -2;
    }
    GW_ACTV_IF_S a = *ai;
    wd_field_desc f[GW_AI_CNT];
    ai_fill(f, &a);
    int rt = fields_write_retry("gw_ai", f, GW_AI_CNT);
    memset(&a, 0, sizeof a);
    PR_DEBUG("gw_ai %s ret:%d", "write", rt);
    return rt;
}

int wd_gw_actv_if_read(GW_ACTV_IF_S *ai)
{
    if (!ai) {
        PR_ERR("para null");
        return -2;
    }
    GW_ACTV_IF_S a;
    memset(&a, 0, sizeof a);
    wd_field_desc f[GW_AI_CNT];
    ai_fill(f, &a);
    int rt = wd_fields_read("gw_ai", f, GW_AI_CNT);
    if (rt == 0)
        *ai = a;
    memset(&a, 0, sizeof a);
    PR_DEBUG("gw_ai %s ret:%d", "read", rt);
    return rt;
}

namespace {

int ver_key(char out[SCHEMA_VER_KEY_LEN], const char *s_id)
{
    int n = snprintf(out, SCHEMA_VER_KEY_LEN, "%s_ver", s_id);
    return n > 0 && n < SCHEMA_VER_KEY_LEN ? 0 : -2;
}

} // namespace

int wd_gw_schema_write(const char *s_id, const char *schema)
{
    if (!s_id || !schema) {
        PR_ERR("input is null");
        return -2;
    }
    uint32_t len = (uint32_t)strlen(schema) + 1;
    int rt = wd_common_write(s_id, (const uint8_t *)schema, len);
    if (rt != 0) {
        PR_ERR("schema write fails %s %d", s_id, rt);
        if (rt != WD_ERR_NO_SPACE)
            return rt;
        PR_ERR("flash is not enough for write %s,  delete it then try again", s_id);
        if (wd_gw_schema_delete(s_id) != 0)
            PR_ERR("delete kv - %s fail", s_id);
        rt = wd_common_write(s_id, (const uint8_t *)schema, len);
        if (rt != 0) {
            PR_ERR("write kv - %s again fail", s_id);
            return rt;
        }
    }
    PR_DEBUG("schema write success");
    return 0;
}

int wd_gw_schema_read(const char *s_id, char **schema)
{
    if (!s_id || !schema) {
        PR_ERR("input is null");
        return -2;
    }
    // A terminated copy whatever the stored bytes end with.
    int rt = read_text(s_id, schema);
    if (rt != 0) {
        PR_ERR("schema read fails %s %d", s_id, rt);
        return rt == -6 ? -6 : -17;
    }
    PR_DEBUG("schema %s read success", s_id);
    return 0;
}

int wd_gw_schema_delete(const char *s_id)
{
    if (!s_id) {
        PR_ERR("input is null");
        return -2;
    }
    char vk[SCHEMA_VER_KEY_LEN];
    if (ver_key(vk, s_id) != 0)
        return -2;
    int rt = wd_common_delete(s_id);
    if (rt != 0) {
        PR_ERR("wd_common_delete fails %s %d", s_id, rt);
        return -17;
    }
    rt = wd_common_delete(vk);
    if (rt != 0) {
        PR_ERR("wd_common_delete ver fails %s %d", vk, rt);
        return -17;
    }
    PR_DEBUG("schema %s delete success", s_id);
    return 0;
}

int wd_gw_schema_write_ver(const char *s_id, const char *ver)
{
    if (!s_id || !ver) {
        PR_ERR("input is null");
        return -2;
    }
    char vk[SCHEMA_VER_KEY_LEN];
    if (ver_key(vk, s_id) != 0)
        return -2;
    int rt = wd_common_write(vk, (const uint8_t *)ver, (uint32_t)strlen(ver) + 1);
    if (rt != 0) {
        PR_ERR("schema write ver fails %s %d", vk, rt);
        return -17;
    }
    PR_DEBUG("schema write ver success");
    return 0;
}

int wd_gw_schema_read_ver(const char *s_id, char **ver)
{
    if (!s_id || !ver) {
        PR_ERR("input is null");
        return -2;
    }
    char vk[SCHEMA_VER_KEY_LEN];
    if (ver_key(vk, s_id) != 0)
        return -2;
    int rt = read_text(vk, ver);
    if (rt != 0) {
        if (rt != -6)
            PR_ERR("schema read ver fails %s %d", vk, rt);
        return rt;
    }
    PR_DEBUG("schema %s read ver success", s_id);
    return 0;
}
