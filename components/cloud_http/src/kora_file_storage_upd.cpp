// The cloud file-storage uploader's cached storage configuration.
#include "kora_file_storage_upd.h"

#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#include <mbedtls/md.h>

namespace {

kora_file_storage_cfg s_cfg;

} // namespace

kora_file_storage_cfg *kora_file_storage_cfg_get(void)
{
    return &s_cfg;
}

void kora_file_storage_cfg_clear(void)
{
    for (char *&f : s_cfg.fields) {
        pal_free(f);
        f = nullptr;
    }
    s_cfg.word = 0;
}

static void hex_of(const uint8_t *d, size_t n, char *out)
{
    static const char h[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = h[d[i] >> 4];
        out[2 * i + 1] = h[d[i] & 15];
    }
    out[2 * n] = 0;
}

int kora_file_storage_cos_auth(const char *ak, const char *sk, const char *object, uint32_t t, char *out,
                               uint32_t size)
{
    if (!ak || !sk || !object || !out || size == 0)
        return -2;
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    char key_time[32];
    int kn = snprintf(key_time, sizeof key_time, "%u;%u", (unsigned)t, (unsigned)(t + 300));
    uint8_t mac[20];
    char sign_key[41], http_hex[41], sig[41];
    mbedtls_md_hmac(sha1, (const uint8_t *)sk, strlen(sk), (const uint8_t *)key_time, (size_t)kn, mac);
    hex_of(mac, 20, sign_key);
    size_t cap = strlen(object) + 16;
    char *http = (char *)pal_malloc(cap);
    if (!http)
        return -3;
    int hn = snprintf(http, cap, "%s\n%s\n\n\n", "put", object);
    mbedtls_md(sha1, (const uint8_t *)http, (size_t)hn, mac);
    pal_free(http);
    hex_of(mac, 20, http_hex);
    char sts[128];
    int sn = snprintf(sts, sizeof sts, "sha1\n%s\n%s\n", key_time, http_hex);
    mbedtls_md_hmac(sha1, (const uint8_t *)sign_key, 40, (const uint8_t *)sts, (size_t)sn, mac);
    memset(sign_key, 0, sizeof sign_key);
    hex_of(mac, 20, sig);
    int n = snprintf(out, size,
                     "q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=%s&q-url-param-list=%s"
                     "&q-signature=%s",
                     ak, key_time, key_time, "", "", sig);
    return n < 0 || (uint32_t)n >= size ? -2 : 0;
}

// ---- Uploads of the device OS's log file ----
//
// The file goes to the log path of the storage configuration that the cloud hands out, through the
// object-storage uploader (chunks named by sequence number); the result is published as
// protocol 45 with the object's path and its chunk list.

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud_storage.h"
#include "gw_cntl.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "uni_time.h"

#define FILE_STORAGE_ERR_OFFLINE (-5890)
#define FILE_STORAGE_ERR_SEND (-2052)
#define FILE_STORAGE_ERR_RESP (-2055)
#define FILE_STORAGE_RESULT_PROTOCOL 45

namespace {

std::mutex s_upload_mtx;
cloud_storage_cfg *s_store_cfg; // the configuration of the last upload, until the session closes

void session_close_locked(void)
{
    if (s_store_cfg) {
        memset(s_store_cfg, 0, sizeof *s_store_cfg);
        pal_free(s_store_cfg);
        s_store_cfg = nullptr;
    }
    kora_file_storage_cfg_clear();
}

const char *base_of(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void result_rept(const cloud_storage_cfg *c, const char *object, const char *list)
{
    char *buf = (char *)pal_malloc(1024);
    if (!buf) {
        PR_ERR("%s null", "p_resp");
        return;
    }
    snprintf(buf, 1024,
             "{\"success\":%s,\"devId\":\"%s\",\"logUrl\":\"%s%s\",\"logSuf\":\"%s\",\"bucket\":\"%s\", "
             "\"source\":%d, \"bizType\":\"%s\"}",
             "true", get_gw_dev_id(), c->log_path, object, list, c->bucket, 1, "log");
    mqc_prot_data_rept(FILE_STORAGE_RESULT_PROTOCOL, buf, 0, 0, nullptr, nullptr);
    pal_free(buf);
}

int put_file(const char *path)
{
    if (!path || !*path) {
        PR_ERR("file name invaild");
        return -1;
    }
    struct stat st;
    if (access(path, R_OK) != 0 || stat(path, &st) != 0) {
        PR_ERR("file not exist:%s", path);
        return -30;
    }
    if (st.st_size > KORA_FILE_STORAGE_MAX_SIZE) {
        PR_ERR("%s size too large %d", path, (int)st.st_size);
        return -24;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        PR_ERR("open failed");
        return -27;
    }
    fclose(f);
    if (!s_store_cfg) {
        s_store_cfg = (cloud_storage_cfg *)pal_calloc(1, sizeof(cloud_storage_cfg));
        if (!s_store_cfg)
            return -3;
        int ret = get_storage_config(s_store_cfg, 0);
        if (ret == 0) {
            char host[260];
            snprintf(host, sizeof host, "%s.%s", s_store_cfg->bucket, s_store_cfg->endpoint);
            ret = cloud_operation_require_ca(host, 2);
        }
        if (ret != 0) {
            PR_ERR("get stroage config err,rt:%d", ret);
            session_close_locked();
            return ret;
        }
    }
    POSIX_TM_S tm = {};
    uni_sum_time_get(0, &tm);
    char object[256];
    snprintf(object, sizeof object, "/%s_%d%02d%02d%02d%02d%02d.%s", get_gw_dev_id(), tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base_of(path));
    char list[128] = "";
    int ret = cloud_put_file(s_store_cfg, "https", CLOUD_PATH_LOG, path, object, "application/octet-stream", list,
                             sizeof list);
    if (ret == 0) {
        result_rept(s_store_cfg, object, list);
        return 0;
    }
    // A failed transfer drops the configuration, so that a retry fetches fresh credentials.
    session_close_locked();
    return FILE_STORAGE_ERR_RESP;
}

} // namespace

int kora_file_storage_upload(const char *path, int type)
{
    if (mqc_get_conn_stat() != 1) {
        PR_ERR("mqtt was offline");
        return FILE_STORAGE_ERR_OFFLINE;
    }
    if (type != KORA_FILE_STORAGE_BIZ_LOG) {
        PR_ERR("biz type err");
        return -1;
    }
    std::lock_guard<std::mutex> lk(s_upload_mtx);
    int ret = put_file(path);
    if (ret == FILE_STORAGE_ERR_RESP || ret == FILE_STORAGE_ERR_SEND) {
        PR_ERR("http upload failed, do it again");
        ret = put_file(path);
    }
    PR_NOTICE("upload finished, rt:%d", ret);
    return ret;
}

void kora_file_storage_session_close(void)
{
    std::lock_guard<std::mutex> lk(s_upload_mtx);
    session_close_locked();
}
