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
