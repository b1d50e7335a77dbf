// Storage configurations fetched from the cloud, the cache of one per type that a 120 s timer
// keeps fresh, and the CA certificates of the storage hosts.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <mbedtls/base64.h>

#include "cloud_httpc.h"
#include "cloud_operation.h"
#include "cloud_storage.h"
#include "gw_cloud_post.h"
#include "kora_iot_wd_api.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"

#define CLOUD_CFG_REFRESH_MS 120000
#define CLOUD_CA_NUM 9

typedef struct {
    int32_t period;
    uint32_t fetched_at;
    cloud_storage_cfg cfg;
} cloud_cfg_entry;

typedef struct {
    char host[256];
    uint8_t *ca;
    uint32_t len;
    int32_t ca_type;
} cloud_ca_entry;

static void ca_free_entry(cloud_ca_entry *e);

namespace {

// Guards the cache entries: a fetch fills a private record that is copied in under the lock, and
// every reader copies out under it, so the timer never rewrites a record being copied.
pthread_mutex_t s_cfg_lock = PTHREAD_MUTEX_INITIALIZER;
// Serialises the fetches of one type so that a caller's forced fetch and the timer do not race.
pthread_mutex_t s_fetch_lock = PTHREAD_MUTEX_INITIALIZER;
cloud_cfg_entry *s_cache[CLOUD_CFG_TYPE_NUM];
TIMER_ID s_timer;
int s_inited;
pthread_mutex_t s_ca_lock = PTHREAD_MUTEX_INITIALIZER;
cloud_ca_entry s_ca[CLOUD_CA_NUM];
uint16_t s_log_msg_id;

enum { OPT = 0, REQ = 1 };

// A string value of at most 127 characters into dst; -9 when required and absent or too long.
int get_str(const cJSON *obj, const char *key, char *dst, size_t size, int required, const char *shown = nullptr) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(v) || !v->valuestring) {
        if (required) {
            PR_ERR("fail to get value for key %s", shown ? shown : key);
            return -9;
        }
        PR_DEBUG("fail to get value for key %s", shown ? shown : key);
        return 0;
    }
    if (strlen(v->valuestring) >= size) {
        PR_ERR("invalid key value for key %s", key);
        return -9;
    }
    snprintf(dst, size, "%s", v->valuestring);
    return 0;
}

int get_token(const cJSON *obj, cloud_storage_cfg *c) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, "token");
    if (!cJSON_IsString(v) || !v->valuestring) {
        PR_ERR("fail to get value for key token");
        return -9;
    }
    if (strlen(v->valuestring) >= sizeof c->token) {
        PR_ERR("invalid key value for key token");
        return -9;
    }
    snprintf(c->token, sizeof c->token, "%s", v->valuestring);
    return 0;
}

struct key_spec {
    const char *key;
    size_t off;
    int required;
};
#define F(k, field, r) {k, offsetof(cloud_storage_cfg, field), r}

int read_keys(const cJSON *obj, cloud_storage_cfg *c, const key_spec *keys, int n) {
    for (int i = 0; i < n; i++) {
        int ret = get_str(obj, keys[i].key, (char *)c + keys[i].off, 128, keys[i].required);
        if (ret != 0) return ret;
    }
    return 0;
}

int read_path(const cJSON *obj, cloud_storage_cfg *c, const key_spec *keys, int n, const char *shown) {
    const cJSON *pc = cJSON_GetObjectItemCaseSensitive(obj, "pathConfig");
    if (!pc) return 0;
    if (!cJSON_IsObject(pc)) {
        PR_ERR("fail to get value for key pathConfig");
        return -9;
    }
    for (int i = 0; i < n; i++) {
        int ret = get_str(pc, keys[i].key, (char *)c + keys[i].off, 128, keys[i].required, shown);
        if (ret != 0) return ret;
    }
    return 0;
}

// Credential keys in the order the answers give them.
const key_spec k_cred_all[] = {F("ak", ak, REQ),         F("sk", sk, REQ),         F("expiration", expiration, REQ),
                               F("bucket", bucket, REQ), F("endpoint", endpoint, REQ), F("region", region, REQ),
                               F("provider", provider, REQ)};
const key_spec k_cred_opt[] = {F("ak", ak, OPT),         F("sk", sk, OPT),         F("expiration", expiration, OPT),
                               F("bucket", bucket, OPT), F("endpoint", endpoint, OPT), F("region", region, OPT),
                               F("provider", provider, OPT), F("mode", ai_mode, OPT)};

// Media (media 1) and motion answers, also the first element of a sub-device's answer.
int parse_storage(const cJSON *r, cloud_storage_cfg *c, int media) {
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(r, "errorCode");
    if (err) {
        const char *code = cJSON_IsString(err) ? err->valuestring : "";
        PR_ERR("errorCode:%s", code);
        return cloud_httpc_storage_err_map(code);
    }
    int ret = get_token(r, c);
    if (ret) return ret;
    if (media) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(r, "videoLongestTime");
        c->video_longest_time = 300;
        if (!cJSON_IsNumber(v))
            PR_ERR("fail to get value for key videoLongestTime");
        else if (v->valueint > 0) {
            c->video_longest_time = v->valueint;
            PR_DEBUG("GET VIDEOLAST TIME :%d", v->valueint);
        }
    }
    if ((ret = read_keys(r, c, k_cred_all, 7)) != 0) return ret;
    if ((ret = get_str(r, "mode", c->mode, sizeof c->mode, media ? REQ : OPT)) != 0) return ret;
    static const key_spec paths[] = {F("mediaStor", media_path, OPT), F("log", log_path, OPT),
                                     F("detect", detect_path, OPT)};
    if ((ret = read_path(r, c, paths, 3, nullptr)) != 0) return ret;
    const cJSON *mt = cJSON_GetObjectItemCaseSensitive(r, "msgType");
    if (cJSON_IsNumber(mt))
        c->msg_type = mt->valueint;
    else if (c->msg_type == 0)
        c->msg_type = 1;
    return 0;
}

int parse_common(const cJSON *r, cloud_storage_cfg *c, int sized) {
    int ret = get_token(r, c);
    if (ret) return ret;
    if (sized) {
        const cJSON *lc = cJSON_GetObjectItemCaseSensitive(r, "lifeCycle");
        if (cJSON_IsNumber(lc)) c->life_cycle = lc->valueint;
    }
    if ((ret = read_keys(r, c, k_cred_all, 7)) != 0) return ret;
    if (sized && (ret = get_str(r, "secretKey", c->secret_key, sizeof c->secret_key, REQ)) != 0) return ret;
    static const key_spec paths[] = {F("common", common_path, REQ)};
    return read_path(r, c, paths, 1, nullptr);
}

int parse_ai(const cJSON *r, cloud_storage_cfg *c) {
    int ret = get_token(r, c);
    if (ret) return ret;
    if ((ret = read_keys(r, c, k_cred_opt, 8)) != 0) return ret;
    static const key_spec paths[] = {F("face", face_path, REQ)};
    return read_path(r, c, paths, 1, "path");
}

int parse_unify(const cJSON *r, cloud_storage_cfg *c) {
    int ret = get_token(r, c);
    if (ret) return ret;
    if ((ret = read_keys(r, c, k_cred_all, 7)) != 0) return ret;
    static const key_spec paths[] = {F("unify", unify_path, REQ)};
    if ((ret = read_path(r, c, paths, 1, "unifys")) != 0) return ret;
    const cJSON *lc = cJSON_GetObjectItemCaseSensitive(r, "lifeCycle");
    c->life_cycle = cJSON_IsNumber(lc) ? lc->valueint : 0;
    return 0;
}

void trace_cfg(const cloud_storage_cfg *c) {
    PR_TRACE("storage cfg provider:%s bucket:%s endpoint:%s region:%s expiration:%s", c->provider, c->bucket,
             c->endpoint, c->region, c->expiration);
}

int post(const char *api, const char *ver, const char *body, cJSON **res) {
    return gw_cloud_gw_post(api, ver, body, res);
}

int fetch_type(int type, cloud_storage_cfg *c) {
    cJSON *r = nullptr;
    int ret;
    switch (type) {
    case CLOUD_CFG_MEDIA:
    case CLOUD_CFG_MOTION:
        ret = post("kora.device.storage.config.get", "3.0",
                   type == CLOUD_CFG_MEDIA ? "{\"type\":\"MediaStor\"}" : "{\"type\":\"Motion\"}", &r);
        if (ret == 0) ret = parse_storage(r, c, type == CLOUD_CFG_MEDIA);
        break;
    case CLOUD_CFG_COMMON:
        ret = post("kora.device.storage.config.get", "2.0", "{\"type\":\"Common\"}", &r);
        if (ret == 0) ret = parse_common(r, c, 0);
        break;
    case CLOUD_CFG_AI:
        ret = post("kora.device.storage.config.get", "2.0", "{\"type\":\"FaceDetect\"}", &r);
        if (ret == 0) ret = parse_ai(r, c);
        break;
    default:
        ret = post("kora.device.unify.token.get", "1.0", nullptr, &r);
        if (ret == 0) ret = parse_unify(r, c);
        break;
    }
    cJSON_Delete(r);
    if (ret == 0) trace_cfg(c);
    return ret;
}

// Fetches the type into a private record and copies it into the entry under the lock. A failed
// fetch leaves the entry as it was.
int refresh_entry(int type) {
    cloud_storage_cfg *tmp = (cloud_storage_cfg *)pal_calloc(1, sizeof(cloud_storage_cfg));
    if (!tmp) return -3;
    pthread_mutex_lock(&s_fetch_lock);
    pthread_mutex_lock(&s_cfg_lock);
    if (s_cache[type]) *tmp = s_cache[type]->cfg;
    pthread_mutex_unlock(&s_cfg_lock);
    int ret = fetch_type(type, tmp);
    pthread_mutex_lock(&s_cfg_lock);
    if (ret == 0 && s_cache[type]) {
        s_cache[type]->cfg = *tmp;
        s_cache[type]->fetched_at = uni_time_get_posix();
    }
    pthread_mutex_unlock(&s_cfg_lock);
    pthread_mutex_unlock(&s_fetch_lock);
    memset(tmp, 0, sizeof *tmp);
    pal_free(tmp);
    return ret;
}

void refresh_cb(TIMER_ID, void *) { cloud_config_refresh(); }

} // namespace

int get_storage_config(cloud_storage_cfg *cfg, int media) {
    if (!cfg) return -2;
    return fetch_type(media ? CLOUD_CFG_MEDIA : CLOUD_CFG_MOTION, cfg);
}
int cloud_common_cfg_fetch(cloud_storage_cfg *cfg) { return cfg ? fetch_type(CLOUD_CFG_COMMON, cfg) : -2; }
int cloud_ai_cfg_fetch(cloud_storage_cfg *cfg) { return cfg ? fetch_type(CLOUD_CFG_AI, cfg) : -2; }
int cloud_unify_cfg_fetch(cloud_storage_cfg *cfg) { return cfg ? fetch_type(CLOUD_CFG_UNIFY, cfg) : -2; }

int cloud_common_size_cfg_fetch(int size, cloud_storage_cfg *cfg) {
    if (!cfg) return -2;
    char body[64];
    snprintf(body, sizeof body, "{\"type\":\"Common\",\"size\":\"%d\"}", size);
    cJSON *r = nullptr;
    int ret = post("kora.device.storage.config.get", "4.0", body, &r);
    if (ret == 0) ret = parse_common(r, cfg, 1);
    cJSON_Delete(r);
    return ret;
}

static char *json_quoted(const char *s) {
    cJSON *j = cJSON_CreateString(s);
    char *t = j ? cJSON_PrintUnformatted(j) : nullptr;
    cJSON_Delete(j);
    return t;
}

int cloud_node_unify_cfg_fetch(const char *node_id, cloud_storage_cfg *cfg) {
    if (!node_id || !cfg) return -2;
    char *q = json_quoted(node_id);
    if (!q) return -3;
    char body[512];
    snprintf(body, sizeof body, "{\"nodeId\":%s}", q);
    cJSON_free(q);
    cJSON *r = nullptr;
    int ret = post("kora.device.qx.sub.unify.config.get", "1.0", body, &r);
    if (ret == 0) ret = parse_unify(r, cfg);
    cJSON_Delete(r);
    return ret;
}

int cloud_node_storage_cfg_fetch(const char *node_id, cloud_storage_cfg *cfg, int media) {
    if (!node_id || !cfg) return -2;
    char body[512];
    if (media == 1) {
        char *q = json_quoted(node_id);
        if (!q) return -3;
        snprintf(body, sizeof body, "{\"nodeIds\":[%s],\"type\":\"MediaStor\"}", q);
        cJSON_free(q);
    } else {
        snprintf(body, sizeof body, "{\"type\":\"Motion\"}");
    }
    cJSON *r = nullptr;
    int ret = post("kora.device.qx.sub.stor.config.get", "2.0", body, &r);
    if (ret == 0) {
        const cJSON *first = cJSON_IsArray(r) ? cJSON_GetArrayItem(r, 0) : nullptr;
        if (!first) {
            PR_ERR("fail to parse");
            ret = -9;
        } else {
            ret = parse_storage(first, cfg, media == 1);
        }
    }
    cJSON_Delete(r);
    return ret;
}

int cloud_config_init(cloud_storage_cfg *dst, int cfg_type, int force) {
    if (!dst || cfg_type < 0 || cfg_type >= CLOUD_CFG_TYPE_NUM) return -2;
    pthread_mutex_lock(&s_cfg_lock);
    bool have = s_cache[cfg_type] != nullptr;
    pthread_mutex_unlock(&s_cfg_lock);
    int ret = 0;
    if (!have) {
        cloud_cfg_entry *e = (cloud_cfg_entry *)pal_calloc(1, sizeof(cloud_cfg_entry));
        if (!e) {
            PR_ERR("cloud config malloc failed");
            return -3;
        }
        e->period = cfg_type == CLOUD_CFG_MEDIA ? 1800 : 600;
        pthread_mutex_lock(&s_fetch_lock);
        ret = fetch_type(cfg_type, &e->cfg);
        pthread_mutex_lock(&s_cfg_lock);
        if (ret == 0 && !s_cache[cfg_type]) {
            e->fetched_at = uni_time_get_posix();
            s_cache[cfg_type] = e;
            e = nullptr;
        }
        pthread_mutex_unlock(&s_cfg_lock);
        pthread_mutex_unlock(&s_fetch_lock);
        if (e) {
            // A failed first fetch is handed to the caller as parsed but not cached: the next
            // call fetches again instead of serving a half-filled record.
            *dst = e->cfg;
            memset(e, 0, sizeof *e);
            pal_free(e);
            return ret;
        }
    } else if (force) {
        ret = refresh_entry(cfg_type);
    }
    pthread_mutex_lock(&s_cfg_lock);
    if (s_cache[cfg_type]) *dst = s_cache[cfg_type]->cfg;
    pthread_mutex_unlock(&s_cfg_lock);
    return ret;
}

void cloud_config_refresh(void) {
    uint32_t now = uni_time_get_posix();
    for (int t = CLOUD_CFG_MOTION; t < CLOUD_CFG_TYPE_NUM; t++) {
        pthread_mutex_lock(&s_cfg_lock);
        cloud_cfg_entry *e = s_cache[t];
        bool due = e && (int64_t)now - (int64_t)e->fetched_at >= e->period;
        pthread_mutex_unlock(&s_cfg_lock);
        if (due) refresh_entry(t);
    }
}

int cloud_log_upload_register(uint16_t *msg_id);

int cloud_operation_init(void) {
    if (s_inited) return 0;
    if (cloud_log_upload_register(&s_log_msg_id) != 0) PR_ERR("cloud log upload register failed");
    int ret = pal_sw_timer_create(refresh_cb, nullptr, &s_timer);
    if (ret != 0) {
        PR_ERR("cloud operation add timer failed: %d\n", ret);
        return ret;
    }
    ret = sys_start_timer(s_timer, CLOUD_CFG_REFRESH_MS, TIMER_CYCLE);
    if (ret != 0) {
        PR_ERR("cloud operation start timer failed: %d\n", ret);
        pal_sw_timer_delete(s_timer);
        s_timer = nullptr;
        return ret;
    }
    s_inited = 1;
    return 0;
}

void cloud_operation_reset(void) {
    if (s_timer) pal_sw_timer_delete(s_timer);
    s_timer = nullptr;
    s_inited = 0;
    pthread_mutex_lock(&s_cfg_lock);
    for (auto &e : s_cache) {
        if (e) {
            memset(e, 0, sizeof *e);
            pal_free(e);
        }
        e = nullptr;
    }
    pthread_mutex_unlock(&s_cfg_lock);
    pthread_mutex_lock(&s_ca_lock);
    for (auto &e : s_ca) ca_free_entry(&e);
    pthread_mutex_unlock(&s_ca_lock);
}

static void ca_free_entry(cloud_ca_entry *e) {
    pal_free(e->ca);
    e->ca = nullptr;
    e->len = 0;
    e->ca_type = 0;
    e->host[0] = 0;
}

int cloud_operation_require_ca(const char *host, int ca_type) {
    if (!host) {
        PR_ERR("input null");
        return -2;
    }
    PR_DEBUG("require CA for url %s", host);
    int slot = -1;
    pthread_mutex_lock(&s_ca_lock);
    for (int i = 0; i < CLOUD_CA_NUM; i++) {
        if (s_ca[i].len == 0) {
            slot = i;
            s_ca[i].len = 1; // reserved while the certificate is fetched
            break;
        }
        if (s_ca[i].ca && !strcmp(s_ca[i].host, host)) {
            pthread_mutex_unlock(&s_ca_lock);
            PR_DEBUG("CA exist for url already");
            return 0;
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    if (slot < 0) {
        PR_ERR("can not store more CA");
        return -1;
    }
    cJSON *res = nullptr;
    int ret = -1;
    for (int tries = 0; tries < 3; tries++) {
        cJSON_Delete(res);
        res = nullptr;
        ret = iot_httpc_domain_cert_get(&res, host);
        if (ret == 0) break;
        PR_ERR("certificate get failed %d ca_list[%d]", ret, slot);
    }
    if (ret != 0 || !cJSON_IsString(res) || !res->valuestring || !res->valuestring[0]) {
        if (ret != 0)
            PR_ERR("get certificate fail 3 times,so we do return");
        else
            PR_ERR("can not get json data from server");
        cJSON_Delete(res);
        pthread_mutex_lock(&s_ca_lock);
        ca_free_entry(&s_ca[slot]);
        pthread_mutex_unlock(&s_ca_lock);
        return -9;
    }
    const char *b64 = res->valuestring;
    size_t blen = strlen(b64);
    uint8_t *der = (uint8_t *)pal_malloc(blen);
    size_t dlen = 0;
    if (!der || mbedtls_base64_decode(der, blen, &dlen, (const uint8_t *)b64, blen) != 0 || dlen == 0) {
        if (!der)
            PR_ERR("fail to malloc %d for ca", (int)blen);
        else
            PR_ERR("can not get json data from server");
        pal_free(der);
        cJSON_Delete(res);
        pthread_mutex_lock(&s_ca_lock);
        ca_free_entry(&s_ca[slot]);
        pthread_mutex_unlock(&s_ca_lock);
        return der ? -9 : -3;
    }
    cJSON_Delete(res);
    pthread_mutex_lock(&s_ca_lock);
    cloud_ca_entry *e = &s_ca[slot];
    e->ca = der;
    e->len = (uint32_t)dlen;
    snprintf(e->host, sizeof e->host, "%s", host);
    e->ca_type = ca_type;
    PR_DEBUG("new CA stored for i:%d url %s", slot, host);
    for (int i = 0; i < CLOUD_CA_NUM; i++) {
        cloud_ca_entry *o = &s_ca[i];
        if (i != slot && o->ca && o->ca_type == ca_type && o->len == e->len && !memcmp(o->ca, e->ca, e->len)) {
            PR_DEBUG("we find the same ca in list:%d,url:%s ca_type:%d i:%d", i, o->host, ca_type, slot);
            ca_free_entry(o);
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    return 0;
}

int cloud_ca_find(const char *host, uint8_t *out, uint32_t size, uint32_t *len) {
    if (!host) return -2;
    int ret = -6;
    pthread_mutex_lock(&s_ca_lock);
    for (auto &e : s_ca) {
        if (e.ca && !strcmp(e.host, host)) {
            // A copy under the lock: the entry may be replaced by another thread's fetch.
            if (len) *len = e.len;
            if (out && size >= e.len) memcpy(out, e.ca, e.len);
            ret = out && size < e.len ? -3 : 0;
            break;
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    return ret;
}

static int s_unify_stale[2];

void cloud_unify_cfg_mark_stale(void) { s_unify_stale[0] = s_unify_stale[1] = 1; }
void cloud_unify_cfg_flag_clear(int module) {
    if (module < 0 || module >= 2) {
        PR_ERR("err module type");
        return;
    }
    s_unify_stale[module] = 0;
}
int cloud_unify_cfg_flag_get(int module) {
    if (module < 0 || module >= 2) {
        PR_ERR("err module type");
        return 0;
    }
    return s_unify_stale[module];
}

int cloud_preset_cfg_parse(cloud_storage_cfg *cfg, const cJSON *obj) {
    if (!cfg || !obj) return -2;
    int ret = get_token(obj, cfg);
    if (ret) return ret;
    if ((ret = read_keys(obj, cfg, k_cred_opt, 7)) != 0) return ret;
    static const key_spec paths[] = {F("preset", preset_path, REQ)};
    return read_path(obj, cfg, paths, 1, "path");
}

int cloud_ca_load(mbedtls_x509_crt *chain, const char *host) {
    if (!chain || !host) return -2;
    int ret = -6;
    pthread_mutex_lock(&s_ca_lock);
    for (auto &e : s_ca) {
        if (e.ca && !strcmp(e.host, host)) {
            ret = mbedtls_x509_crt_parse_der(chain, e.ca, e.len);
            break;
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    return ret;
}

// ---- Storage and message restrictions ----

static void restriction_fields(cloud_restriction_cfg *r, wd_field_desc f[5]) {
    f[0] = {"stg_mtu", WD_FT_INT32, &r->mtu, 4};
    f[1] = {"msg_v_duration", WD_FT_INT32, &r->video_duration, 4};
    f[2] = {"msg_v_interval", WD_FT_INT32, &r->video_interval, 4};
    f[3] = {"msg_a_duration", WD_FT_INT32, &r->audio_duration, 4};
    f[4] = {"msg_a_interval", WD_FT_INT32, &r->audio_interval, 4};
}

int cloud_restriction_cfg_fetch(cloud_restriction_cfg *r) {
    if (!r) return -2;
    cJSON *ans = nullptr;
    int ret = post("kora.device.restriction.config.get", "1.0", nullptr, &ans);
    if (ret != 0) {
        cJSON_Delete(ans);
        return ret;
    }
    const cJSON *stg = cJSON_GetObjectItemCaseSensitive(ans, "storage");
    const cJSON *msg = cJSON_GetObjectItemCaseSensitive(ans, "msg");
    const cJSON *mtu = stg ? cJSON_GetObjectItemCaseSensitive(stg, "mtu") : nullptr;
    if (!cJSON_IsObject(stg)) {
        PR_ERR("fail to get storage restriction config");
        ret = -9;
    } else if (!cJSON_IsNumber(mtu)) {
        PR_ERR("fail to get value for key mtu");
        ret = -9;
    } else if (mtu->valueint <= 0) {
        PR_ERR("invalid key value %d for key mtu", mtu->valueint);
        ret = -9;
    } else if (!cJSON_IsObject(msg)) {
        PR_ERR("fail to get msg restriction config");
        ret = -9;
    }
    static const char *const keys[] = {"videoDuration", "videoInterval", "audioDuration", "audioInterval"};
    int32_t vals[4] = {0};
    for (int i = 0; ret == 0 && i < 4; i++) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(msg, keys[i]);
        if (!cJSON_IsNumber(v)) {
            PR_ERR("fail to get value for key %s", keys[i]);
            ret = -9;
        } else {
            vals[i] = v->valueint;
        }
    }
    if (ret == 0) {
        r->mtu = mtu->valueint;
        r->video_duration = vals[0];
        r->video_interval = vals[1];
        r->audio_duration = vals[2];
        r->audio_interval = vals[3];
    }
    cJSON_Delete(ans);
    return ret;
}

int cloud_restriction_cfg_save(cloud_restriction_cfg *r) {
    if (!r) {
        PR_ERR("input is null");
        return -2;
    }
    wd_field_desc f[5];
    restriction_fields(r, f);
    char *text = nullptr;
    uint32_t len = 0;
    int ret = kora_iot_wd_serialize(f, 5, &text, &len);
    if (ret != 0) return ret;
    ret = iot_wd_common_write(CLOUD_RESTRICTION_ITEM, (const uint8_t *)text, len);
    kora_iot_wd_serialize_free(text);
    if (ret != 0) {
        PR_ERR("kvs_write fails restriction_cfg %d", ret);
        return -17;
    }
    PR_DEBUG("restriction_cfg write success");
    return 0;
}

int cloud_restriction_cfg_load(cloud_restriction_cfg *r) {
    if (!r) return -2;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int ret = iot_wd_common_read(CLOUD_RESTRICTION_ITEM, &data, &len);
    if (ret != 0) {
        PR_ERR("iot_wd_common_read fails restriction_cfg %d", ret);
        return ret == -6 ? -6 : -18;
    }
    // The item is a text of len bytes; parse a terminated copy.
    char *text = (char *)pal_malloc(len + 1);
    if (!text) {
        iot_wd_common_free(data);
        return -3;
    }
    memcpy(text, data, len);
    text[len] = 0;
    iot_wd_common_free(data);
    wd_field_desc f[5];
    cloud_restriction_cfg tmp = {};
    restriction_fields(&tmp, f);
    ret = kora_iot_wd_deserialize(text, f, 5);
    pal_free(text);
    if (ret != 0) {
        PR_ERR("read restriction_cfg fails %d", ret);
        return ret;
    }
    if (tmp.mtu == 0) {
        PR_ERR("read restriction_cfg fails restriction_cfg mtu:%d %d", tmp.mtu, -1);
        return -1;
    }
    *r = tmp;
    return 0;
}

int cloud_spec_get(cloud_restriction_cfg *r) {
    if (!r) {
        PR_ERR("cloud spec param error\n");
        return -2;
    }
    int ret = cloud_restriction_cfg_load(r);
    if (ret != 0) {
        PR_ERR("get cloud spec from file failed: [%d], get from http\n", ret);
        ret = cloud_restriction_cfg_fetch(r);
        if (ret != 0)
            PR_ERR("get cloud spec from http failed: [%d]\n", ret);
        else
            cloud_restriction_cfg_save(r);
    }
    PR_DEBUG("cloud get spec: [%d]\n", ret);
    return ret;
}
