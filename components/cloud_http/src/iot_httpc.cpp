// Cloud API request: query signature, body encryption, the signed and encrypted answer, the error
// texts of the cloud, and the plain answer reader.
#include "kora_iot_httpc.h"

#include "cloud_operation.h"

#include <pthread.h>
#include <atomic>
#include <string>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md5.h>

#include "gw_cntl.h"
#include "kora_tls.h"
#include "kora_tls_rand.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

// The pointer is kept, not a copy, so the text has to outlive the requests that use it.
const char *s_envtag;
bool s_time_sync = true;
iot_httpc_log_filter s_log_filter;
int s_seq_mute;
// Atomic because a setting call may come while another thread reads an answer. The body readers
// load it once at their start, so one answer is measured against one bound.
std::atomic<uint32_t> s_answer_max{IOT_HTTPC_ANSWER_MAX_DEF};
// The gateway status check of the gateway calls, unless a caller set another.
iot_httpc_status_check_fn s_status_check = iot_httpc_gw_status_check_hook;

constexpr uint16_t URL_BUF = 1024;
// add_params uses seven of these at most.
constexpr uint8_t URL_PARAMS = 10;
constexpr uint32_t CHUNK_READ = 2048;
constexpr uint32_t CHUNK_BUF = 16384;
constexpr const char *SEQ = "http";

void seq_keep_str(uint8_t id, const char *text) { log_seq_record(SEQ, id, LS_TYPE_STR, (intptr_t)text); }
void seq_report(uint8_t id, int value) { log_seq_record_report(SEQ, id, LS_TYPE_INT, value); }

// The 16-byte AES key: the first 16 bytes of the key text, zero padded.
void aes_key(const char *key, uint8_t out[16]) {
    memset(out, 0, 16);
    size_t n = strlen(key);
    memcpy(out, key, n < 16 ? n : 16);
}

void hex_lower(const uint8_t *in, size_t n, char *out) {
    static const char H[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = H[in[i] >> 4];
        out[2 * i + 1] = H[in[i] & 15];
    }
    out[2 * n] = 0;
}

// n lower-case hexadecimal characters from the TLS layer's DRBG (seeded on first use).
int random_hex(uint8_t *out, uint32_t n) {
    static const char H[] = "0123456789abcdef";
    static pthread_mutex_t seed_lock = PTHREAD_MUTEX_INITIALIZER;
    // The first try runs without the lock, which is the usual case once the generator has been
    // seeded. The try is repeated under the lock because another thread may have seeded it in the
    // meantime.
    int ret = kora_tls_drbg_random(nullptr, out, n);
    if (ret == -1) { // not seeded yet: seed once, whichever thread comes first
        pthread_mutex_lock(&seed_lock);
        ret = kora_tls_drbg_random(nullptr, out, n);
        if (ret == -1 && kora_tls_rand_init() == 0) ret = kora_tls_drbg_random(nullptr, out, n);
        pthread_mutex_unlock(&seed_lock);
    }
    if (ret != 0) return ret;
    // Works in place: the low four bits of each random byte pick the character that replaces it,
    // so 0x3C becomes "c".
    for (uint32_t i = 0; i < n; i++) out[i] = (uint8_t)H[out[i] & 15];
    return 0;
}

void status_check_work(void *) {
    if (s_status_check) s_status_check();
}


// Byte order of the parameter names (each text cut at its first "=").
int cmp_param(const void *a, const void *b) {
    const unsigned char *x = *(const unsigned char *const *)a;
    const unsigned char *y = *(const unsigned char *const *)b;
    for (;; x++, y++) {
        // Treating "=" as the end makes a shorter name sort before a longer one that begins with
        // it. As plain bytes, "a1=" would come before "a=", because "1" is smaller than "=", and
        // the signed text would change with it.
        unsigned cx = *x == '=' ? 0 : *x, cy = *y == '=' ? 0 : *y;
        if (cx != cy) return cx < cy ? -1 : 1;
        if (cx == 0) return 0;
    }
}

// Request parameters in their order; a null value leaves the parameter out.
void add_params(http_url_h *url, const char *api, const char *id_name, const char *id, const char *other,
                const char *t, const char *uuid, const char *ver) {
    http_url_h_add_param(url, "a", api);
    if (id) http_url_h_add_param(url, id_name, id);
    http_url_h_add_param(url, "et", "3");
    if (other) http_url_h_add_param(url, "other", other);
    http_url_h_add_param(url, "t", t);
    if (uuid) http_url_h_add_param(url, "uuid", uuid);
    if (ver) http_url_h_add_param(url, "v", ver);
}

// Writes the request time into the caller's JSON object text: ,"t":T} in place of its closing
// brace ("t":T} directly behind the opening brace of an empty object).
int add_time(char *json, uint32_t len, uint32_t t) {
    char *end = json + len - 1;
    if (len < 2 || *end != '}') return -2;
    char *prev = end - 1;
    while (prev > json && (*prev == ' ' || *prev == '\t' || *prev == '\r' || *prev == '\n')) prev--;
    // White space before the closing brace has been skipped, so "{ }" counts as empty too. In that
    // case a leading comma would make the text invalid JSON.
    bool empty = *prev == '{';
    // Writes over the closing brace and puts it back behind the time. With t = 5, {"a":1} becomes
    // {"a":1,"t":5} and {} becomes {"t":5}. The text grows by at most 15 characters, five for
    // ,"t": and ten digits; the caller checks for that room beforehand.
    sprintf(empty ? prev + 1 : end, "%s\"t\":%u}", empty ? "" : ",", (unsigned)t);
    return 0;
}

// The common request: is_gw selects the gateway-id form.
int api_post(bool is_gw, const char *base_url, const char *api, const char *ver, const char *uuid, const char *key,
             const char *id, char *json, uint32_t buf_size, const char *other, cJSON **result, bool persistent) {
    // Steps in order: build the URL, sign its parameters, add the time to the body, encrypt the
    // body, post it. Failures after the URL object exists leave through out, which releases all
    // buffers. The gateway form differs in the name of its id parameter, writes no sequence
    // records here, and uses neither the environment tag nor a kept connection.
    if (!base_url || !api || !key) return -2;
    int ret = 0;
    char *own_body = nullptr;
    char *enc = nullptr;
    char tbuf[16];
    http_url_h *url = create_http_url_h(URL_BUF, URL_PARAMS);
    if (!url) {
        PR_ERR(is_gw ? "create_http_url_h err" : "create_http_url_h error");
        if (!is_gw) {
            seq_keep_str(20, api);
            seq_report(21, IOT_HTTPC_ERR_URL_CREATE);
        }
        return IOT_HTTPC_ERR_URL_CREATE;
    }
    ret = http_url_h_set_base(url, base_url);
    if (ret != 0) {
        PR_ERR("set url fail.ret:%d %s", ret, base_url);
        if (!is_gw) {
            seq_keep_str(20, api);
            seq_report(21, IOT_HTTPC_ERR_SET_URL);
        }
        goto out;
    }
    {
        // Taken once, so the "t" of the query and the "t" in the body are the same number.
        uint32_t t = uni_time_get_posix();
        snprintf(tbuf, sizeof tbuf, "%u", (unsigned)t);
        add_params(url, api, is_gw ? "gwId" : "devId", id, other, tbuf, uuid, ver);
        ret = iot_httpc_url_sign(url, key);
        if (ret != 0) {
            PR_ERR("Make Full URL Fail.");
            if (!is_gw) {
                seq_keep_str(20, api);
                seq_report(21, IOT_HTTPC_ERR_SIGN_URL);
            }
            goto out;
        }
        if (!is_gw && s_envtag) {
            // After signing, the buffer holds one complete string, while url->used still counts
            // just the base and its "?". Hence the length is measured afresh. The tag goes behind
            // the signature and is not part of the digest.
            size_t used = strlen(url->buf);
            int n = snprintf(url->buf + used, url->size - used, "&envtag=%s", s_envtag);
            if (n < 0 || (size_t)n >= url->size - used) {
                // The tag does not fit: the request is sent without it rather than cut.
                url->buf[used] = 0;
                PR_ERR("envtag does not fit the url");
            }
        }
        const char *body;
        uint32_t body_len;
        if (json) {
            uint32_t len = (uint32_t)strlen(json);
            // The first comparison keeps the unsigned subtraction from wrapping when the stated
            // buffer size is smaller than the text itself.
            if (buf_size < len || buf_size - len < IOT_HTTPC_TIME_ROOM) {
                PR_ERR("left size too small.%d %d", (int)buf_size, (int)len);
                if (!is_gw) {
                    seq_keep_str(20, api);
                    seq_report(22, IOT_HTTPC_ERR_LEFT_SIZE);
                }
                ret = IOT_HTTPC_ERR_LEFT_SIZE;
                goto out;
            }
            // Changes the caller's buffer. Sending the same buffer again would add a second "t",
            // which is why post_copy works on a copy.
            if (add_time(json, len, t) != 0) {
                PR_ERR("post data is not a json object");
                ret = -2;
                goto out;
            }
            body = json;
        } else {
            // The longest text, with a ten-digit time, is 16 characters and a terminator, so 32
            // bytes are enough.
            own_body = (char *)pal_malloc(32);
            if (!own_body) {
                PR_ERR(is_gw ? "Malloc Fail" : "Malloc Fails");
                if (!is_gw) {
                    seq_keep_str(20, api);
                    seq_report(22, -3);
                }
                ret = -3;
                goto out;
            }
            snprintf(own_body, 32, "{\"t\":%u}", (unsigned)t);
            body = own_body;
        }
        body_len = (uint32_t)strlen(body);
        // The body is the request in clear: only its size is logged.
        PR_DEBUG("Post Data: %s %u bytes", api, (unsigned)body_len);
        ret = iot_httpc_data_encrypt((const uint8_t *)body, body_len, key, &enc);
        if (ret != 0) {
            PR_ERR("AES Post Data Fail.");
            if (!is_gw) {
                seq_keep_str(20, api);
                seq_report(22, IOT_HTTPC_ERR_ENCRYPT);
            }
            goto out;
        }
        char shown[URL_BUF];
        snprintf(shown, sizeof shown, "%.*s", (int)strcspn(url->buf, "?"), url->buf);
        PR_DEBUG("Post URL: %s", shown);
        // The answer is handled inside this call: iot_httpc_resp_decode finds the API name in
        // hook_user, the key in caller_buf and the result location in ctx. These are borrowed
        // pointers and need to stay valid only until the call returns. No header hook is given,
        // otherwise the API name would not reach the decoder.
        ret = http_inf_post(url->buf, iot_httpc_resp_decode, (const uint8_t *)enc, (uint32_t)strlen(enc), nullptr,
                            (void *)api, (void *)key, result, 0x23, (!is_gw && persistent) ? 1 : 0);
        if (ret != 0) {
            PR_ERR(is_gw ? "Post Fail:%d" : "Post Data Return Fail.%d", ret);
            if (!is_gw) {
                seq_keep_str(20, api);
                seq_report(25, ret);
            }
        }
    }
out:
    pal_free(enc);
    pal_free(own_body);
    del_http_url_h(url);
    // iot_httpc_resp_decode gives this code for an answer that came in clear. The status check
    // then runs from the work queue, so this call does not wait for it. The named API is left out
    // and does not set off a check.
    if (!is_gw && ret == IOT_HTTPC_ERR_NOT_ENCRYPTED && strcmp(api, "kora.device.info.sync") != 0 &&
        s_status_check)
        pal_workq_schedule(WORKQ_SYSTEM, status_check_work, nullptr);
    return ret;
}

} // namespace

// ---- Settings ----

void iot_httpc_set_envtag(const char *tag) { s_envtag = tag; }
// Used as a flag: any non-null pointer turns the synchronisation on, and null turns it off.
void iot_httpc_set_time_sync(const void *on) { s_time_sync = on != nullptr; }
void iot_httpc_set_log_filter(iot_httpc_log_filter cb) { s_log_filter = cb; }
void iot_httpc_set_seq_mute(int flag) { s_seq_mute = flag; }
int iot_httpc_get_seq_mute(void) { return s_seq_mute; }
// 0 restores the default rather than refusing every answer.
void iot_httpc_set_answer_max(uint32_t bytes) { s_answer_max = bytes ? bytes : IOT_HTTPC_ANSWER_MAX_DEF; }
uint32_t iot_httpc_get_answer_max(void) { return s_answer_max.load(); }

void iot_httpc_load_settings(const char *path) {
    if (!path) return;
    FILE *f = fopen(pkl_path_s(path).c_str(), "rbe");
    if (!f) return;
    std::string text;
    // Reading goes in blocks of 512 bytes and stops adding at 65,536, so a wrong path to a huge
    // file cannot fill the memory.
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
    fclose(f);
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        PR_ERR("%s: not JSON, defaults kept", path);
        return;
    }
    auto take = [&](const char *key, double lo, double hi, double *out) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
        if (!v) return false;
        // A value that is no number becomes -1, which lies below both ranges used here and is
        // reported like any other bad value. An absent key has already returned quietly.
        double d = cJSON_IsNumber(v) ? v->valuedouble : -1;
        // The last test accepts whole numbers only, so 10.5 is refused. It stands behind the range
        // tests because converting a double too large for the integer type is undefined.
        if (d >= lo && d <= hi && d == (double)(long long)d) {
            *out = d;
            return true;
        }
        PR_ERR("%s: %s out of range, default kept", path, key);
        return false;
    };
    double d;
    if (take("answer_max", 4096, 64.0 * 1024 * 1024, &d)) iot_httpc_set_answer_max((uint32_t)d);
    // The upper limit of 600 seconds gives 600,000 ms, well within 32 bits.
    if (take("request_deadline_s", 1, 600, &d)) http_inf_set_request_deadline_ms((uint32_t)d * 1000u);
    cJSON_Delete(root);
}

// Null brings back the default check, so the pointer does not become null through this call.
void iot_httpc_set_gw_status_check(iot_httpc_status_check_fn fn) { s_status_check = fn ? fn : iot_httpc_gw_status_check_hook; }

// ---- Senders ----

int iot_httpc_dev_api_post(const char *base_url, const char *api, const char *ver, const char *uuid,
                           const char *key, const char *dev_id, char *json, uint32_t buf_size, const char *other,
                           cJSON **result, bool persistent) {
    return api_post(false, base_url, api, ver, uuid, key, dev_id, json, buf_size, other, result, persistent);
}

int iot_httpc_gw_api_post(const char *base_url, const char *api, const char *ver, const char *uuid,
                          const char *key, const char *gw_id, char *json, uint32_t buf_size, const char *other,
                          cJSON **result) {
    return api_post(true, base_url, api, ver, uuid, key, gw_id, json, buf_size, other, result, false);
}

int iot_httpc_api_post_inplace(const char *api, const char *ver, const char *uuid, const char *dev_id, char *json,
                               uint32_t buf_size, const char *other, cJSON **result) {
    // json must be a writable buffer of buf_size bytes with room left for the time; its text is
    // changed by the call. Callers with a constant text use iot_httpc_api_post instead.
    return iot_httpc_dev_api_post(iot_httpc_get_base_url(), api, ver, uuid, kora_iot_get_gw_actv()->key, dev_id,
                                  json, buf_size, other, result, false);
}

namespace {

int post_copy(const char *api, const char *ver, const char *uuid, const char *dev_id, const char *json,
              const char *other, cJSON **result, bool persistent) {
    if (!api) return -2;
    char *copy = nullptr;
    uint32_t size = 0;
    if (json) {
        // The 30 extra bytes hold the terminator and the time that add_time writes, which needs at
        // most 15. Without json the copy stays null, and api_post makes a body of the time alone.
        size = (uint32_t)strlen(json) + 30;
        copy = (char *)pal_malloc(size);
        if (!copy) {
            PR_ERR("Malloc Fail");
            return -3;
        }
        strcpy(copy, json);
    }
    int ret = iot_httpc_dev_api_post(iot_httpc_get_base_url(), api, ver, uuid, kora_iot_get_gw_actv()->key, dev_id,
                                     copy, size, other, result, persistent);
    pal_free(copy);
    return ret;
}

} // namespace

int iot_httpc_api_post(const char *api, const char *ver, const char *uuid, const char *dev_id, const char *json,
                       const char *other, cJSON **result) {
    return post_copy(api, ver, uuid, dev_id, json, other, result, false);
}

int iot_httpc_api_post_persist(const char *api, const char *ver, const char *uuid, const char *dev_id,
                               const char *json, const char *other, cJSON **result) {
    return post_copy(api, ver, uuid, dev_id, json, other, result, true);
}

int iot_httpc_url_api_post(const char *base_url, const char *api, const char *ver, const char *uuid,
                           const char *key, const char *dev_id, char *json, uint32_t buf_size, const char *other,
                           cJSON **result) {
    return iot_httpc_dev_api_post(base_url, api, ver, uuid, key, dev_id, json, buf_size, other, result, false);
}

int iot_httpc_url_api_post_ex(const char *base_url, const char *api, const char *ver, const char *uuid,
                              const char *key, const char *dev_id, char *json, uint32_t buf_size,
                              const char *other, cJSON **result, bool persistent) {
    return iot_httpc_dev_api_post(base_url, api, ver, uuid, key, dev_id, json, buf_size, other, result,
                                  persistent);
}

// ---- Base URL ----

namespace {

// The mode in dy_tls_m picks one of three stored URLs. active matters in mode 3 alone: there it
// selects hs_url instead of hs_psk. The pointer leads into the activation data or to a constant,
// so the caller must not free it.
const char *pick_url(bool active) {
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    const char *url;
    bool cert = false;
    switch (a->dy_tls_m) {
    case 2: url = a->hs_psk; break;
    case 3:
        url = active ? a->hs_url : a->hs_psk;
        cert = active;
        break;
    case 4:
    case 5:
    case 6:
        url = a->hs_url;
        cert = true;
        break;
    default: url = a->h_url; break;
    }
    // A side effect of asking for the URL: choosing one that goes with certificates also sets this
    // mark in the TLS layer, even if no request follows.
    if (cert) kora_tls_set_cert_loaded(1);
    if (!url[0]) {
        PR_ERR("url null");
        // An empty text rather than null, so callers may use the result as a string without a
        // test.
        return "";
    }
    return url;
}

} // namespace

const char *iot_httpc_get_base_url(void) { return pick_url(false); }
const char *iot_httpc_get_active_url(void) { return pick_url(true); }

// ---- Signature and encryption ----

int iot_httpc_url_sign(http_url_h *url, const char *key) {
    // The count is set to 0 after a successful signature, so signing the same object twice gives
    // -2 instead of a second sign parameter.
    if (!url || !key || url->tbl->cnt == 0) return -2;
    uint8_t cnt = url->tbl->cnt;
    // Two work buffers are needed: the sorted pointers lead into url->buf, so writing the query
    // there directly would overwrite texts still to be read.
    char **sorted = (char **)pal_malloc(sizeof(char *) * cnt);
    char *copy = (char *)pal_malloc(url->size);
    if (!sorted || !copy) {
        pal_free(sorted);
        pal_free(copy);
        return -3;
    }
    // Sorted by name: the text up to the "=".
    for (uint8_t i = 0; i < cnt; i++) sorted[i] = url->tbl->params[i];
    qsort(sorted, cnt, sizeof(char *), cmp_param);
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts_ret(&md5);
    // The digest runs over the sorted texts, each followed by "||", and then the key. For t=5 and
    // a=x with the key K it is the MD5 of a=x||t=5||K. The separators are part of the digest but
    // do not appear in the URL.
    for (uint8_t i = 0; i < cnt; i++) {
        mbedtls_md5_update_ret(&md5, (const uint8_t *)sorted[i], strlen(sorted[i]));
        mbedtls_md5_update_ret(&md5, (const uint8_t *)"||", 2);
    }
    mbedtls_md5_update_ret(&md5, (const uint8_t *)key, strlen(key));
    uint8_t digest[16];
    mbedtls_md5_finish_ret(&md5, digest);
    mbedtls_md5_free(&md5);
    char sign[33];
    hex_lower(digest, 16, sign);

    // Rewrite the query: base "?" sorted parameters joined by "&", then the signature.
    size_t pos = url->used;
    // used covers the base and its "?", so the parameters can follow directly.
    memcpy(copy, url->buf, pos);
    int ret = 0;
    for (uint8_t i = 0; i < cnt && ret == 0; i++) {
        int n = snprintf(copy + pos, url->size - pos, "%s%s", i ? "&" : "", sorted[i]);
        // snprintf returns the length it wanted to write, so a value that reaches the room left
        // means cut text. The loop ends there and url->buf keeps its former content.
        if (n < 0 || (size_t)n >= url->size - pos) ret = HTTP_URL_ERR_FULL;
        else pos += (size_t)n;
    }
    if (ret == 0) {
        int n = snprintf(copy + pos, url->size - pos, "&sign=%s", sign);
        if (n < 0 || (size_t)n >= url->size - pos) ret = HTTP_URL_ERR_FULL;
        else pos += (size_t)n;
    }
    if (ret == 0) {
        // Written back only when everything fitted. For the example above the buffer now reads
        // base?a=x&t=5&sign= and 32 hexadecimal characters.
        memcpy(url->buf, copy, pos);
        url->buf[pos] = 0;
        // The parameter texts are now one query; the table no longer points into the buffer.
        url->tbl->cnt = 0;
        url->cursor = url->buf + pos + 1;
    }
    pal_free(sorted);
    pal_free(copy);
    return ret;
}

int iot_httpc_data_encrypt(const uint8_t *data, uint32_t len, const char *key, char **out) {
    if (!data || !key || !out) return -2;
    // 28 bytes more than the data: 12 for the IV in front and 16 for the GCM tag behind. The
    // receiver needs both to decrypt, and iot_httpc_resp_sign_check expects the same layout in
    // answers.
    uint8_t *blob = (uint8_t *)pal_malloc((size_t)len + 28);
    if (!blob) {
        PR_ERR("%s null", "buf");
        return -3;
    }
    // Drawn anew for every message, because GCM does not allow an IV to be repeated under the same
    // key.
    int ret = random_hex(blob, 12);
    if (ret != 0) {
        PR_ERR("random iv fail.%d", ret);
        pal_free(blob);
        return ret;
    }
    uint8_t k[16];
    aes_key(key, k);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, k, 128);
    if (ret == 0)
        ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, len, blob, 12, nullptr, 0, data, blob + 12, 16,
                                        blob + 12 + len);
    mbedtls_gcm_free(&gcm);
    // Clears the key copy from the stack, on the error path too. A plain memset could be dropped
    // by the compiler, as k is not read again.
    mbedtls_platform_zeroize(k, sizeof k);
    if (ret != 0) {
        PR_ERR("mbedtls_cipher_auth_encrypt_wrapper:0x%x", -ret);
        pal_free(blob);
        return ret;
    }
    // For 10 bytes of data the blob has 38 bytes, so the text takes 5 + 76 characters and a
    // terminator, 82 bytes in all; 86 are allocated.
    size_t size = 2 * ((size_t)len + 33);
    char *text = (char *)pal_malloc(size);
    if (!text) {
        pal_free(blob);
        return -3;
    }
    memcpy(text, "data=", 5);
    uni_bytes2hexstr_case(text + 5, blob, len + 28, 1);
    text[5 + 2 * ((size_t)len + 28)] = 0;
    pal_free(blob);
    *out = text;
    return 0;
}

int iot_httpc_data_encrypt_ecb(const uint8_t *data, uint32_t len, const char *key, char **out) {
    if (!data || !key || !out) return -2;
    // At least one byte of padding is added: 10 bytes grow to 16, and 16 bytes grow to 32. The
    // receiver can then always read the padding length from the last byte.
    uint32_t padded = (len / 16 + 1) * 16;
    uint8_t *blob = (uint8_t *)pal_malloc(padded);
    if (!blob) {
        PR_ERR("%s null", "buf");
        return -3;
    }
    memcpy(blob, data, len);
    // Each padding byte holds the number of padding bytes, so 10 bytes of data are followed by six
    // bytes of value 6.
    memset(blob + len, (int)(padded - len), padded - len);
    uint8_t k[16];
    aes_key(key, k);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mbedtls_aes_setkey_enc(&aes, k, 128);
    // Encrypts block by block in place; the loop stops at the first error, and *out is then not
    // written.
    for (uint32_t off = 0; ret == 0 && off < padded; off += 16)
        ret = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, blob + off, blob + off);
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(k, sizeof k);
    char *text = ret == 0 ? (char *)pal_malloc(2 * (size_t)padded + 6) : nullptr;
    if (ret == 0 && !text) ret = -3;
    if (ret == 0) {
        memcpy(text, "data=", 5);
        uni_bytes2hexstr_case(text + 5, blob, padded, 1);
        text[5 + 2 * (size_t)padded] = 0;
        *out = text;
    }
    pal_free(blob);
    return ret;
}

// ---- Answers ----

int iot_httpc_read_chunked(http_inf_session *resp, char **out) {
    if (!resp || !out || !resp->read) return -2;
    const uint32_t max = s_answer_max.load();
    uint32_t cap = CHUNK_BUF, len = 0;
    char *buf = (char *)pal_malloc(cap);
    if (!buf) {
        PR_ERR("malloc fail.%d", (int)cap);
        return -3;
    }
    int chunks = 0;
    for (;;) {
        // Grows as soon as a full read and the terminator might not fit: at 14,336 bytes held, a
        // buffer of 16,384 is one byte short. With a bound of 40,000 the sizes are 16,384, then
        // 32,768, then 40,001, which is the bound and its terminator. After that cap exceeds max
        // and growth ends.
        if (len + CHUNK_READ + 1 > cap && cap <= max) {
            // The buffer doubles, but never beyond the bound and its terminator.
            uint32_t want = cap <= (max + 1) / 2 ? cap * 2 : max + 1;
            char *bigger = (char *)pal_malloc(want);
            if (!bigger) {
                PR_ERR("malloc fail.%d", (int)want);
                pal_free(buf);
                return -3;
            }
            memcpy(bigger, buf, len);
            pal_free(buf);
            buf = bigger;
            cap = want;
            PR_DEBUG("chunk_num.%d", ++chunks);
        }
        // The terminator's byte is held back here, so the write after the loop stays inside the
        // buffer.
        uint32_t room = cap - 1 - len;
        if (room == 0) {
            // One byte more than the bound may hold: an answer that goes on is too long.
            uint8_t probe;
            int n = resp->read(resp->conn, &probe, 1);
            // The answer ended exactly at the bound, so it is complete and accepted.
            if (n == 0) break;
            if (n < 0) {
                PR_ERR("chunked read fail.%d", n);
                pal_free(buf);
                return IOT_HTTPC_ERR_BODY_READ;
            }
            PR_ERR("answer refused: longer than %u bytes", (unsigned)max);
            pal_free(buf);
            return IOT_HTTPC_ERR_BODY_LARGE;
        }
        // Never asks for more than the room left, which matters once the buffer has reached its
        // final size.
        int n = resp->read(resp->conn, (uint8_t *)buf + len, room < CHUNK_READ ? room : CHUNK_READ);
        if (n == 0) break;
        if (n < 0) {
            // A chunked body that breaks off is not the answer: it is not handed on cut.
            PR_ERR("chunked read fail.%d", n);
            pal_free(buf);
            return IOT_HTTPC_ERR_BODY_READ;
        }
        len += (uint32_t)n;
    }
    buf[len] = 0;
    PR_DEBUG("total_len:%d", (int)len);
    *out = buf;
    return 0;
}

int iot_httpc_read_sized(http_inf_session *resp, char **out) {
    if (!resp || !out || !resp->read) return -2;
    uint32_t want = resp->content_length;
    const uint32_t max = s_answer_max.load();
    // Tested before the allocation, so a large Content-Length cannot make the device reserve that
    // much memory.
    if (want > max) {
        PR_ERR("answer refused: Content-Length %u above %u bytes", (unsigned)want, (unsigned)max);
        return IOT_HTTPC_ERR_BODY_LARGE;
    }
    PR_DEBUG("Malloc Buffer Size:%u", (unsigned)want + 1);
    char *buf = (char *)pal_malloc((size_t)want + 1);
    if (!buf) return -3;
    uint32_t got = 0;
    while (got < want) {
        int n = resp->read(resp->conn, (uint8_t *)buf + got, want - got);
        if (n < 0) {
            pal_free(buf);
            return IOT_HTTPC_ERR_BODY_READ;
        }
        // With a known length an early end is an error, unlike in the chunked reader, where it is
        // the normal finish. The check after the loop tells the two apart.
        if (n == 0) break;
        got += (uint32_t)n;
    }
    if (got < want) {
        pal_free(buf);
        return IOT_HTTPC_ERR_BODY_SHORT;
    }
    // A Content-Length of 0 succeeds with an empty string. The caller owns the buffer and frees it
    // with pal_free.
    buf[got] = 0;
    *out = buf;
    return 0;
}

int iot_httpc_read_body(http_inf_session *resp, char **out) {
    if (!resp || !out) return -2;
    if (resp->chunked) {
        PR_DEBUG("chunked:%d.", (int)resp->chunked);
        return iot_httpc_read_chunked(resp, out);
    }
    return iot_httpc_read_sized(resp, out);
}

int iot_httpc_errcode_to_ret(const char *code) {
    static const struct {
        const char *text;
        int ret;
    } MAP[] = {
        {"ORDER_EXPIRED", IOT_HTTPC_ERR_ORDER},
        {"REMOTE_API_RUN_UNKNOW_FAILED", IOT_HTTPC_ERR_REMOTE_UNKNOWN},
        {"DEVICE_REMOVED", IOT_HTTPC_ERR_DEVICE_REMOVED},
        {"CAMERA_STORAGE_ORDER_UNNORMAL", IOT_HTTPC_ERR_ORDER},
        {"CAMERA_STORAGE_ORDER_NOT_EXISTED", IOT_HTTPC_ERR_ORDER},
        {"API_OR_API_VERSION_WRONG", IOT_HTTPC_ERR_API_VERSION},
        {"GATEWAY_NOT_EXISTS", IOT_HTTPC_ERR_GATEWAY_NOT_EXISTS},
        {"DEVICE_ALREADY_BIND", IOT_HTTPC_ERR_ALREADY_BIND},
        {"signature error", IOT_HTTPC_ERR_SIGNATURE},
        {"NOT_EXISTS", IOT_HTTPC_ERR_NOT_EXISTS},
        {"ORDER_NOT_EXISTED", IOT_HTTPC_ERR_ORDER},
        {"DEVICE_IS_NOT_WRONG", IOT_HTTPC_ERR_OTHER},
        {"DEVICE_IS_SUB_NODE_OR_IN_ELECTION", IOT_HTTPC_ERR_SUB_NODE_OR_ELECTION},
        {"WORK_NO_ALREADY_EXIST", IOT_HTTPC_ERR_OTHER},
        {"NON_FILE_MATCHED", IOT_HTTPC_ERR_NON_FILE_MATCHED},
    };
    // A missing code and an unknown one give the same general error, so a new error text from the
    // cloud still ends as a failure.
    if (!code) return IOT_HTTPC_ERR_OTHER;
    for (const auto &m : MAP)
        if (strcasecmp(code, m.text) == 0) return m.ret;
    return IOT_HTTPC_ERR_OTHER;
}

int iot_httpc_resp_sign_check(http_inf_session *resp, cJSON *answer, const char *key, cJSON **decoded) {
    if (!answer || !key || !decoded) return -2;
    // The API name set by api_post. It is used for nothing but the log filter, so a null session
    // is acceptable.
    const char *api = resp ? (const char *)resp->hook_user : nullptr;
    cJSON *t = cJSON_GetObjectItemCaseSensitive(answer, "t");
    if (!cJSON_IsNumber(t)) {
        PR_ERR("json get t fail.");
        return IOT_HTTPC_ERR_MISSING;
    }
    cJSON *sign = cJSON_GetObjectItemCaseSensitive(answer, "sign");
    if (!cJSON_IsString(sign)) {
        PR_ERR("json get sign fail.");
        return IOT_HTTPC_ERR_MISSING;
    }
    cJSON *result = cJSON_GetObjectItemCaseSensitive(answer, "result");
    if (!cJSON_IsString(result)) {
        PR_ERR("json get result fail.");
        return IOT_HTTPC_ERR_MISSING;
    }
    char tnum[24];
    // The signature covers the number as decimal text. cJSON keeps it as a double, so it is
    // printed through an integer; a floating-point format could write an exponent instead.
    snprintf(tnum, sizeof tnum, "%lld", (long long)t->valuedouble);
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts_ret(&md5);
    // The signed text is result=R||t=T|| followed by the key, where R is the Base64 text as
    // received. The check therefore comes before any decoding, and a wrong signature ends the call
    // without touching the content.
    mbedtls_md5_update_ret(&md5, (const uint8_t *)"result=", 7);
    mbedtls_md5_update_ret(&md5, (const uint8_t *)result->valuestring, strlen(result->valuestring));
    mbedtls_md5_update_ret(&md5, (const uint8_t *)"||t=", 4);
    mbedtls_md5_update_ret(&md5, (const uint8_t *)tnum, strlen(tnum));
    mbedtls_md5_update_ret(&md5, (const uint8_t *)"||", 2);
    mbedtls_md5_update_ret(&md5, (const uint8_t *)key, strlen(key));
    uint8_t digest[16];
    mbedtls_md5_finish_ret(&md5, digest);
    mbedtls_md5_free(&md5);
    char expect[17];
    // Only the middle 8 of the 16 digest bytes are compared, that is characters 8 to 23 of the
    // usual 32, counted from 0. The comparison is exact, so upper-case letters in the answer would
    // not match.
    hex_lower(digest + 4, 8, expect);
    if (strcmp(expect, sign->valuestring) != 0) {
        PR_DEBUG("sign is not right sign1:%s,sign2:%s", sign->valuestring, expect);
        return IOT_HTTPC_ERR_SIGN;
    }
    size_t b64_len = strlen(result->valuestring);
    size_t raw_len = 0;
    // Four characters carry at most three bytes. For 40 characters this reserves 33 bytes, three
    // more than the 30 they can decode to; the margin covers a length that is not a multiple of
    // four.
    uint8_t *raw = (uint8_t *)pal_malloc(b64_len / 4 * 3 + 3);
    if (!raw) {
        PR_ERR("Malloc Fails");
        return -3;
    }
    int ret = mbedtls_base64_decode(raw, b64_len / 4 * 3 + 3, &raw_len, (const uint8_t *)result->valuestring,
                                    b64_len);
    if (ret != 0 || raw_len < 28) {
        // Not Base64, or too short to hold the IV and the tag.
        PR_ERR("decode result fail. %d %d", ret, (int)raw_len);
        pal_free(raw);
        return IOT_HTTPC_ERR_NOT_JSON;
    }
    // Cannot wrap, since fewer than 28 bytes were refused above. Exactly 28 leave an empty text,
    // which then fails as JSON.
    size_t ct_len = raw_len - 28;
    char *plain = (char *)pal_malloc(ct_len + 1);
    if (!plain) {
        PR_ERR("%s null", "p_dec_data");
        pal_free(raw);
        return -3;
    }
    uint8_t k[16];
    aes_key(key, k);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, k, 128);
    if (ret == 0)
        ret = mbedtls_gcm_auth_decrypt(&gcm, ct_len, raw, 12, nullptr, 0, raw + 12 + ct_len, 16, raw + 12,
                                       (uint8_t *)plain);
    mbedtls_gcm_free(&gcm);
    mbedtls_platform_zeroize(k, sizeof k);
    pal_free(raw);
    // A tag that does not match also ends here, so no text that failed authentication reaches the
    // parser.
    if (ret != 0) {
        PR_ERR("mbedtls_cipher_auth_decrypt_wrapper:0x%x", -ret);
        pal_free(plain);
        return ret;
    }
    plain[ct_len] = 0;
    // Decrypted text is logged only for the APIs the filter agrees to; without a filter nothing is
    // logged here.
    if (s_log_filter && api && s_log_filter(api)) PR_DEBUG("Decode Rev:%s", plain);
    cJSON *tree = cJSON_Parse(plain);
    // The clear text is wiped before its memory goes back to the heap. The parsed tree keeps its
    // own copies of the strings.
    mbedtls_platform_zeroize(plain, ct_len);
    pal_free(plain);
    if (!tree) return IOT_HTTPC_ERR_NOT_JSON;
    *decoded = tree;
    return 0;
}

int iot_httpc_resp_decode(http_inf_session *resp) {
    if (!resp) return -2;
    char *text = nullptr;
    int ret = iot_httpc_read_body(resp, &text);
    if (ret != 0) {
        PR_ERR("http rev data fail.%d", ret);
        seq_report(32, ret);
        return ret;
    }
    PR_TRACE("RESP:%s", text);
    cJSON *answer = cJSON_Parse(text);
    pal_free(text);
    if (!answer) {
        seq_report(33, IOT_HTTPC_ERR_NOT_JSON);
        return IOT_HTTPC_ERR_NOT_JSON;
    }
    const char *key = (const char *)resp->caller_buf;
    cJSON *e = cJSON_GetObjectItemCaseSensitive(answer, "e");
    // An absent "e" does not count as false, so an answer is taken as encrypted unless it says
    // otherwise or no key was given.
    if (cJSON_IsFalse(e)) {
        PR_DEBUG("response has e:false,by pass decode");
        key = nullptr;
    }
    cJSON *tree = nullptr;
    if (!key) {
        PR_NOTICE("http resp not encrypt.");
        // An answer in clear is reported as an error whatever it contains, and its result is not
        // handed on. api_post uses this code to start the status check.
        ret = IOT_HTTPC_ERR_NOT_ENCRYPTED;
        tree = answer;
    } else {
        PR_TRACE("http resp with key");
        ret = iot_httpc_resp_sign_check(resp, answer, key, &tree);
        // The outer object is no longer needed once the inner tree has been made, and it is freed
        // on success and failure alike. In the other branch tree is the answer itself, so the
        // delete at the end frees one tree in either case.
        cJSON_Delete(answer);
        if (ret != 0) {
            PR_ERR("decode content fail. %d", ret);
            seq_report(34, ret);
            return ret;
        }
        cJSON *t = cJSON_GetObjectItemCaseSensitive(tree, "t");
        // The time comes from the decrypted content, not from the outer object. The range is
        // tested before the cast, because converting a double outside 32 bits is undefined.
        if (s_time_sync && cJSON_IsNumber(t) && t->valuedouble > 0 && t->valuedouble < 4294967296.0) {
            uint32_t at = (uint32_t)t->valuedouble;
            uint32_t now = uni_time_get_posix();
            // The clock is set when it is behind, when it is more than 5 seconds ahead, or when
            // its status is not 0. With the clock at 1000, a cloud time of 1001 or 994 sets it,
            // while 995 to 1000 leave it alone. The 64-bit sum keeps a time near the 32-bit limit
            // from wrapping.
            if (at > now || (uint64_t)at + 5 < now || uni_time_check_status() != 0)
                uni_time_set(at, UNI_TIME_SRC_SYNC);
        }
        cJSON *success = cJSON_GetObjectItemCaseSensitive(tree, "success");
        if (cJSON_IsTrue(success)) {
            cJSON **loc = (cJSON **)resp->ctx;
            // Detached so that it survives the delete of the tree below; the caller then owns it
            // and frees it with cJSON_Delete. If a successful answer has no "result", the caller
            // gets null together with a return value of 0.
            if (loc) *loc = cJSON_DetachItemFromObjectCaseSensitive(tree, "result");
            ret = 0;
        } else {
            cJSON *code = cJSON_GetObjectItemCaseSensitive(tree, "errorCode");
            if (!cJSON_IsString(code)) {
                ret = IOT_HTTPC_ERR_MISSING;
            } else {
                PR_ERR("errorCode:%s", code->valuestring);
                const char *c = code->valuestring;
                if (strcasecmp(c, "DEV_ID_ILLEGAL") == 0) {
                    ret = IOT_HTTPC_ERR_DEV_ID_ILLEGAL;
                } else if (strcasecmp(c, "DEVICE_HAS_RESET_FACTORY") == 0) {
                    ret = IOT_HTTPC_ERR_RESET_FACTORY;
                } else if (strcasecmp(c, "EXPIRE") == 0) {
                    // This code counts only when an error message comes with it; without one the
                    // answer is treated as incomplete.
                    cJSON *msg = cJSON_GetObjectItemCaseSensitive(tree, "errorMsg");
                    if (cJSON_IsString(msg)) {
                        PR_ERR("errorMsg:%s", msg->valuestring);
                        ret = IOT_HTTPC_ERR_EXPIRE;
                    } else {
                        ret = IOT_HTTPC_ERR_MISSING;
                    }
                } else if (strcasecmp(c, "GATEWAY_NOT_EXISTS") == 0) {
                    ret = IOT_HTTPC_ERR_GATEWAY_NOT_EXISTS;
                } else {
                    ret = iot_httpc_errcode_to_ret(c);
                }
            }
        }
    }
    if (ret != 0) seq_report(35, ret);
    cJSON_Delete(tree);
    return ret;
}

int iot_httpc_resp_parse(http_inf_session *resp) {
    if (!resp) return -2;
    char *text = nullptr;
    int ret = iot_httpc_read_body(resp, &text);
    if (ret != 0) {
        PR_ERR("http rev data fail.%d", ret);
        // The mute flag applies to this plain reader only; iot_httpc_resp_decode reports
        // regardless of it.
        if (!s_seq_mute) seq_report(32, ret);
        return ret;
    }
    cJSON *tree = cJSON_Parse(text);
    if (!tree) {
        // The text of a plain answer may carry keys: only its size is logged.
        PR_ERR("json parse fail. Rev:%u bytes", (unsigned)strlen(text));
        pal_free(text);
        if (!s_seq_mute) seq_report(33, IOT_HTTPC_ERR_NOT_JSON);
        return IOT_HTTPC_ERR_NOT_JSON;
    }
    pal_free(text);
    cJSON *err = cJSON_GetObjectItemCaseSensitive(tree, "errcode");
    // The mere presence of "errcode" makes the answer a failure, whatever its value or type, and
    // the caller's location is not written.
    if (err) {
        PR_ERR("errorCode:%s", cJSON_IsString(err) ? err->valuestring : "");
        cJSON_Delete(tree);
        return IOT_HTTPC_ERR_SIGN;
    }
    cJSON **loc = (cJSON **)resp->ctx;
    // The whole tree passes to the caller, not just its "result" as in iot_httpc_resp_decode. A
    // caller that gave no location learns only that the answer was JSON without an error code.
    if (loc)
        *loc = tree;
    else
        cJSON_Delete(tree);
    return 0;
}
