// Cloud and LAN message envelope: writers, readers, the version switch and the replay check.
#include "com_protocol.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/cipher.h>
#include <mbedtls/md5.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <atomic>

#include "com_protocol_priv.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

// "2.3" layout.
constexpr uint32_t V23_HEAD_LEN = 12; // version, sequence, source, reserved: the GCM additional data
constexpr uint32_t V23_NONCE_LEN = 12;
constexpr uint32_t V23_TAG_LEN = 16;
constexpr uint32_t V23_DATA_OFS = V23_HEAD_LEN + V23_NONCE_LEN;
constexpr uint32_t V23_OVERHEAD = V23_DATA_OFS + V23_TAG_LEN; // 40
// "3.5" and CRC-form layout.
constexpr uint32_t V35_HEAD_LEN = 15;
constexpr uint32_t V22_HEAD_LEN = 15;
// Signed-form layout.
constexpr uint32_t V21_SIGN_LEN = 16;
constexpr uint32_t V21_HEAD_LEN = 3 + V21_SIGN_LEN;
constexpr size_t V21_VER_MAX = 10; // characters of the version text in the signature

// A frame of this length or less is refused by the version switch.
constexpr int32_t MIN_FRAME_LEN = 14;

constexpr uint32_t AES_BLOCK = 16;
uint32_t get_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// The first three characters of ver (fewer when it is shorter), the rest zero.
void put_version(uint8_t *p, const char *ver) {
    memset(p, 0, 3);
    memcpy(p, ver, strnlen(ver, 3));
}

// LAN payloads are always checked; cloud frames only while the time-check switch is on.
int replay_check(uint8_t target, uint32_t source, uint32_t seq) {
    int ret = target == DP_CMD_LAN ? mqc_seq_ring_check(source, seq) : mqc_seq_check(source, seq);
    if (ret != 0)
        PR_ERR("pcmcd check fails. %u %u", source, seq);
    else
        PR_TRACE("pcmcd check success! from %u %u", source, seq);
    return ret;
}

bool has_text(const char *s) { return s && *s; }

// {"protocol":P,"t":T,"data":D[,"s":S][,E]} in a new buffer; null without memory.
char *cloud_body(const char *data, const char *extra, int32_t protocol, const uint32_t *seq, size_t *len) {
    size_t size = strlen(data) + (has_text(extra) ? strlen(extra) + 1 : 0) + 60 + (seq ? 16 : 0);
    char *body = (char *)pal_malloc(size);
    if (!body) {
        PR_ERR("Malloc Fails %u", (unsigned)size);
        return nullptr;
    }
    int n = snprintf(body, size, "{\"protocol\":%d,\"t\":%u,\"data\":%s", protocol, uni_time_get_posix(), data);
    if (seq) n += snprintf(body + n, size - n, ",\"s\":%u", *seq);
    if (has_text(extra)) n += snprintf(body + n, size - n, ",%s", extra);
    n += snprintf(body + n, size - n, "}");
    *len = (size_t)n;
    return body;
}

// The object D with ,"t":T[,"s":S] put in place of its last "}" (no comma after an empty object).
// -1 when D has no "}", -3 without memory.
int lan_body(const char *data, const uint32_t *seq, char **body, size_t *len) {
    const char *brace = strrchr(data, '}');
    if (!brace) {
        PR_ERR("Find last } fails %u", (unsigned)strlen(data));
        return -1;
    }
    size_t keep = (size_t)(brace - data);
    size_t size = keep + 60;
    char *b = (char *)pal_malloc(size);
    if (!b) {
        PR_ERR("Malloc Fails %u", (unsigned)size);
        return -3;
    }
    memcpy(b, data, keep);
    size_t last = keep;
    while (last > 0 && (unsigned char)data[last - 1] <= ' ') last--;
    bool empty = last > 0 && data[last - 1] == '{';
    int n = (int)keep;
    n += snprintf(b + n, size - n, "%s\"t\":%u", empty ? "" : ",", uni_time_get_posix());
    if (seq) n += snprintf(b + n, size - n, ",\"s\":%u", *seq);
    n += snprintf(b + n, size - n, "}");
    *body = b;
    *len = (size_t)n;
    return 0;
}

// MD5 over "data=" B "||" label ver "||" K; the hex of digest bytes 4..11.
int v21_sign(uint8_t target, const char *ver, const char *b64, size_t b64_len, const char *key,
             char out[V21_SIGN_LEN + 1]) {
    const char *label = target == DP_CMD_MQ ? "pv=" : "lpv=";
    size_t ver_len = strnlen(ver, V21_VER_MAX);
    size_t key_len = strnlen(key, COM_KEY_LEN);
    size_t size = 5 + b64_len + 2 + strlen(label) + ver_len + 2 + key_len;
    char *text = (char *)pal_malloc(size);
    if (!text) return -3;
    size_t n = 0;
    memcpy(text + n, "data=", 5), n += 5;
    memcpy(text + n, b64, b64_len), n += b64_len;
    memcpy(text + n, "||", 2), n += 2;
    memcpy(text + n, label, strlen(label)), n += strlen(label);
    memcpy(text + n, ver, ver_len), n += ver_len;
    memcpy(text + n, "||", 2), n += 2;
    memcpy(text + n, key, key_len), n += key_len;
    uint8_t digest[16];
    mbedtls_md5_ret((const uint8_t *)text, n, digest);
    pal_free(text);
    uni_bytes2hexstr_case(out, digest + 4, 8, 0);
    return 0;
}

// AES-128-GCM with a 12-byte IV, 12 bytes of additional data and a 16-byte tag appended to the
// ciphertext (encrypt: out holds ilen + 16; decrypt: in holds the ciphertext and the tag).
int gcm_crypt(bool encrypt, const uint8_t key[COM_KEY_LEN], const uint8_t *iv, const uint8_t *aad,
              const uint8_t *in, size_t ilen, uint8_t *out, size_t out_size, size_t *olen) {
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    int ret = mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_GCM));
    if (ret == 0) ret = mbedtls_cipher_setkey(&ctx, key, 128, encrypt ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT);
    if (ret == 0) {
        if (encrypt)
            ret = mbedtls_cipher_auth_encrypt_ext(&ctx, iv, V23_NONCE_LEN, aad, V23_HEAD_LEN, in, ilen, out, out_size,
                                                  olen, V23_TAG_LEN);
        else
            ret = mbedtls_cipher_auth_decrypt_ext(&ctx, iv, V23_NONCE_LEN, aad, V23_HEAD_LEN, in, ilen, out, out_size,
                                                  olen, V23_TAG_LEN);
    }
    mbedtls_cipher_free(&ctx);
    return ret;
}

} // namespace

size_t com_key16(const char *key, uint8_t out[COM_KEY_LEN]) {
    memset(out, 0, COM_KEY_LEN);
    size_t n = strnlen(key, COM_KEY_LEN);
    memcpy(out, key, n);
    return n;
}

int com_aes128_ecb_encode(const uint8_t *in, uint32_t len, const uint8_t key[COM_KEY_LEN], uint8_t **out,
                          uint32_t *out_len) {
    *out = nullptr;
    uint32_t pad = AES_BLOCK - len % AES_BLOCK;
    uint32_t total = len + pad;
    uint8_t *buf = (uint8_t *)pal_malloc(total);
    if (!buf) return -3;
    if (len) memcpy(buf, in, len);
    memset(buf + len, (int)pad, pad);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mbedtls_aes_setkey_enc(&aes, key, 128);
    for (uint32_t i = 0; ret == 0 && i < total; i += AES_BLOCK)
        ret = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, buf + i, buf + i);
    mbedtls_aes_free(&aes);
    if (ret != 0) {
        pal_free(buf);
        return ret;
    }
    *out = buf;
    *out_len = total;
    return 0;
}

int com_aes128_ecb_decode(const uint8_t *in, uint32_t len, const uint8_t key[COM_KEY_LEN], uint8_t **out) {
    *out = nullptr;
    if (len % AES_BLOCK) return -2;
    uint8_t *buf = (uint8_t *)pal_malloc(len + 1);
    if (!buf) return -3;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mbedtls_aes_setkey_dec(&aes, key, 128);
    for (uint32_t i = 0; ret == 0 && i < len; i += AES_BLOCK)
        ret = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, in + i, buf + i);
    mbedtls_aes_free(&aes);
    if (ret != 0) {
        pal_free(buf);
        return ret;
    }
    buf[len] = '\0';
    *out = buf;
    return 0;
}

void com_md5_hex(const uint8_t *in, size_t len, char out[33]) {
    uint8_t digest[16];
    mbedtls_md5_ret(in, len, digest);
    uni_bytes2hexstr_case(out, digest, 16, 0);
}

// ---------------------------------------------------------------------------------------------
// "2.3".

int com_protocol_pack_v23_ext(uint8_t target, const char *ver, const char *data, const char *extra,
                              int32_t protocol, uint32_t seq, const char *key, uint8_t **out, int32_t *out_len) {
    if (out) *out = nullptr;
    (void)target;
    if (!ver || !data || !key || !out || !out_len) {
        PR_ERR("Invalid Param");
        return -2;
    }
    size_t body_len = 0;
    char *body = cloud_body(data, extra, protocol, nullptr, &body_len);
    if (!body) return -3;
    size_t frame_len = body_len + V23_OVERHEAD;
    uint8_t *frame = (uint8_t *)pal_malloc(frame_len);
    if (!frame) {
        pal_free(body);
        return -3;
    }
    memset(frame, 0, frame_len);
    put_version(frame, ver);
    uni_put_be32(frame + 3, seq);
    uni_put_be32(frame + 7, 1);
    uni_random_string((char *)frame + V23_HEAD_LEN, V23_NONCE_LEN);
    uint8_t k[COM_KEY_LEN];
    com_key16(key, k);
    size_t olen = 0;
    int ret = gcm_crypt(true, k, frame + V23_HEAD_LEN, frame, (const uint8_t *)body, body_len, frame + V23_DATA_OFS,
                        body_len + V23_TAG_LEN, &olen);
    pal_free(body);
    if (ret != 0) {
        PR_ERR("mbedtls_cipher_auth_encrypt_wrapper:0x%x", (unsigned)-ret);
        pal_free(frame);
        return ret;
    }
    *out = frame;
    *out_len = (int32_t)(body_len + V23_OVERHEAD);
    return 0;
}

int com_protocol_pack_v23(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          const char *key, uint8_t **out, int32_t *out_len) {
    return com_protocol_pack_v23_ext(target, ver, data, nullptr, protocol, seq, key, out, out_len);
}

int com_protocol_parse_v23_ext(uint8_t target, const uint8_t *data, int32_t len, const char *key, int replay,
                               char **out) {
    if (out) *out = nullptr;
    if (!data || !key || !out || len < 0) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (len < 3 || memcmp(data, "2.3", 3) != 0) {
        PR_ERR("verison error, must pv2.3");
        return COM_PROTOCOL_ERR_FRAME;
    }
    if (len >= (int32_t)V23_HEAD_LEN && data[11] != 0) {
        PR_ERR("reserve_field must clean zore");
        return COM_PROTOCOL_ERR_FRAME;
    }
    // Too short for header, nonce and tag: nothing to decrypt.
    if (len < (int32_t)V23_OVERHEAD) {
        PR_ERR("frame too short %d", len);
        return -3;
    }
    size_t n = (size_t)len - V23_OVERHEAD;
    uint8_t *plain = (uint8_t *)pal_malloc(n + 1);
    if (!plain) {
        PR_ERR("%s null", "ec_data");
        return -3;
    }
    uint8_t k[COM_KEY_LEN];
    com_key16(key, k);
    size_t olen = 0;
    int ret = gcm_crypt(false, k, data + V23_HEAD_LEN, data, data + V23_DATA_OFS, n + V23_TAG_LEN, plain, n + 1,
                        &olen);
    if (ret != 0) {
        PR_ERR("mbedtls_cipher_auth_decrypt_wrapper:0x%x", (unsigned)-ret);
        pal_free(plain);
        return ret;
    }
    // Only an authenticated frame reaches the ring.
    if (replay) {
        ret = replay_check(target, get_be32(data + 7), get_be32(data + 3));
        if (ret != 0) {
            pal_free(plain);
            return ret;
        }
    }
    plain[n] = '\0';
    *out = (char *)plain;
    return 0;
}

int com_protocol_parse_v23(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out) {
    (void)ver; // the frame's own version is checked
    return com_protocol_parse_v23_ext(target, data, len, key, 1, out);
}

// ---------------------------------------------------------------------------------------------
// "3.5".

int com_protocol_pack_v35(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          const char *key, uint8_t **out, int32_t *out_len) {
    if (out) *out = nullptr;
    (void)key;
    if (!ver || !data || !out || !out_len) {
        PR_ERR("Invalid Param");
        return -2;
    }
    PR_DEBUG("To:%d src len:%u pro:%d num:%u", target, (unsigned)strlen(data), protocol, seq);
    size_t body_len = 0;
    char *body = cloud_body(data, nullptr, protocol, nullptr, &body_len);
    if (!body) return -3;
    PR_DEBUG("After Pack len:%u offset:%u", (unsigned)body_len, (unsigned)V35_HEAD_LEN);
    uint8_t *frame = (uint8_t *)pal_malloc(body_len + V35_HEAD_LEN);
    if (!frame) {
        pal_free(body);
        return -3;
    }
    memset(frame, 0, V35_HEAD_LEN);
    put_version(frame, ver);
    uni_put_be32(frame + 7, seq);
    uni_put_be32(frame + 11, 1);
    memcpy(frame + V35_HEAD_LEN, body, body_len);
    pal_free(body);
    *out = frame;
    *out_len = (int32_t)(body_len + V35_HEAD_LEN);
    return 0;
}

int com_protocol_parse_v35(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out) {
    if (out) *out = nullptr;
    (void)ver;
    (void)key;
    if (!data || !out || len < (int32_t)V35_HEAD_LEN) {
        PR_ERR("Invalid Param");
        return -2;
    }
    int ret = replay_check(target, get_be32(data + 11), get_be32(data + 7));
    if (ret != 0) return ret;
    size_t n = (size_t)len - V35_HEAD_LEN;
    char *body = (char *)pal_malloc(n + 1);
    if (!body) return -3;
    memcpy(body, data + V35_HEAD_LEN, n);
    body[n] = '\0';
    *out = body;
    return 0;
}

namespace {

// The body of an older form for the target, encrypted with AES-128-ECB under the 16-byte key
// form; seq, when given, goes into the body as "s".
int ecb_body(uint8_t target, const char *data, const char *extra, int32_t protocol, const uint32_t *seq,
             const char *key, uint8_t **cipher, uint32_t *clen) {
    char *body = nullptr;
    size_t body_len = 0;
    if (target == DP_CMD_MQ) {
        body = cloud_body(data, extra, protocol, seq, &body_len);
        if (!body) return -3;
    } else if (target == DP_CMD_LAN) {
        int ret = lan_body(data, seq, &body, &body_len);
        if (ret != 0) return ret;
    } else {
        PR_ERR("Invlaid Cmd:%d", target);
        return -1;
    }
    uint8_t k[COM_KEY_LEN];
    com_key16(key, k);
    int ret = com_aes128_ecb_encode((const uint8_t *)body, (uint32_t)body_len, k, cipher, clen);
    pal_free(body);
    if (ret != 0) PR_ERR("aes128_ecb_encode error:%d", ret);
    return ret;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Signed form "2.1" / "3.1".

int com_protocol_pack_v21_ext(uint8_t target, const char *ver, const char *data, const char *extra,
                              int32_t protocol, uint32_t seq, const char *key, uint8_t **out, int32_t *out_len) {
    if (out) *out = nullptr;
    if (!ver || !data || !key || !out || !out_len) {
        PR_ERR("Invalid Param");
        return -2;
    }
    uint8_t *cipher = nullptr;
    uint32_t clen = 0;
    int ret = ecb_body(target, data, extra, protocol, &seq, key, &cipher, &clen);
    if (ret != 0) return ret;
    size_t b64_room = 4 * ((clen + 2) / 3) + 1;
    uint8_t *frame = (uint8_t *)pal_malloc(V21_HEAD_LEN + b64_room);
    if (!frame) {
        pal_free(cipher);
        return -3;
    }
    memset(frame, 0, V21_HEAD_LEN + b64_room);
    size_t b64_len = 0;
    ret = mbedtls_base64_encode(frame + V21_HEAD_LEN, b64_room, &b64_len, cipher, clen);
    pal_free(cipher);
    char sign[V21_SIGN_LEN + 1];
    if (ret == 0) ret = v21_sign(target, ver, (const char *)frame + V21_HEAD_LEN, b64_len, key, sign);
    if (ret != 0) {
        PR_ERR("base64 or sign fails:%d", ret);
        pal_free(frame);
        return ret == -3 ? -3 : -1;
    }
    put_version(frame, ver);
    memcpy(frame + 3, sign, V21_SIGN_LEN);
    *out = frame;
    *out_len = (int32_t)(V21_HEAD_LEN + b64_len);
    return 0;
}

int com_protocol_pack_v21(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          const char *key, uint8_t **out, int32_t *out_len) {
    return com_protocol_pack_v21_ext(target, ver, data, nullptr, protocol, seq, key, out, out_len);
}

int com_protocol_parse_v21(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out) {
    if (out) *out = nullptr;
    if (!ver || !data || !key || !out || len < (int32_t)V21_HEAD_LEN) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (target != DP_CMD_MQ && target != DP_CMD_LAN) {
        PR_ERR("Invlaid Cmd:%d", target);
        return -1;
    }
    PR_TRACE("2.1_3.1 From:%d Len:%d", target, len);
    const char *b64 = (const char *)data + V21_HEAD_LEN;
    size_t b64_len = (size_t)len - V21_HEAD_LEN;
    uint8_t *cipher = (uint8_t *)pal_malloc((size_t)len);
    if (!cipher) {
        PR_ERR("Malloc %d Fails", len);
        return -3;
    }
    size_t clen = 0;
    int ret = mbedtls_base64_decode(cipher, (size_t)len, &clen, (const uint8_t *)b64, b64_len);
    if (ret != 0) {
        PR_ERR("base64 decode fails:-0x%x", (unsigned)-ret);
        pal_free(cipher);
        return -1;
    }
    uint8_t k[COM_KEY_LEN];
    com_key16(key, k);
    uint8_t *plain = nullptr;
    ret = com_aes128_ecb_decode(cipher, (uint32_t)clen, k, &plain);
    pal_free(cipher);
    if (ret != 0) {
        PR_ERR("aes128_ecb_decode error:%d", ret);
        return ret;
    }
    char sign[V21_SIGN_LEN + 1];
    ret = v21_sign(target, ver, b64, b64_len, key, sign);
    if (ret != 0 || memcmp(sign, data + 3, V21_SIGN_LEN) != 0) {
        // The expected signature is not logged: it would forge any text sent to the gateway.
        PR_ERR("md5 check not match");
        pal_free(plain);
        return ret == -3 ? -3 : -1;
    }
    *out = (char *)plain;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CRC form "2.2".

int com_protocol_pack_v22_ext(uint8_t target, const char *ver, const char *data, const char *extra,
                              int32_t protocol, uint32_t seq, uint32_t src, const char *key, uint8_t **out,
                              int32_t *out_len) {
    if (out) *out = nullptr;
    if (!ver || !data || !key || !out || !out_len) {
        PR_ERR("Invalid Param");
        return -2;
    }
    uint8_t *cipher = nullptr;
    uint32_t clen = 0;
    int ret = ecb_body(target, data, extra, protocol, nullptr, key, &cipher, &clen);
    if (ret != 0) return ret;
    uint8_t *frame = (uint8_t *)pal_malloc(V22_HEAD_LEN + clen);
    if (!frame) {
        pal_free(cipher);
        return -3;
    }
    memset(frame, 0, V22_HEAD_LEN);
    put_version(frame, ver);
    uni_put_be32(frame + 7, seq);
    uni_put_be32(frame + 11, src);
    memcpy(frame + V22_HEAD_LEN, cipher, clen);
    pal_free(cipher);
    uint32_t total = V22_HEAD_LEN + clen;
    if (target == DP_CMD_MQ) uni_put_be32(frame + 3, (uint32_t)crc32(0L, frame + 7, total - 7));
    *out = frame;
    *out_len = (int32_t)total;
    return 0;
}

int com_protocol_pack_v22(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          uint32_t src, const char *key, uint8_t **out, int32_t *out_len) {
    return com_protocol_pack_v22_ext(target, ver, data, nullptr, protocol, seq, src, key, out, out_len);
}

int com_protocol_parse_v22(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out) {
    if (out) *out = nullptr;
    (void)ver;
    if (!data || !key || !out || len < (int32_t)V22_HEAD_LEN) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (target != DP_CMD_MQ && target != DP_CMD_LAN) {
        PR_ERR("Invlaid Cmd:%d", target);
        return -1;
    }
    if (target == DP_CMD_MQ) {
        uint32_t want = get_be32(data + 3);
        uint32_t got = (uint32_t)crc32(0L, data + 7, (uInt)(len - 7));
        if (want != got) {
            PR_ERR("crc check fails %x %x", want, got);
            return COM_PROTOCOL_ERR_CRC;
        }
    }
    uint8_t k[COM_KEY_LEN];
    com_key16(key, k);
    uint8_t *plain = nullptr;
    uint32_t n = (uint32_t)len - V22_HEAD_LEN;
    int ret = com_aes128_ecb_decode(data + V22_HEAD_LEN, n, k, &plain);
    if (ret != 0) {
        PR_ERR("aes128_ecb_decode error:%d", ret);
        return ret;
    }
    uint32_t first = 0;
    while (first < n && plain[first] <= ' ') first++;
    if (first >= n || plain[first] != '{') {
        PR_ERR("find first { fails");
        pal_free(plain);
        return -1;
    }
    uint32_t last = n;
    while (last > first && plain[last - 1] != '}') last--;
    if (last == first) {
        PR_ERR("find last } fails %u", n);
        pal_free(plain);
        return -1;
    }
    plain[last] = '\0';
    *out = (char *)plain;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Version switch and entry points.

int com_protocol_pack_by_ver(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                             const char *key, uint8_t **out, int32_t *out_len) {
    if (out) *out = nullptr;
    if (!data || !out || !out_len || !key) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (target == DP_CMD_MQ) {
        if (!ver || strcmp(ver, "2.3") != 0) {
            PR_ERR("Data To MQTT But No Match Parse %s", ver ? ver : "");
            return -1;
        }
        PR_TRACE("Data To MQTT AND V=2.3");
        return com_protocol_pack_v23(target, ver, data, protocol, seq, key, out, out_len);
    }
    if (target == DP_CMD_LAN) {
        if (!ver || strcmp(ver, "3.5") != 0) {
            PR_ERR("Data To LAN But No Match Parse %s", ver ? ver : "");
            return -1;
        }
        PR_TRACE("Data To LAN AND V=3.5");
        return com_protocol_pack_v35(target, ver, data, protocol, seq, key, out, out_len);
    }
    PR_ERR("Invlaid Cmd:%d", target);
    return -1;
}

int com_protocol_parse_by_ver(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                              char **out) {
    if (out) *out = nullptr;
    if (!data || len <= MIN_FRAME_LEN || !out || !key) {
        PR_ERR("data is NULL OR Len Invalid %d", len);
        return -2;
    }
    if (target == DP_CMD_MQ) {
        if (!ver || strcmp(ver, "2.3") != 0) {
            PR_ERR("Data From MQTT But No Match Parse %s", ver ? ver : "");
            return -1;
        }
        PR_TRACE("Data From MQTT AND V=2.3");
        return com_protocol_parse_v23(target, ver, data, len, key, out);
    }
    if (target == DP_CMD_LAN) {
        if (!ver || strcmp(ver, "3.5") != 0) {
            PR_ERR("Data From LAN But No Match Parse %s", ver ? ver : "");
            return -1;
        }
        PR_TRACE("Data From LAN AND V=3.5");
        return com_protocol_parse_v35(target, ver, data, len, key, out);
    }
    PR_ERR("Invlaid Cmd:%d", target);
    return -1;
}

namespace {

// The gateway's own version text for the target, or null for another target.
const char *own_version(uint8_t target) {
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    if (target == DP_CMD_MQ) return di->pv;
    if (target == DP_CMD_LAN) return di->lpv;
    return nullptr;
}

} // namespace

int pack_data_with_cmd(uint8_t target, const char *data, int32_t protocol, uint32_t seq, uint8_t **out,
                       int32_t *out_len) {
    return com_protocol_pack_by_ver(target, own_version(target), data, protocol, seq, kora_iot_get_gw_actv()->lckey,
                                    out, out_len);
}

int parse_data_with_cmd(uint8_t target, const uint8_t *data, int32_t len, char **out) {
    return com_protocol_parse_by_ver(target, own_version(target), data, len, kora_iot_get_gw_actv()->lckey, out);
}
