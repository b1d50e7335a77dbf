// Picture encryption with a head, and the AES-128-CBC helpers it uses.
#include "encrypt_pic.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include "cloud_httpc.h"
#include "cloud_operation.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

struct key_slot {
    char key[17];
    uint32_t loaded;
    pthread_mutex_t lock;
};
key_slot s_slots[ENCRYPT_PIC_SLOTS];
pthread_once_t s_once = PTHREAD_ONCE_INIT;

void slots_init() {
    for (auto &s : s_slots) {
        memset(s.key, 0, sizeof s.key);
        s.loaded = 0;
        pthread_mutex_init(&s.lock, nullptr);
    }
}

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The key text: the caller's, else the slot's, fetched once from the cloud.
int get_key(uint32_t slot, const char *node_id, const char *given, char out[17]) {
    memset(out, 0, 17);
    if (given) {
        snprintf(out, 17, "%s", given);
        return 0;
    }
    pthread_once(&s_once, slots_init);
    key_slot &s = s_slots[slot];
    pthread_mutex_lock(&s.lock);
    int ret = 0;
    if (!s.loaded) {
        cJSON *res = nullptr;
        ret = node_id ? cloud_httpc_sub_storage_secret_get(kora_iot_get_gw_if()->id, node_id, &res)
                      : iot_httpc_ipc_storage_secret_get(&res);
        if (ret == 0) {
            const cJSON *k = cJSON_GetObjectItemCaseSensitive(res, "encryptKey");
            if (!cJSON_IsString(k) || !k->valuestring) {
                PR_ERR("fail to get value for encryptKey");
                ret = -9;
            } else if (strlen(k->valuestring) > 16) {
                PR_ERR("invalid key value for encryptKey");
                ret = -9;
            } else {
                memset(s.key, 0, sizeof s.key);
                memcpy(s.key, k->valuestring, strlen(k->valuestring));
                s.loaded = 1;
            }
        }
        cJSON_Delete(res);
    }
    if (ret == 0) memcpy(out, s.key, 17);
    pthread_mutex_unlock(&s.lock);
    return ret;
}

int encrypt_with_head(const uint8_t *data, uint32_t len, const char key[17], const char iv[16], uint8_t **out,
                      uint32_t *out_len) {
    uint8_t *buf = (uint8_t *)pal_calloc(1, (size_t)len + 80);
    if (!buf) {
        PR_ERR("fail to malloc %d", (int)len + 80);
        return -3;
    }
    uint8_t k[16] = {0};
    memcpy(k, key, strnlen(key, 16));
    uint32_t clen = 0;
    int ret = openssl_aes_cbc_encrypt(data, len, buf + ENCRYPT_PIC_HEAD_LEN, &clen, k, (const uint8_t *)iv);
    memset(k, 0, sizeof k);
    if (ret != 0) {
        pal_free(buf);
        return ret;
    }
    PR_DEBUG("en with iv[%.16s], size %d to %d", iv, (int)len, (int)clen);
    put_le32(buf, 1);
    memcpy(buf + 4, iv, 16);
    put_le32(buf + 20, len);
    *out = buf;
    *out_len = clen + ENCRYPT_PIC_HEAD_LEN;
    PR_DEBUG("en with size %d to %d", (int)len, (int)*out_len);
    return 0;
}

} // namespace

int encrypt_pic_init(void) {
    pthread_once(&s_once, slots_init);
    return 0;
}

int cloud_generate_random_iv(char *iv, uint32_t size) {
    if (!iv || size != 16) {
        PR_ERR("input iv is NULL or iv_size is error:[%d]", (int)size);
        return -2;
    }
    static const char hex[] = "0123456789abcdef";
    uint8_t r[16];
    if (uni_random_bytes(r, sizeof r) != 0) return -2;
    for (int i = 0; i < 16; i++) iv[i] = hex[r[i] & 15];
    memset(r, 0, sizeof r);
    return 0;
}

int encrypt_pic_gen_iv(char *iv, uint32_t size) { return cloud_generate_random_iv(iv, size); }

int encrypt_pic_encode_node(const char *node_id, uint32_t slot, const uint8_t *data, uint32_t len, uint8_t **out,
                            uint32_t *out_len, const char *key) {
    if (!data || len == 0 || !out || !out_len || slot >= ENCRYPT_PIC_SLOTS) {
        PR_ERR("input null");
        return -2;
    }
    if (len >= ENCRYPT_PIC_MAX - 16 - ENCRYPT_PIC_HEAD_LEN) {
        PR_ERR("invalid size >= %d-16-head size", ENCRYPT_PIC_MAX);
        return -2;
    }
    char k[17];
    int ret = get_key(slot, node_id, key, k);
    if (ret != 0) {
        PR_ERR("get cloud sec key is error");
        return ret;
    }
    char iv[16];
    if (cloud_generate_random_iv(iv, sizeof iv) != 0) {
        PR_ERR("cloud_generate_random_iv failed");
        memset(k, 0, sizeof k);
        return -2;
    }
    ret = encrypt_with_head(data, len, k, iv, out, out_len);
    memset(k, 0, sizeof k);
    return ret;
}

int encrypt_pic_encode(const uint8_t *data, uint32_t len, uint8_t **out, uint32_t *out_len, const char *key) {
    return encrypt_pic_encode_node(nullptr, 0, data, len, out, out_len, key);
}

int encrypt_pic_decode(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len, const char *key) {
    // The largest input is what the encoder makes of its largest picture.
    if (!data || len <= ENCRYPT_PIC_HEAD_LEN || !out_len || len > ENCRYPT_PIC_MAX - 16) {
        PR_ERR("input null");
        return -2;
    }
    if (!out) {
        PR_ERR("fail to malloc %d", (int)(len - ENCRYPT_PIC_HEAD_LEN));
        return -3;
    }
    if (key) PR_DEBUG("use local key\n");
    char k[17];
    int ret = get_key(0, nullptr, key, k);
    if (ret != 0) return -9;
    uint8_t kb[16] = {0};
    memcpy(kb, k, strnlen(k, 16));
    memset(k, 0, sizeof k);
    ret = openssl_aes_cbc_decrypt(data + ENCRYPT_PIC_HEAD_LEN, len - ENCRYPT_PIC_HEAD_LEN, out, out_len, kb,
                                  data + 4);
    memset(kb, 0, sizeof kb);
    if (ret == 0) PR_DEBUG("de with iv[%.16s], size %d to %d", (const char *)data + 4, (int)len, (int)*out_len);
    return ret;
}

static int copy_key(uint32_t slot, char *buf, uint32_t size) {
    if (!buf || size <= 16) {
        PR_ERR("buf is not enough");
        return -2;
    }
    if (slot >= ENCRYPT_PIC_SLOTS) return -2;
    pthread_once(&s_once, slots_init);
    key_slot &s = s_slots[slot];
    pthread_mutex_lock(&s.lock);
    int ret = 0;
    if (!s.loaded) {
        PR_ERR("aes key is not update");
        ret = -1;
    } else {
        memcpy(buf, s.key, 17);
    }
    pthread_mutex_unlock(&s.lock);
    return ret;
}

int encrypt_pic_get_cloud_key(char *buf, uint32_t size) { return copy_key(0, buf, size); }
int encrypt_pic_get_node_key(uint32_t slot, char *buf, uint32_t size) { return copy_key(slot, buf, size); }

void encrypt_pic_md5_hex(const char *text, char out[33]) {
    if (!text || !out) return;
    uint8_t d[16];
    mbedtls_md5_ret((const uint8_t *)text, strlen(text), d);
    static const char h[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = h[d[i] >> 4];
        out[2 * i + 1] = h[d[i] & 15];
    }
    out[32] = 0;
}

uint32_t openssl_aes_pad(uint8_t *buf, uint32_t len) {
    uint8_t pad = (uint8_t)(16 - len % 16);
    memset(buf + len, pad, pad);
    return len + pad;
}

int openssl_aes_cbc_encrypt(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, const uint8_t key[16],
                            const uint8_t iv[16]) {
    if (!in || !out || !out_len || !key || !iv) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    uint8_t v[16];
    memcpy(v, iv, 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (mbedtls_aes_setkey_enc(&ctx, key, 128) != 0) {
        PR_ERR("Unable to set encryption key in AES...\n");
        mbedtls_aes_free(&ctx);
        return -2;
    }
    memmove(out, in, len);
    uint32_t n = openssl_aes_pad(out, len);
    int ret = mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, n, v, out, out);
    mbedtls_aes_free(&ctx);
    if (ret != 0) return -2;
    *out_len = n;
    return 0;
}

int openssl_aes_cbc_decrypt(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, const uint8_t key[16],
                            const uint8_t iv[16]) {
    if (!in || !out || !out_len || !key || !iv || len == 0) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    // CBC works on whole blocks only.
    if (len % 16) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    uint8_t v[16];
    memcpy(v, iv, 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (mbedtls_aes_setkey_dec(&ctx, key, 128) != 0) {
        PR_ERR("Unable to set decryption key in AES...\n");
        mbedtls_aes_free(&ctx);
        return -2;
    }
    int ret = mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, len, v, in, out);
    mbedtls_aes_free(&ctx);
    if (ret != 0) return -2;
    int plain = (int)len - (int)out[len - 1];
    if (plain < 0) {
        PR_ERR("have some error\r\n");
        return -1;
    }
    *out_len = (uint32_t)plain;
    return 0;
}
