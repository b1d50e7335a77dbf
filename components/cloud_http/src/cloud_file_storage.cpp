// The cloud's file service: upload and restore of a device's files through signed URLs.
#include "cloud_file_storage.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include <mbedtls/aes.h>

#include "cloud_operation.h"
#include "encrypt_pic.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

char s_default_iv[33] = CLOUD_STORAGE_IV_DEFAULT;

void copy_text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src ? src : ""); }

// A JSON text member ",\"name\":\"value\"" with the value escaped.
bool add_str(std::string *b, const char *name, const char *value) {
    cJSON *s = cJSON_CreateString(value);
    char *t = s ? cJSON_PrintUnformatted(s) : nullptr;
    cJSON_Delete(s);
    if (!t) return false;
    if (b->size() > 1) *b += ",";
    *b += "\"";
    *b += name;
    *b += "\":";
    *b += t;
    cJSON_free(t);
    return true;
}

int post(cloud_storage_ctx *ctx, const char *api, const std::string &body, cJSON **result) {
    return iot_httpc_common_post(api, "1.0", nullptr, ctx->dev_id, body.c_str(), nullptr, result);
}

int get_int(const cJSON *r, const char *k, int32_t *out) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(r, k);
    if (!cJSON_IsNumber(v)) {
        PR_ERR("no %s", k);
        return -8;
    }
    *out = (int32_t)v->valuedouble;
    return 0;
}

int get_text(const cJSON *r, const char *k, char *out, size_t size, size_t limit) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(r, k);
    if (!cJSON_IsString(v) || !v->valuestring || strlen(v->valuestring) >= limit) {
        PR_ERR("bad %s", k);
        return -8;
    }
    copy_text(out, size, v->valuestring);
    return 0;
}

// CR and LF would end the header line; a NUL cannot reach here, since the JSON parser ends a
// text at an escaped NUL.
bool header_ok(const char *s, bool name) {
    for (; *s; s++)
        if (*s == '\r' || *s == '\n' || (name && *s == ':')) return false;
    return true;
}

// Headers the cloud hands over: kept only when every name and value is a clean text (no CR, LF
// or NUL; no ':' in a name), so that no answer can add lines to the request head.
int take_headers(cloud_storage_ctx *ctx, cJSON *r) {
    cJSON *h = cJSON_DetachItemFromObjectCaseSensitive(r, "headers");
    cJSON_Delete(ctx->headers);
    ctx->headers = nullptr;
    if (!h) return 0;
    if (!cJSON_IsObject(h)) {
        cJSON_Delete(h);
        return -8;
    }
    const cJSON *m;
    cJSON_ArrayForEach(m, h) {
        if (!m->string || !m->string[0] || !header_ok(m->string, true) ||
            (cJSON_IsString(m) && !header_ok(m->valuestring, false))) {
            PR_ERR("refused header from the cloud");
            cJSON_Delete(h);
            return -8;
        }
    }
    ctx->headers = h;
    return 0;
}

void put_header_hook(http_conn *conn, void *user) {
    const cJSON *h = (const cJSON *)user;
    const cJSON *m;
    cJSON_ArrayForEach(m, h) {
        if (!cJSON_IsString(m)) continue;
        PR_DEBUG("extra header: %s", m->string); // values may be credentials
        http_add_header(conn, m->string, m->valuestring);
    }
}

int put_status_cb(http_inf_session *resp) {
    PR_NOTICE("cloud storage HTTP PUT status code: %d", (int)resp->status);
    // Any 2xx: an Azure store answers a stored blob with 201.
    return resp->status >= 200 && resp->status <= 299 ? 0 : 1;
}

int aes(cloud_storage_ctx *ctx, int mode, const uint8_t *in, uint32_t len, uint8_t *out) {
    uint8_t key[16] = {0}, iv[16] = {0};
    memcpy(key, ctx->file_key, strnlen(ctx->file_key, 16));
    memcpy(iv, ctx->iv, strnlen(ctx->iv, 16));
    mbedtls_aes_context a;
    mbedtls_aes_init(&a);
    int ret = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&a, key, 128) : mbedtls_aes_setkey_dec(&a, key, 128);
    if (ret == 0) ret = mbedtls_aes_crypt_cbc(&a, mode, len, iv, in, out);
    mbedtls_aes_free(&a);
    memset(key, 0, sizeof key);
    return ret == 0 ? 0 : -2;
}

struct sink {
    uint8_t *buf;
    uint32_t total;
    uint32_t got;
};

int download_sink(void *user, uint32_t total, uint32_t handed, uint8_t *data, uint32_t len, uint32_t *left) {
    sink *s = (sink *)user;
    if (!s->buf) {
        s->buf = (uint8_t *)pal_malloc(total ? total : 1);
        if (!s->buf) return -3;
        s->total = total;
    }
    if ((uint64_t)handed + len > s->total) {
        pal_free(s->buf);
        s->buf = nullptr;
        return -2;
    }
    memcpy(s->buf + handed, data, len);
    s->got = handed + len;
    *left = 0;
    return 0;
}

} // namespace

void cloud_storage_set_default_iv(const char *iv) { copy_text(s_default_iv, sizeof s_default_iv, iv); }

cloud_storage_ctx *cloud_storage_ctx_create(const char *dev_id, const char *scene_code, const char *file_name) {
    if (!dev_id || !scene_code || !file_name) return nullptr;
    cloud_storage_ctx *c = (cloud_storage_ctx *)pal_calloc(1, sizeof(cloud_storage_ctx));
    if (!c) return nullptr;
    copy_text(c->dev_id, sizeof c->dev_id, dev_id);
    copy_text(c->scene_code, sizeof c->scene_code, scene_code);
    copy_text(c->file_name, sizeof c->file_name, file_name);
    memcpy(c->iv, s_default_iv, sizeof c->iv);
    return c;
}

void cloud_storage_ctx_free(cloud_storage_ctx *c) {
    if (!c) return;
    pal_free(c->file_tag);
    pal_free(c->check_code);
    if (c->raw) {
        http_inf_raw_close(c->raw);
        pal_free(c->raw);
    }
    cJSON_Delete(c->headers);
    memset(c->file_key, 0, sizeof c->file_key);
    pal_free(c);
}

const char *cloud_storage_ctx_local_key(cloud_storage_ctx *c) { return c ? c->file_key : nullptr; }
void cloud_storage_ctx_set_local_key(cloud_storage_ctx *c, const char *k) {
    if (c) copy_text(c->file_key, sizeof c->file_key, k);
}
int cloud_storage_ctx_has_key(cloud_storage_ctx *c) { return c && c->file_key[0] ? 1 : 0; }
const char *cloud_storage_ctx_iv(cloud_storage_ctx *c) { return c ? c->iv : nullptr; }
void cloud_storage_ctx_set_iv(cloud_storage_ctx *c, const char *iv) {
    if (c) copy_text(c->iv, sizeof c->iv, iv);
}
const char *cloud_storage_ctx_sign_url(cloud_storage_ctx *c) { return c ? c->sign_url : nullptr; }

int cloud_storage_encrypt(cloud_storage_ctx *c, const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len) {
    if (!c || !in || !out || !out_len) return -2;
    uint32_t n = (len / 16 + 1) * 16;
    uint8_t *b = (uint8_t *)pal_malloc(n);
    if (!b) return -3;
    memcpy(b, in, len);
    openssl_aes_pad(b, len);
    if (aes(c, MBEDTLS_AES_ENCRYPT, b, n, b) != 0) {
        pal_free(b);
        return -2;
    }
    *out = b;
    *out_len = n;
    return 0;
}

int cloud_storage_decrypt(cloud_storage_ctx *c, const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len) {
    if (!c || !in || !out || !out_len || len == 0 || len % 16) return -2;
    uint8_t *b = (uint8_t *)pal_malloc(len + 1);
    if (!b) return -3;
    if (aes(c, MBEDTLS_AES_DECRYPT, in, len, b) != 0) {
        pal_free(b);
        return -2;
    }
    b[len] = 0;
    uint8_t pad = b[len - 1];
    if (pad >= len) {
        pal_free(b);
        return -1;
    }
    *out = b;
    *out_len = len - pad;
    return 0;
}

int cloud_storage_backup_prepare(cloud_storage_ctx *c) {
    if (!c) return -2;
    std::string b = "{";
    add_str(&b, "fileName", c->file_name);
    add_str(&b, "sceneCode", c->scene_code);
    add_str(&b, "deviceId", c->dev_id);
    if (c->file_tag) add_str(&b, "fileTag", c->file_tag);
    if (c->file_key[0]) add_str(&b, "secretKey", c->file_key);
    if (c->check_code) add_str(&b, "checkCode", c->check_code);
    b += "}";
    cJSON *r = nullptr;
    int ret = post(c, "kora.device.file.upload.apply", b, &r);
    if (ret == 0) ret = get_int(r, "fileId", &c->file_id);
    if (ret == 0) ret = get_int(r, "expireTime", &c->expire_time);
    if (ret == 0) ret = get_text(r, "signUrl", c->sign_url, sizeof c->sign_url, 513);
    if (ret == 0 && !c->file_key[0]) ret = get_text(r, "secretKey", c->file_key, sizeof c->file_key, 33);
    if (ret == 0) ret = take_headers(c, r);
    cJSON_Delete(r);
    return ret;
}

int cloud_storage_backup(cloud_storage_ctx *c, const uint8_t *data, uint32_t len, int encrypt) {
    if (!c || !data) return -2;
    uint8_t *enc = nullptr;
    uint32_t n = len;
    if (encrypt) {
        int r = cloud_storage_encrypt(c, data, len, &enc, &n);
        if (r != 0) return r;
        data = enc;
    }
    int ret = 1;
    for (int i = 0; i < 2 && ret != 0; i++)
        ret = http_inf_put_simple(c->sign_url, put_status_cb, data, n, put_header_hook, c->headers, nullptr);
    pal_free(enc);
    return ret;
}

int cloud_storage_backup_post(cloud_storage_ctx *c) {
    if (!c) return -2;
    std::string b = "{\"fileId\":" + std::to_string(c->file_id);
    add_str(&b, "sceneCode", c->scene_code);
    if (c->check_code) add_str(&b, "checkCode", c->check_code);
    b += "}";
    cJSON *r = nullptr;
    int ret = post(c, "kora.device.file.upload.confirm", b, &r);
    if (ret == 0 && !cJSON_IsTrue(r)) ret = 1;
    cJSON_Delete(r);
    return ret;
}

static int backup_fetch(cloud_storage_ctx *c) {
    std::string b = "{";
    add_str(&b, "deviceId", c->dev_id);
    add_str(&b, "sceneCode", c->scene_code);
    if (c->file_tag) add_str(&b, "fileTag", c->file_tag);
    if (c->file_name[0]) add_str(&b, "fileName", c->file_name);
    b += "}";
    cJSON *r = nullptr;
    int ret = post(c, "kora.device.file.backup.fetch", b, &r);
    if (ret == 0) ret = get_int(r, "fileId", &c->file_id);
    if (ret == 0) ret = get_text(r, "fileName", c->file_name, sizeof c->file_name, 129);
    if (ret == 0) ret = get_int(r, "fileSize", &c->file_size);
    if (ret == 0) ret = get_int(r, "uploadTime", &c->upload_time);
    cJSON_Delete(r);
    return ret;
}

int cloud_storage_restore_prepare(cloud_storage_ctx *c) {
    if (!c) return -2;
    int ret = backup_fetch(c);
    if (ret != 0) return ret;
    if (c->file_id == 0) return -2;
    std::string b = "{";
    add_str(&b, "fileId", std::to_string(c->file_id).c_str());
    add_str(&b, "sceneCode", c->scene_code);
    b += "}";
    cJSON *r = nullptr;
    ret = post(c, "kora.device.file.fetch.auth", b, &r);
    char key[513];
    if (ret == 0) ret = get_text(r, "signUrl", c->sign_url, sizeof c->sign_url, 513);
    if (ret == 0) ret = get_int(r, "expireTime", &c->expire_time);
    if (ret == 0) ret = get_text(r, "secretKey", key, sizeof key, 513);
    if (ret == 0) {
        snprintf(c->file_key, sizeof c->file_key, "%.32s", key); // the first 32 characters
        memset(key, 0, sizeof key);
        ret = take_headers(c, r);
    }
    cJSON_Delete(r);
    return ret;
}

int cloud_storage_restore(cloud_storage_ctx *c, uint8_t **data, uint32_t *len, int decrypt) {
    if (!c || !data || !len) return -2;
    sink s = {};
    uint8_t hmac[32];
    int ret = -1;
    for (int i = 0; i < 2 && ret != 0; i++) {
        pal_free(s.buf);
        s = {};
        ret = iot_httpc_gw_download_file(c->sign_url, 1024, download_sink, &s, (uint32_t)c->file_size, hmac);
    }
    if (ret == 0 && (!s.buf || s.got != (uint32_t)c->file_size)) ret = -2;
    if (ret != 0) {
        pal_free(s.buf);
        return ret;
    }
    if (!decrypt) {
        *data = s.buf;
        *len = (uint32_t)c->file_size;
        return 0;
    }
    ret = cloud_storage_decrypt(c, s.buf, (uint32_t)c->file_size, data, len);
    pal_free(s.buf);
    return ret;
}

int cloud_storage_restore_post(cloud_storage_ctx *) { return 0; }

// ---- Streamed upload: one PUT of a known length whose body comes in pieces ----

int cloud_storage_backup_stream_open(cloud_storage_ctx *c, uint32_t content_len) {
    // A length of 0 would announce a chunked body that the plain writes do not send.
    if (!c || content_len == 0) return -2;
    if (!c->raw) {
        c->raw = (http_inf_session *)pal_calloc(1, sizeof(http_inf_session));
        if (!c->raw) return -3;
    }
    int ret = -1;
    for (int i = 0; i < 2 && ret != 0; i++) {
        ret = http_inf_put_raw(c->sign_url, content_len, c->raw, put_header_hook, c->headers);
        if (ret != 0) {
            if (c->raw->conn) http_inf_raw_close(c->raw);
            memset(c->raw, 0, sizeof *c->raw);
        }
    }
    if (ret != 0) {
        pal_free(c->raw);
        c->raw = nullptr;
    }
    return ret;
}

int cloud_storage_backup_stream_write(cloud_storage_ctx *c, const uint8_t *data, uint32_t len, int encrypt) {
    if (!c || !c->raw || !data) return -2;
    uint8_t *enc = nullptr;
    uint32_t n = len;
    if (encrypt) {
        int r = cloud_storage_encrypt(c, data, len, &enc, &n);
        if (r != 0) return r;
        data = enc;
    }
    int w = http_inf_raw_write(c->raw, data, n, 0);
    pal_free(enc);
    return w == (int)n ? 0 : 1;
}

int cloud_storage_backup_stream_close(cloud_storage_ctx *c) {
    if (!c || !c->raw) return 0;
    int ret = http_inf_raw_get_resp(c->raw);
    if (ret == 0 && put_status_cb(c->raw) != 0) ret = CLOUD_STORAGE_ERR_STREAM_STATUS;
    http_inf_raw_close(c->raw);
    pal_free(c->raw);
    c->raw = nullptr;
    return ret;
}

// ---- Removal and queries ----

int cloud_storage_remove_prepare(cloud_storage_ctx *c) {
    if (!c) return -2;
    return backup_fetch(c);
}

int cloud_storage_remove(cloud_storage_ctx *c) {
    if (!c) return -2;
    if (c->file_id == 0) return -2;
    std::string b = "{";
    add_str(&b, "fileId", std::to_string(c->file_id).c_str());
    add_str(&b, "sceneCode", c->scene_code);
    b += "}";
    cJSON *r = nullptr;
    int ret = post(c, "kora.device.file.oprate.remove", b, &r);
    if (ret == 0 && !cJSON_IsTrue(r)) ret = 1;
    cJSON_Delete(r);
    return ret;
}

int cloud_storage_remove_post(cloud_storage_ctx *) { return 0; }

int cloud_storage_file_remove(const char *dev_id, const char *scene_code, const char *file_name) {
    if (!dev_id || !scene_code || !file_name) return -2;
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id, scene_code, file_name);
    if (!c) return -3;
    int ret = cloud_storage_remove_prepare(c);
    if (ret == 0) ret = cloud_storage_remove(c);
    if (ret == 0) ret = cloud_storage_remove_post(c);
    cloud_storage_ctx_free(c);
    return ret;
}

int cloud_storage_file_meta_query(const char *dev_id, const char *scene_code, const char *file_name,
                                  cJSON **result) {
    if (!dev_id || !scene_code || !file_name || !result) return -2;
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id, scene_code, file_name);
    if (!c) return -3;
    int ret = cloud_storage_backup_prepare(c);
    if (ret == 0) {
        std::string b = "{";
        add_str(&b, "fileIds", std::to_string(c->file_id).c_str());
        add_str(&b, "sceneCode", c->scene_code);
        b += "}";
        ret = post(c, "kora.device.file.meta.query", b, result);
    }
    cloud_storage_ctx_free(c);
    return ret;
}

int cloud_storage_file_upload(const char *dev_id, const char *scene_code, const char *file_name, int encrypt,
                              const uint8_t *data, uint32_t len) {
    if (!dev_id || !scene_code || !file_name || !data) return -2;
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id, scene_code, file_name);
    if (!c) return -3;
    int ret = cloud_storage_backup_prepare(c);
    if (ret == 0) ret = cloud_storage_backup(c, data, len, encrypt);
    if (ret == 0) ret = cloud_storage_backup_post(c);
    cloud_storage_ctx_free(c);
    return ret;
}

int cloud_storage_file_download(const char *dev_id, const char *scene_code, const char *file_name, int decrypt,
                                uint8_t **data, uint32_t *len) {
    if (!dev_id || !scene_code || !file_name || !data || !len) return -2;
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id, scene_code, file_name);
    if (!c) return -3;
    int ret = cloud_storage_restore_prepare(c);
    if (ret == 0) ret = cloud_storage_restore(c, data, len, decrypt);
    if (ret == 0) {
        ret = cloud_storage_restore_post(c);
        if (ret != 0) pal_free(*data);
    }
    cloud_storage_ctx_free(c);
    return ret;
}

int cloud_storage_file_exist(const char *dev_id, const char *scene_code, const char *file_name, int *exists) {
    if (!dev_id || !scene_code || !file_name || !exists) return -2;
    cloud_storage_ctx *c = cloud_storage_ctx_create(dev_id, scene_code, file_name);
    if (!c) return -3;
    int ret = backup_fetch(c);
    *exists = ret == 0 ? 1 : 0;
    cloud_storage_ctx_free(c);
    return ret == -952 ? 0 : ret;
}
