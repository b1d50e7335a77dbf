// File downloads of the gateway: ranged GETs resumed behind the last byte received within a
// 180 s window without progress, a hash of every byte handed on, and the HMAC of that hash; the
// whole-file download into one buffer; the raw HTTP exchanges of the gateway API.
#include "cloud_operation.h"

#include <string.h>

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

struct dl_state {
    void *user;
    IOT_HTTPC_DL_HANDLER handler;
    uint32_t recv;     // bytes received in this attempt
    uint32_t offset;   // range offset
    uint32_t total;
    uint32_t buf_size;
    uint8_t *buf;
    uint32_t held;     // bytes held in the buffer
    uint32_t handed;   // bytes handed to the handler so far
    uint32_t best;     // the most bytes ever handed on: only going beyond it is progress
    mbedtls_sha256_context sha;
    uint32_t window_start; // monotonic seconds, 0 none
    uint8_t data[1];
};

uint32_t mono_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s ? s : 1;
}

void wake(TIMER_ID, void *arg)
{
    kora_hal_semaphore_post((SEM_HANDLE)arg);
}

void dl_reset(dl_state *st)
{
    st->offset = 0;
    st->held = 0;
    st->handed = 0;
    mbedtls_sha256_free(&st->sha);
    mbedtls_sha256_init(&st->sha);
    mbedtls_sha256_starts_ret(&st->sha, 0);
}

int file_download_cb(http_inf_session *resp)
{
    dl_state *st = (dl_state *)resp->ctx;
    if (resp->chunked)
        return -1;
    st->recv = 0;
    int ret = 0;
    while (st->recv < resp->content_length) {
        if (st->held == st->buf_size) {
            PR_DEBUG("gf->len == gf->buf_off %u", st->held);
        } else {
            uint32_t want = st->buf_size - st->held;
            if (want > resp->content_length - st->recv)
                want = resp->content_length - st->recv;
            int n = resp->read(resp->conn, st->buf + st->held, want);
            if (n < 0) {
                PR_ERR("socket rev err:%d", n);
                ret = -15;
                break;
            }
            if (n == 0) {
                PR_ERR("socket rev empty");
                break;
            }
            st->held += (uint32_t)n;
            st->recv += (uint32_t)n;
        }
        uint32_t left = 0;
        ret = st->handler(st->user, st->total, st->handed, st->buf, st->held, &left);
        if (ret != 0) {
            PR_ERR("data handle err:%d", ret);
            break;
        }
        if (left > st->held)
            left = st->held;
        if (left == st->buf_size) {
            // A handler that takes nothing of a full buffer would never let the download go on.
            PR_ERR("data handle err:%d", -1);
            ret = -1;
            break;
        }
        PR_TRACE("download %u bytes and handle remain %u bytes", st->held, left);
        uint32_t used = st->held - left;
        mbedtls_sha256_update_ret(&st->sha, st->buf, used);
        st->handed += used;
        // A download that starts again from the first byte makes no progress until it passes
        // what an earlier try reached; otherwise it would keep its window open for ever.
        if (st->handed > st->best) {
            st->best = st->handed;
            if (st->window_start) {
                PR_DEBUG("download_timeout %d clean", (int)st->window_start);
                st->window_start = 0;
            }
        }
        memmove(st->buf, st->buf + used, left);
        st->held = left;
    }
    PR_DEBUG("This Time Download %u Byte. Offset:%u", st->recv, st->offset);
    if (ret != 0) {
        PR_ERR("download err this time %d", ret);
        return ret;
    }
    if (st->recv < resp->content_length) {
        PR_ERR("Content Is Not Enough %u %u", st->recv, resp->content_length);
        return -4363;
    }
    PR_DEBUG("download success this time");
    return 0;
}

} // namespace

void iot_httpc_clock_sleep(uint32_t ms)
{
    SEM_HANDLE sem = nullptr;
    TIMER_ID tm = nullptr;
    if (kora_hal_semaphore_create_init(&sem, 0, 1) != 0) {
        pal_system_sleep(ms);
        return;
    }
    if (pal_sw_timer_create(wake, sem, &tm) != 0 || sys_start_timer(tm, ms, 0) != 0) {
        if (tm)
            pal_sw_timer_delete(tm);
        pal_semaphore_release(sem);
        pal_system_sleep(ms);
        return;
    }
    kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
    pal_sw_timer_delete(tm);
    pal_semaphore_release(sem);
}

int iot_httpc_file_download(const char *url, uint32_t buf_size, IOT_HTTPC_DL_HANDLER handler, void *user,
                            uint32_t total, const uint8_t *hmac_key, uint32_t key_len, uint8_t hmac_out[32])
{
    if (!url || !buf_size || !handler || !hmac_key || !hmac_out) {
        PR_ERR("para null");
        return -2;
    }
    dl_state *st = (dl_state *)pal_calloc(1, sizeof(dl_state) + buf_size);
    if (!st)
        return -3;
    st->user = user;
    st->handler = handler;
    st->total = total;
    st->buf_size = buf_size;
    st->buf = st->data;
    mbedtls_sha256_init(&st->sha);
    mbedtls_sha256_starts_ret(&st->sha, 0);
    PR_DEBUG("download file total:%u url:%.*s", total, (int)strcspn(url, "?"), url);

    uint32_t remain = total;
    int ret = -1;
    for (int tries = 0;; tries++) {
        PR_DEBUG("try:%d offset:%u total_size:%u", tries, st->offset, total);
        st->recv = 0;
        ret = http_inf_get_file(url, file_download_cb, st, st->offset, remain, 0);
        if (ret == 0) {
            PR_DEBUG("download file finish");
            break;
        }
        if (ret == IOT_HTTPC_DL_REFUSED)
            break; // the handler wants none of this file: fetching it again would change nothing
        if (ret == HTTP_INF_ERR_RANGE) {
            PR_NOTICE("Server Not Support Range Mode.");
            // The whole file comes again: hash and hand it on from its first byte.
            dl_reset(st);
            ret = http_inf_get_file(url, file_download_cb, st, 0, 0, 0);
            break;
        }
        if (!st->window_start) {
            st->window_start = mono_s();
            PR_DEBUG("download_timeout :%d ", (int)st->window_start);
        }
        iot_httpc_clock_sleep(IOT_HTTPC_DL_RETRY_MS);
        if (total == 0) {
            // Without a known size there is no range to resume: the whole file again.
            dl_reset(st);
        } else {
            uint32_t got = st->recv > remain ? remain : st->recv;
            st->offset += got;
            remain -= got;
            if (remain == 0) {
                // Every byte arrived but the attempt failed on them: nothing is left to ask for.
                break;
            }
        }
        if (mono_s() - st->window_start >= IOT_HTTPC_DL_WINDOW_S)
            break;
    }
    if (ret != 0) {
        mbedtls_sha256_free(&st->sha);
        pal_free(st);
        return ret;
    }
    uint8_t digest[32];
    char hex[65];
    mbedtls_sha256_finish_ret(&st->sha, digest);
    mbedtls_sha256_free(&st->sha);
    uni_bytes2hexstr_case(hex, digest, 32, 1);
    const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    ret = mbedtls_md_hmac(md, hmac_key, key_len, (const uint8_t *)hex, 64, hmac_out);
    pal_free(st);
    return ret == 0 ? 0 : -1;
}

int iot_httpc_download_file(const char *url, uint32_t buf_size, IOT_HTTPC_DL_HANDLER handler, void *user,
                            uint32_t total, const uint8_t *hmac_key, uint32_t key_len, uint8_t hmac_out[32])
{
    return iot_httpc_file_download(url, buf_size, handler, user, total, hmac_key, key_len, hmac_out);
}

int iot_httpc_gw_download_file(const char *url, uint32_t buf_size, IOT_HTTPC_DL_HANDLER handler, void *user,
                               uint32_t total, uint8_t hmac_out[32])
{
    const char *key = kora_iot_get_gw_actv()->key;
    return iot_httpc_download_file(url, buf_size, handler, user, total, (const uint8_t *)key,
                                   (uint32_t)strlen(key), hmac_out);
}

// ---- Whole-file download ----

namespace {

struct whole_state {
    IOT_HTTPC_WHOLE_HANDLER handler;
    void *user;
    uint32_t cap;
    uint32_t recv;
    uint8_t buf[IOT_HTTPC_WHOLE_MAX];
};

int whole_cb(http_inf_session *resp)
{
    whole_state *st = (whole_state *)resp->ctx;
    if (resp->chunked)
        return -1;
    st->recv = 0;
    int rd = 0;
    while (st->recv < resp->content_length && st->recv < st->cap) {
        int n = resp->read(resp->conn, st->buf + st->recv, st->cap - st->recv);
        if (n < 0) {
            PR_ERR("socket rev error %d", n);
            rd = -15;
            break;
        }
        if (n == 0) {
            PR_ERR("socket rev empty this time");
            break;
        }
        st->recv += (uint32_t)n;
    }
    PR_DEBUG("This Time Download %u Byte. Offset:%u", st->recv, st->recv);
    int ret = rd;
    if (rd == 0 && st->handler && st->recv >= resp->content_length)
        ret = st->handler(st->user, st->buf, st->recv);
    if (ret != 0) {
        PR_ERR("download err: %d", ret);
        return ret;
    }
    if (st->recv < resp->content_length) {
        PR_ERR("Content Is Not Enough %u %u", st->recv, resp->content_length);
        return -4363;
    }
    PR_DEBUG("download success");
    return 0;
}

} // namespace

int iot_httpc_download_whole(const char *url, IOT_HTTPC_WHOLE_HANDLER handler, void *user)
{
    if (!url) {
        PR_ERR("url null");
        return -2;
    }
    whole_state *st = (whole_state *)pal_calloc(1, sizeof(*st));
    if (!st)
        return -3;
    st->handler = handler;
    st->user = user;
    PR_DEBUG("begin to download file:%.*s", (int)strcspn(url, "?"), url);
    int ret = -1;
    for (int i = 0; i < 2; i++) {
        PR_DEBUG("Server Not Support Range Mode.try:%d", i);
        st->cap = IOT_HTTPC_WHOLE_MAX;
        ret = http_inf_get(url, whole_cb, st, nullptr, nullptr);
        if (ret == 0) {
            PR_DEBUG("download file finish");
            break;
        }
        if (i == 0)
            iot_httpc_clock_sleep(IOT_HTTPC_DL_RETRY_MS);
    }
    pal_free(st);
    return ret;
}

int iot_httpc_gw_download_whole(const char *url, IOT_HTTPC_WHOLE_HANDLER handler, void *user)
{
    return iot_httpc_download_whole(url, handler, user);
}

// ---- Raw exchanges ----

int httpc_raw_post(const char *url, uint32_t total_len, http_inf_session **out)
{
    if (!url || !*url || !out)
        return -2;
    PR_DEBUG("httpc_raw_post URL: %.*s total_len:%d", (int)strcspn(url, "?"), url, (int)total_len);
    http_inf_session *ex = (http_inf_session *)pal_calloc(1, sizeof(*ex));
    if (!ex)
        return -3;
    int ret = http_inf_post_raw(url, ex, total_len, 0x93);
    if (ret != 0) {
        PR_ERR("post_raw fail:%d", ret);
        pal_free(ex);
        *out = nullptr;
        return ret;
    }
    *out = ex;
    return 0;
}

int httpc_raw_get(const char *url, http_inf_session **out, uint32_t offset, uint32_t len, http_header_hook hook,
                  void *hook_user)
{
    if (!url || !*url || !out)
        return -2;
    PR_DEBUG("httpc_raw_get URL:%.*s  offset:%u total_len:%u", (int)strcspn(url, "?"), url, offset, len);
    http_inf_session *ex = (http_inf_session *)pal_calloc(1, sizeof(*ex));
    if (!ex)
        return -3;
    int ret = http_inf_get_raw(url, ex, offset, len, hook, hook_user);
    if (ret != 0) {
        PR_ERR("get_raw fail:%d", ret);
        pal_free(ex);
        *out = nullptr;
        return ret;
    }
    *out = ex;
    return 0;
}

int httpc_raw_put(const char *url, uint32_t content_len, http_inf_session **out)
{
    if (!url || !*url || !out)
        return -2;
    PR_DEBUG("httpc_raw_put URL: %.*s", (int)strcspn(url, "?"), url);
    http_inf_session *ex = (http_inf_session *)pal_calloc(1, sizeof(*ex));
    if (!ex)
        return -3;
    int ret = http_inf_put_raw(url, content_len, ex, nullptr, nullptr);
    if (ret != 0) {
        PR_ERR("post_raw fail:%d", ret);
        pal_free(ex);
        *out = nullptr;
        return ret;
    }
    *out = ex;
    return 0;
}

int iot_httpc_resp_header_get(http_inf_session *ex, uint32_t *status, uint32_t *chunked, uint32_t *content_len)
{
    if (!ex)
        return -2;
    int ret = http_inf_raw_get_resp(ex);
    if (status)
        *status = ex->status;
    if (chunked)
        *chunked = ex->chunked;
    if (content_len)
        *content_len = ex->content_length;
    return ret;
}

int iot_httpc_resp_read(http_inf_session *ex, uint8_t *buf, uint32_t len)
{
    if (!ex || !buf || !len)
        return -1;
    return http_inf_raw_read(ex, buf, len);
}

int iot_httpc_req_write(http_inf_session *ex, const uint8_t *data, uint32_t len, int chunk)
{
    if (!ex || (len && !data))
        return -1;
    return http_inf_raw_write(ex, data, len, chunk);
}

int iot_httpc_session_free(http_inf_session *ex)
{
    if (!ex)
        return -2;
    http_inf_raw_close(ex);
    pal_free(ex);
    return 0;
}
