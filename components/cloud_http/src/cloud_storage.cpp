// Object storage uploads and their request signatures.
#include "cloud_storage.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "http_inf.h"
#include "http_manager.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

namespace {

const char *k_wday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *k_mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void utc_tm(uint32_t t, struct tm *out) {
    time_t tt = (time_t)t;
    gmtime_r(&tt, out);
}

void hmac(mbedtls_md_type_t type, const uint8_t *key, size_t klen, const char *msg, size_t mlen, uint8_t *out) {
    mbedtls_md_hmac(mbedtls_md_info_from_type(type), key, klen, (const uint8_t *)msg, mlen, out);
}

void to_hex(const uint8_t *d, size_t n, char *out) {
    static const char h[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = h[d[i] >> 4];
        out[2 * i + 1] = h[d[i] & 15];
    }
    out[2 * n] = 0;
}

void set_hdr(cloud_sign_header *h, const char *name, const char *value) {
    snprintf(h->name, sizeof h->name, "%s", name);
    snprintf(h->value, sizeof h->value, "%s", value);
}

// URL shown in logs: without its query, which may hold a signature.
void shown_url(const char *url, char *out, size_t size) {
    size_t n = strcspn(url, "?");
    if (n >= size) n = size - 1;
    memcpy(out, url, n);
    out[n] = 0;
}

int sign_s3(const cloud_storage_cfg *c, uint32_t t, cloud_sign_header *out, int max) {
    if (max < 4) return -2;
    struct tm tm;
    utc_tm(t, &tm);
    char amz_date[32], day[9];
    // "YYYYMMDDTHHMMSSZ": a clock outside years 0..9999 gives no signature.
    if (snprintf(amz_date, sizeof amz_date, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) != 16)
        return -2;
    memcpy(day, amz_date, 8);
    day[8] = 0;
    static const char signed_hdrs[] = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
    // The token alone may be 2047 characters: size the canonical request for it.
    size_t cap = 1024 + strlen(c->token) + strlen(c->object_key) + strlen(c->content_type) +
                 strlen(c->bucket) + strlen(c->endpoint);
    char *canon = (char *)pal_malloc(cap);
    if (!canon) return -3;
    int n = snprintf(canon, cap,
                     "PUT\n%s\n\ncontent-type:%s\nhost:%s.%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
                     "x-amz-date:%s\nx-amz-security-token:%s\n\n%s\nUNSIGNED-PAYLOAD",
                     c->object_key, c->content_type, c->bucket, c->endpoint, amz_date, c->token, signed_hdrs);
    uint8_t dig[32];
    mbedtls_sha256_ret((const uint8_t *)canon, (size_t)n, dig, 0);
    pal_free(canon);
    char dig_hex[65];
    to_hex(dig, 32, dig_hex);
    char sts[512];
    int sn = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s", amz_date, day, c->region,
                      dig_hex);
    if (sn < 0 || (size_t)sn >= sizeof sts) return -2;
    char key0[160];
    int kn = snprintf(key0, sizeof key0, "AWS4%s", c->sk);
    uint8_t k1[32], k2[32], k3[32], k4[32], sig[32];
    hmac(MBEDTLS_MD_SHA256, (const uint8_t *)key0, (size_t)kn, day, 8, k1);
    memset(key0, 0, sizeof key0);
    hmac(MBEDTLS_MD_SHA256, k1, 32, c->region, strlen(c->region), k2);
    hmac(MBEDTLS_MD_SHA256, k2, 32, "s3", 2, k3);
    hmac(MBEDTLS_MD_SHA256, k3, 32, "aws4_request", 12, k4);
    hmac(MBEDTLS_MD_SHA256, k4, 32, sts, (size_t)sn, sig);
    memset(k4, 0, sizeof k4);
    char sig_hex[65];
    to_hex(sig, 32, sig_hex);
    set_hdr(&out[0], "x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    snprintf(out[1].name, sizeof out[1].name, "Authorization");
    snprintf(out[1].value, sizeof out[1].value,
             "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,Signature=%s", c->ak, day,
             c->region, signed_hdrs, sig_hex);
    set_hdr(&out[2], "x-amz-date", amz_date);
    set_hdr(&out[3], "x-amz-security-token", c->token);
    return 4;
}

int sign_oss(const cloud_storage_cfg *c, uint32_t t, cloud_sign_header *out, int max) {
    if (max < 3) return -2;
    char date[64];
    cloud_http_date_at(t, date);
    set_hdr(&out[0], "Date", date);
    char res[512];
    if (c->append == 1)
        snprintf(res, sizeof res, "/%s%s?append&position=%d", c->bucket, c->object_key, (int)c->position);
    else
        snprintf(res, sizeof res, "/%s%s", c->bucket, c->object_key);
    size_t cap = 512 + strlen(c->token) + strlen(res) + strlen(c->content_type);
    char *sts = (char *)pal_malloc(cap);
    if (!sts) return -3;
    int n = snprintf(sts, cap, "%s\n\n%s\n%s\nx-oss-security-token:%s\n%s", c->append == 1 ? "POST" : "PUT",
                     c->content_type, date, c->token, res);
    uint8_t mac[20];
    hmac(MBEDTLS_MD_SHA1, (const uint8_t *)c->sk, strlen(c->sk), sts, (size_t)n, mac);
    pal_free(sts);
    unsigned char b64[40];
    size_t olen = 0;
    mbedtls_base64_encode(b64, sizeof b64, &olen, mac, 20);
    b64[olen] = 0;
    snprintf(out[1].name, sizeof out[1].name, "Authorization");
    snprintf(out[1].value, sizeof out[1].value, "OSS %s:%s", c->ak, (const char *)b64);
    set_hdr(&out[2], "x-oss-security-token", c->token);
    return 3;
}

int sign_azure(const cloud_storage_cfg *c, cloud_sign_header *out, int max) {
    const char *sv = strstr(c->token, "sv=");
    if (!sv) {
        PR_ERR("TOKEN has no sv");
        return 0;
    }
    if (max < 2) return -2;
    sv += 3;
    size_t n = strcspn(sv, "&");
    if (n > 31) n = 31;
    char ver[32];
    memcpy(ver, sv, n);
    ver[n] = 0;
    PR_DEBUG("SV = %s", ver);
    set_hdr(&out[0], "x-ms-blob-type", "BlockBlob");
    set_hdr(&out[1], "x-ms-version", ver);
    return 2;
}

// Percent-encoding of everything but the unreserved characters (upper-case hex); -1 when it does
// not fit.
int uri_encode(const char *in, char *out, size_t size) {
    static const char h[] = "0123456789ABCDEF";
    size_t o = 0;
    for (const unsigned char *p = (const unsigned char *)in; *p; p++) {
        bool keep = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
                    *p == '_' || *p == '.' || *p == '~';
        if (o + (keep ? 1 : 3) >= size) return -1;
        if (keep) {
            out[o++] = (char)*p;
        } else {
            out[o++] = '%';
            out[o++] = h[*p >> 4];
            out[o++] = h[*p & 15];
        }
    }
    out[o] = 0;
    return 0;
}

} // namespace

int cloud_snapshot_url(const cloud_storage_cfg *c, uint32_t t, char *out, uint32_t size) {
    if (!c || !out || size == 0) return -2;
    char *tok = (char *)pal_malloc(2048 * 3);
    if (!tok) return -3;
    int ret = -2, n = -1;
    if (uri_encode(c->token, tok, 2048 * 3) != 0) goto done;
    if (!strcmp(c->provider, "s3")) {
        struct tm tm;
        utc_tm(t, &tm);
        char date[32], day[9], cred[512], cred_enc[1024];
        if (snprintf(date, sizeof date, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec) != 16)
            goto done;
        memcpy(day, date, 8);
        day[8] = 0;
        snprintf(cred, sizeof cred, "%s/%s/%s/%s/aws4_request", c->ak, day, c->region, "s3");
        if (uri_encode(cred, cred_enc, sizeof cred_enc) != 0) goto done;
        size_t cap = 1024 + strlen(tok) + strlen(c->object_key) + strlen(c->bucket) * 2 + strlen(c->endpoint);
        char *canon = (char *)pal_malloc(cap);
        if (!canon) {
            ret = -3;
            goto done;
        }
        int cn = snprintf(canon, cap,
                          "GET\n%s\nX-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s&X-Amz-Date=%s&X-Amz-Expires=%d"
                          "&X-Amz-Security-Token=%s&X-Amz-SignedHeaders=host&bucket=%s&v=%s\nhost:%s.%s\n\nhost\n"
                          "UNSIGNED-PAYLOAD",
                          c->object_key, cred_enc, date, 60, tok, c->bucket, "1.0", c->bucket, c->endpoint);
        uint8_t dig[32];
        mbedtls_sha256_ret((const uint8_t *)canon, (size_t)cn, dig, 0);
        pal_free(canon);
        char dig_hex[65], sts[512], key0[160], sig_hex[65];
        to_hex(dig, 32, dig_hex);
        int sn = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s", date, day, c->region,
                          dig_hex);
        int kn = snprintf(key0, sizeof key0, "AWS4%s", c->sk);
        uint8_t k1[32], k2[32], k3[32], k4[32], sig[32];
        hmac(MBEDTLS_MD_SHA256, (const uint8_t *)key0, (size_t)kn, day, 8, k1);
        memset(key0, 0, sizeof key0);
        hmac(MBEDTLS_MD_SHA256, k1, 32, c->region, strlen(c->region), k2);
        hmac(MBEDTLS_MD_SHA256, k2, 32, "s3", 2, k3);
        hmac(MBEDTLS_MD_SHA256, k3, 32, "aws4_request", 12, k4);
        hmac(MBEDTLS_MD_SHA256, k4, 32, sts, (size_t)sn, sig);
        memset(k4, 0, sizeof k4);
        to_hex(sig, 32, sig_hex);
        n = snprintf(out, size,
                     "https://%s.%s%s?X-Amz-Security-Token=%s&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s"
                     "&X-Amz-Date=%s&X-Amz-Expires=60&X-Amz-SignedHeaders=host&bucket=%s&v=1.0&X-Amz-Signature=%s",
                     c->bucket, c->endpoint, c->object_key, tok, cred_enc, date, c->bucket, sig_hex);
    } else if (!strcmp(c->provider, "azure")) {
        n = snprintf(out, size, "https://%s%s/%s%s%s&v=1.0&bucket=%s&qxpath=%s", c->ak, c->endpoint, c->bucket,
                     c->object_key, c->token, c->bucket, c->object_key);
    } else {
        uint32_t expires = t + 60;
        size_t cap = 256 + strlen(c->token) + strlen(c->bucket) + strlen(c->object_key);
        char *sts = (char *)pal_malloc(cap);
        if (!sts) {
            ret = -3;
            goto done;
        }
        int sn = snprintf(sts, cap, "%s\n\n\n%u\n/%s%s?security-token=%s", "GET", (unsigned)expires, c->bucket,
                          c->object_key, c->token);
        uint8_t mac[20];
        hmac(MBEDTLS_MD_SHA1, (const uint8_t *)c->sk, strlen(c->sk), sts, (size_t)sn, mac);
        pal_free(sts);
        unsigned char b64[40];
        size_t olen = 0;
        mbedtls_base64_encode(b64, sizeof b64, &olen, mac, 20);
        b64[olen] = 0;
        char sig_enc[128];
        uri_encode((const char *)b64, sig_enc, sizeof sig_enc);
        n = snprintf(out, size, "https://%s.%s%s?Expires=%u&OSSAccessKeyId=%s&Signature=%s&v=1.0&bucket=%s&security-token=%s",
                     c->bucket, c->endpoint, c->object_key, (unsigned)expires, c->ak, sig_enc, c->bucket, tok);
    }
    ret = (n < 0 || (uint32_t)n >= size) ? -2 : 0;
done:
    pal_free(tok);
    return ret;
}

int cloud_http_date_at(uint32_t t, char buf[64]) {
    if (!buf) return -2;
    struct tm tm;
    utc_tm(t, &tm);
    snprintf(buf, 64, "%s, %02d %s %d %02d:%02d:%02d GMT", k_wday[tm.tm_wday], tm.tm_mday, k_mon[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return 0;
}

int cloud_http_date(char buf[64]) { return cloud_http_date_at(uni_time_get_posix(), buf); }

int cloud_sign_headers(const cloud_storage_cfg *cfg, uint32_t t, cloud_sign_header *out, int max) {
    if (!cfg || !out || max < 1) return -2;
    set_hdr(&out[0], "Content-Type", cfg->content_type);
    int n = 0;
    if (!strcmp(cfg->provider, "oss"))
        n = sign_oss(cfg, t, out + 1, max - 1);
    else if (!strcmp(cfg->provider, "s3"))
        n = sign_s3(cfg, t, out + 1, max - 1);
    else if (!strcmp(cfg->provider, "azure"))
        n = sign_azure(cfg, out + 1, max - 1);
    if (n < 0) return n;
    return n + 1;
}

void cloud_put_header_hook(http_conn *conn, void *user) {
    const cloud_storage_cfg *cfg = (const cloud_storage_cfg *)user;
    if (!conn || !cfg) {
        PR_ERR("invalid param");
        return;
    }
    cloud_sign_header *h = (cloud_sign_header *)pal_malloc(sizeof(cloud_sign_header) * CLOUD_SIGN_HEADERS_MAX);
    if (!h) {
        PR_ERR("invalid param");
        return;
    }
    int n = cloud_sign_headers(cfg, uni_time_get_posix(), h, CLOUD_SIGN_HEADERS_MAX);
    for (int i = 0; i < n; i++)
        http_add_header(conn, h[i].name, h[i].value);
    memset(h, 0, sizeof(cloud_sign_header) * CLOUD_SIGN_HEADERS_MAX);
    pal_free(h);
}

const char *cloud_path_prefix(const cloud_storage_cfg *c, int path_type) {
    if (!c) return nullptr;
    switch (path_type) {
    case CLOUD_PATH_MEDIA: return c->media_path;
    case CLOUD_PATH_LOG: return c->log_path;
    case CLOUD_PATH_DETECT: return c->detect_path;
    case CLOUD_PATH_COMMON: return c->common_path;
    case CLOUD_PATH_PRESET: return c->preset_path;
    case CLOUD_PATH_FACE: return c->face_path;
    case CLOUD_PATH_UNIFY: return c->unify_path;
    default: return nullptr;
    }
}

int cloud_put_path_type_get(int cfg_type, int *path_type) {
    static const int map[CLOUD_CFG_TYPE_NUM] = {CLOUD_PATH_MEDIA, CLOUD_PATH_DETECT, CLOUD_PATH_COMMON,
                                                CLOUD_PATH_FACE, CLOUD_PATH_UNIFY};
    if (!path_type || cfg_type < 0 || cfg_type >= CLOUD_CFG_TYPE_NUM) {
        PR_ERR("cloud put not support config: %d\n", cfg_type);
        return -2;
    }
    *path_type = map[cfg_type];
    return 0;
}

int cloud_put_scheme_get(int method, char scheme[32]) {
    if (!scheme || (method != 0 && method != 1)) {
        PR_ERR("cloud put not suport method: %d", method);
        return -2;
    }
    snprintf(scheme, 32, "%s", method == 0 ? "https" : "http");
    return 0;
}

// URL (at most 511 characters) and object key of a buffer upload; -2 when either does not fit.
static int put_url(cloud_storage_cfg *c, const char *scheme, int path_type, const char *name, char *url,
                   size_t size) {
    const char *prefix = cloud_path_prefix(c, path_type);
    int n;
    if (!strcmp(c->provider, "azure"))
        n = snprintf(url, size, "%s://%s%s/%s%s/%s%s", scheme, c->ak, c->endpoint, c->bucket, prefix, name,
                     c->token);
    else
        n = snprintf(url, size, "%s://%s.%s%s/%s", scheme, c->bucket, c->endpoint, prefix, name);
    if (n < 0 || (size_t)n >= size) return -2;
    n = snprintf(c->object_key, sizeof c->object_key, "%s/%s", prefix, name);
    if (n < 0 || (size_t)n >= sizeof c->object_key) return -2;
    return 0;
}

// One PUT through the kept sessions, two attempts; 0 only for a 2xx answer, else -5.
static int put_via_session(cloud_storage_cfg *cfg, const char *url, const uint8_t *data, uint32_t len,
                           const http_custom_content_ops *ops, const char *fail_fmt) {
    char shown[512];
    shown_url(url, shown, sizeof shown);
    uint64_t start = pal_system_get_millisecond();
    http_manager_get();
    int ret = -1;
    uint32_t status = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        http_mgr_session *s = http_session_create(url, 1);
        if (!s) {
            PR_ERR("fail to create session");
            ret = -1;
            continue;
        }
        http_inf_req req = {};
        req.method = HTTP_METHOD_PUT;
        req.url = url;
        req.version = 1;
        req.body = data;
        req.body_len = len;
        req.content_ops = ops;
        req.header_hook = cloud_put_header_hook;
        req.hook_user = cfg;
        http_resp_head head = {};
        ret = http_send(s, &req, HTTP_OPT_KEEP_ALIVE);
        if (ret == 0) ret = http_receive(s, &head);
        if (ret == 0) {
            status = head.status;
            // The answer's body is read so that the kept connection starts clean.
            if (head.chunked) {
                http_session_destory(s);
            } else if (head.content_length > 0) {
                uint8_t *body = nullptr;
                if (http_read_content(s, &head, &body) == 0)
                    pal_free(body);
                else
                    http_session_destory(s);
            }
            break;
        }
        http_session_destory(s);
    }
    // Only a 2xx answer means the object was stored.
    if (ret == 0 && (status < 200 || status > 299)) ret = CLOUD_PUT_ERR_STATUS;
    if (ret != 0) {
        if (fail_fmt)
            PR_ERR("HTTP Put Content Fails: %d", ret);
        else
            PR_ERR("HTTPS PUT fail:%s,size %d,ret %d", shown, (int)len, ret);
        return -5;
    }
    PR_DEBUG("HTTPS PUT %s done,size %d cost %llu ms", shown, (int)len,
             (unsigned long long)(pal_system_get_millisecond() - start));
    return 0;
}

int cloud_put_buffer(cloud_storage_cfg *cfg, const char *scheme, int path_type, const char *name,
                     const char *content_type, const uint8_t *data, uint32_t len) {
    if (!scheme || !cfg || !name || !content_type || !data || path_type < 0 || path_type > 6 || len == 0) {
        PR_ERR("input is invalid");
        return -2;
    }
    http_url_h *uh = create_http_url_h(0, 10);
    if (!uh) {
        PR_ERR("create http handle fails");
        return -1;
    }
    char url[512];
    snprintf(cfg->content_type, sizeof cfg->content_type, "%s", content_type);
    cfg->append = 0;
    if (put_url(cfg, scheme, path_type, name, url, sizeof url) != 0 || http_url_h_set_base(uh, url) != 0) {
        PR_ERR("input is invalid");
        del_http_url_h(uh);
        return -2;
    }
    char shown[512];
    shown_url(url, shown, sizeof shown);
    PR_DEBUG("Final PUT:%s,size %d", shown, (int)len);
    int ret = put_via_session(cfg, url, data, len, nullptr, nullptr);
    del_http_url_h(uh);
    return ret;
}

int cloud_put_custom_ctx(cloud_storage_cfg *cfg, const char *scheme, int path_type, const char *name,
                         const char *content_type, const http_custom_content_ops *ops) {
    if (!scheme || !cfg || !name || !content_type || !ops || !ops->length || !ops->before_read || !ops->read ||
        !ops->after_read || path_type < 0 || path_type > 6) {
        PR_ERR("input is invalid");
        return -2;
    }
    if (path_type > 4) path_type = CLOUD_PATH_DETECT;
    http_url_h *uh = create_http_url_h(0, 10);
    if (!uh) {
        PR_ERR("create http handle fails");
        return -1;
    }
    // Always the bucket-host form, also for Azure.
    const char *prefix = cloud_path_prefix(cfg, path_type);
    char url[512];
    int n = snprintf(url, sizeof url, "%s://%s.%s%s/%s", scheme, cfg->bucket, cfg->endpoint, prefix, name);
    int kn = snprintf(cfg->object_key, sizeof cfg->object_key, "%s/%s", prefix, name);
    if (n < 0 || (size_t)n >= sizeof url || kn < 0 || (size_t)kn >= sizeof cfg->object_key ||
        http_url_h_set_base(uh, url) != 0) {
        PR_ERR("input is invalid");
        del_http_url_h(uh);
        return -2;
    }
    snprintf(cfg->content_type, sizeof cfg->content_type, "%.127s", content_type);
    cfg->append = 0;
    PR_DEBUG("PUT URL:%s", url);
    http_custom_content_ops copy = *ops;
    int ret = put_via_session(cfg, url, nullptr, 0, &copy, "custom");
    del_http_url_h(uh);
    return ret;
}

int kora_imm_cloud_put_data(cloud_storage_cfg *cfg, int cfg_type, int method, const char *name,
                            const char *content_type, const uint8_t *data, uint32_t len) {
    if (!cfg || !name || !content_type || !data || len == 0) {
        PR_ERR("%s illegal input\n", "kora_imm_cloud_put_data");
        return -2;
    }
    int path_type = 0;
    char scheme[32];
    if (cloud_put_path_type_get(cfg_type, &path_type) != 0 || cloud_put_scheme_get(method, scheme) != 0)
        return -2;
    int ret = cloud_put_buffer(cfg, scheme, path_type, name, content_type, data, len);
    if (ret != 0) PR_ERR("notification_content_upload_from_buffer put failed:%d\n", ret);
    return ret;
}
