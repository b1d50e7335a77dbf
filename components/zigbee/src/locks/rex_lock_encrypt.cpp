// Rex lock line: key derivation, counters, request frames.
#include "rex_lock_encrypt.h"

#include "pal_log.h"
#include "uf_file.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <cjson/cJSON.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::atomic<uint16_t> s_seq{1};
std::atomic<uint8_t> s_frame{0};
std::mutex s_cfg_mu;
char s_session_const[9];

int aes_ecb(int mode, const uint8_t key[16], const uint8_t *in, int n, uint8_t *out)
{
    mbedtls_aes_context c;
    mbedtls_aes_init(&c);
    int r = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&c, key, 128) : mbedtls_aes_setkey_dec(&c, key, 128);
    for (int i = 0; r == 0 && i < n; i += 16)
        r = mbedtls_aes_crypt_ecb(&c, mode, in + i, out + i);
    mbedtls_aes_free(&c);
    return r;
}

} // namespace

int rex_encrypt_gen_base_key(uint16_t pan_id, const uint8_t nwk_key[16], const char *addr, uint8_t out[16])
{
    if (!nwk_key || !addr || strlen(addr) < 4 || !out)
        return -2;
    uint8_t in[16];
    char pan[5];
    snprintf(pan, sizeof pan, "%02X%02X", pan_id & 0xFF, pan_id >> 8);
    memcpy(in, pan, 4);
    memcpy(in + 4, nwk_key + 8, 8);
    memcpy(in + 12, addr + strlen(addr) - 4, 4);
    return mbedtls_md5_ret(in, sizeof in, out) == 0 ? 0 : -1;
}

uint16_t rex_encrypt_next_seq(void)
{
    uint16_t cur = s_seq.load(), next;
    do {
        next = cur > 64999 ? 1 : (uint16_t)(cur + 1);
    } while (!s_seq.compare_exchange_weak(cur, next));
    return next;
}

uint8_t rex_encrypt_frame_byte(uint8_t counter) { return (uint8_t)(counter % 127); }

uint8_t rex_encrypt_frame_counter_next(void) { return (uint8_t)(s_frame.fetch_add(1) + 1); }

void rex_encrypt_counters_set(uint16_t seq, uint8_t frame)
{
    s_seq = seq;
    s_frame = frame;
}

int rex_encrypt_get_request(uint8_t kind, uint8_t type, uint8_t cmd, uint8_t second, const uint8_t *data, int n,
                            const uint8_t *key, uint16_t seq, uint32_t utc, uint8_t *out)
{
    if (!out || n < 0 || n > REX_DATA_MAX || (n && !data) || (kind == REX_KIND_ENCRYPT && !key))
        return -2;
    uint8_t inner[10 + REX_DATA_MAX + 16];
    inner[0] = cmd;
    inner[1] = second;
    inner[2] = (uint8_t)n;
    inner[3] = 16;
    inner[4] = (uint8_t)(seq >> 8);
    inner[5] = (uint8_t)seq;
    for (int i = 0; i < 4; i++)
        inner[6 + i] = (uint8_t)(utc >> (24 - 8 * i));
    if (n)
        memcpy(inner + 10, data, (size_t)n);
    int len = 10 + n;
    if (kind == REX_KIND_ENCRYPT) {
        int pad = 16 - len % 16;
        memset(inner + len, pad, (size_t)pad);
        len += pad;
        if (aes_ecb(MBEDTLS_AES_ENCRYPT, key, inner, len, out + 3) != 0) {
            PR_ERR("aes128_ecb_encode error:%d", -1);
            return -1;
        }
    } else {
        memcpy(out + 3, inner, (size_t)len);
    }
    out[0] = kind;
    out[1] = type;
    out[2] = (uint8_t)len;
    return 3 + len;
}

int rex_encrypt_base_key_request(const char *addr, const uint8_t base_key[16], uint16_t seq, uint32_t utc,
                                 uint8_t *out)
{
    if (!addr || strlen(addr) < 16 || !base_key)
        return -2;
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)toupper((unsigned char)addr[i]);
    return rex_encrypt_get_request(REX_KIND_ENCRYPT, REX_REQ_BASE_KEY, REX_CMD_BASE_KEY, 0, base_key, 16, key, seq,
                                   utc, out);
}

int rex_encrypt_decode(const uint8_t *in, int n, const uint8_t key[16], uint8_t *out)
{
    if (!in || !key || !out || n <= 0 || n % 16)
        return -1;
    if (aes_ecb(MBEDTLS_AES_DECRYPT, key, in, n, out) != 0) {
        PR_ERR("aes128_ecb_decode error:%d", -1);
        return -1;
    }
    int pad = out[n - 1];
    if (pad < 1 || pad > 16 || pad > n)
        return -1;
    for (int i = n - pad; i < n; i++)
        if (out[i] != pad)
            return -1;
    return n - pad;
}

int rex_encrypt_session_key(const uint8_t ra[4], const uint8_t rb[4], uint8_t out[16])
{
    if (!ra || !rb || !out)
        return -1;
    std::lock_guard<std::mutex> g(s_cfg_mu);
    if (strlen(s_session_const) != 8) {
        PR_ERR("rex lock session key off: \"rex_session_const\" is not set in %s", REX_SETTINGS_FILE);
        return -1;
    }
    memcpy(out, ra, 4);
    memcpy(out + 4, rb, 4);
    memcpy(out + 8, s_session_const, 8);
    return 0;
}

int rex_encrypt_session_const_set(void)
{
    std::lock_guard<std::mutex> g(s_cfg_mu);
    return strlen(s_session_const) == 8;
}

int rex_encrypt_settings_load(const char *path)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    std::string text;
    if (path && uf_kv_read(path, &d, &n) == 0 && d)
        text.assign((const char *)d, n);
    free(d);
    cJSON *j = cJSON_Parse(text.c_str());
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, "rex_session_const");
    std::lock_guard<std::mutex> g(s_cfg_mu);
    memset(s_session_const, 0, sizeof s_session_const);
    bool ok = cJSON_IsString(v) && strlen(v->valuestring) == 8;
    if (ok)
        memcpy(s_session_const, v->valuestring, 8);
    cJSON_Delete(j);
    if (!ok)
        PR_WARN("\"rex_session_const\" is not set in %s: the rex lock exchange stays off", path ? path : "");
    return ok ? 0 : -1;
}
