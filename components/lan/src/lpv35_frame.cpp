// The 3.5 LAN frame codec: AES-128-GCM over the payload, the 14 header bytes as additional data.
#include "lan_frame.h"
#include "lan_frame_priv.h"

#include <string.h>

#include <atomic>

#include "lan_crypto.h"
#include "lan_net_svr_key.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

#define LPV35_OFF_SEQ 6
#define LPV35_OFF_CMD 10
#define LPV35_OFF_LEN 14
#define LPV35_OFF_NONCE 18
#define LPV35_OFF_DATA 30
#define LPV35_AAD_OFF 4
#define LPV35_AAD_LEN 14

std::atomic<int> s_quiet{0};

} // namespace

void lpv35_frame_quiet_set(int quiet) { s_quiet = quiet ? 1 : 0; }

uint32_t lpv35_frame_buffer_size(const lpv35_frame *frame)
{
    return frame ? frame->data_len + LPV35_FRAME_OVERHEAD : 0;
}

int lpv35_write(const uint8_t *key, uint32_t key_len, uint32_t seq, uint32_t cmd, const uint8_t *data,
                uint32_t len, uint8_t *out, uint32_t *out_len, int codec_module)
{
    if (!key || !key_len || (!data && len) || !out || !out_len) {
        if (codec_module || !s_quiet.load())
            PR_ERR("PARAM ERROR");
        return -2;
    }
    if (len > UINT32_MAX - LPV35_FRAME_OVERHEAD)
        return -2;
    memcpy(out, kHead35, 4);
    out[4] = 0;
    out[5] = 0;
    lan_put_be32(out + LPV35_OFF_SEQ, seq);
    lan_put_be32(out + LPV35_OFF_CMD, cmd);
    lan_put_be32(out + LPV35_OFF_LEN, len + LPV35_FRAME_LEN_MIN);
    uint8_t *nonce = out + LPV35_OFF_NONCE;
    int ret = lan_random_mod255(nonce, LAN_GCM_NONCE_LEN);
    if (ret != 0) {
        PR_ERR("random err:%d", ret);
        return ret < 0 ? ret : -1;
    }
    ret = lan_gcm_encrypt(key, key_len, nonce, out + LPV35_AAD_OFF, LPV35_AAD_LEN, data, len, out + LPV35_OFF_DATA,
                          out + LPV35_OFF_DATA + len);
    if (ret != 0) {
        if (codec_module)
            PR_ERR("mbedtls_cipher_auth_encrypt_wrapper: 0x%x", -ret);
        else
            PR_ERR("mbedtls_cipher_auth_encrypt_wrapper:0x%x", -ret);
        return ret;
    }
    memcpy(out + LPV35_OFF_DATA + len + LAN_GCM_TAG_LEN, kTail35, 4);
    *out_len = len + LPV35_FRAME_OVERHEAD;
    return 0;
}

int lpv35_read(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint32_t in_len, uint32_t *seq,
               uint32_t *cmd, uint8_t **data, uint32_t *data_len, int codec_module)
{
    if (in_len < 8 || memcmp(in, kHead35, 4) || memcmp(in + in_len - 4, kTail35, 4)) {
        PR_ERR("LPV35 HEAD OR TAIL ERROR");
        return LAN_FRAME_ERR_HEAD_TAIL;
    }
    // The length is checked against what came before anything is allocated; len below 28 would
    // give a negative ciphertext length.
    if (in_len < LPV35_FRAME_OVERHEAD) {
        PR_ERR("length error, length:%u", in_len);
        return -1;
    }
    *seq = lan_get_be32(in + LPV35_OFF_SEQ);
    *cmd = lan_get_be32(in + LPV35_OFF_CMD);
    PR_DEBUG("type:0x%x", *cmd);
    uint64_t len = lan_get_be32(in + LPV35_OFF_LEN);
    if (len < LPV35_FRAME_LEN_MIN || len + 22 != in_len) {
        PR_ERR("length error, length:%u", in_len);
        return -1;
    }
    uint32_t n = (uint32_t)len - LPV35_FRAME_LEN_MIN;
    uint8_t *plain = (uint8_t *)pal_calloc(1, (size_t)n + 1);
    if (!plain) {
        if (codec_module)
            PR_ERR("Malloc err.");
        else
            PR_ERR("%s null", "output->data");
        return -3;
    }
    int ret = lan_gcm_decrypt(key, key_len, in + LPV35_OFF_NONCE, in + LPV35_AAD_OFF, LPV35_AAD_LEN,
                              in + LPV35_OFF_DATA, n, in + LPV35_OFF_DATA + n, plain);
    if (ret != 0) {
        if (!codec_module)
            PR_ERR("mbedtls_cipher_auth_decrypt_wrapper:0x%x", -ret);
        pal_free(plain);
        return ret;
    }
    *data = plain;
    *data_len = n;
    return 0;
}

int lpv35_frame_serialize(const uint8_t *key, uint32_t key_len, const lpv35_frame *frame, uint8_t *out,
                          uint32_t *out_len)
{
    if (!frame) {
        if (!s_quiet.load())
            PR_ERR("PARAM ERROR");
        return -2;
    }
    return lpv35_write(key, key_len, frame->seq, frame->cmd, frame->data, frame->data_len, out, out_len, 0);
}

int lpv35_frame_parse(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint32_t in_len, lpv35_frame *frame)
{
    if (!key || !key_len || !in || !in_len || !frame) {
        PR_ERR("PARAM ERROR");
        return -2;
    }
    frame->data = nullptr;
    return lpv35_read(key, key_len, in, in_len, &frame->seq, &frame->cmd, &frame->data, &frame->data_len, 0);
}

int lpv35_frame_parse_json(const uint8_t *in, uint32_t in_len, const uint8_t *key, char **out)
{
    if (!out) {
        PR_ERR("PARAM ERROR");
        return -2;
    }
    if (!key) {
        lan_net_svr_key_once();
        key = lan_net_svr_key_get();
    }
    lpv35_frame f = {};
    int ret = lpv35_frame_parse(key, LAN_KEY_LEN, in, in_len, &f);
    if (ret != 0) {
        PR_ERR("lpv35_frame_parse fail:%d", ret);
        return ret;
    }
    // The parse buffer is already zero-terminated: it serves as the copy.
    char *text = (char *)f.data;
    char *last = nullptr;
    for (uint32_t i = f.data_len; i > 0 && !last; i--)
        if (text[i - 1] == '}')
            last = text + i - 1;
    if (!last) {
        PR_ERR("find last } fails %d", -1);
        pal_free(text);
        return -1;
    }
    last[1] = 0;
    PR_TRACE("lan parse decode buf len:%u", (unsigned)strlen(text)); // may hold a password or token
    *out = text;
    return (int)f.data_len;
}

int lpv35_frame_build(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_len, const uint8_t *key,
                      uint32_t cmd)
{
    if (!out || !out_len || len > UINT32_MAX - LPV35_FRAME_OVERHEAD) {
        PR_ERR("PARAM ERROR");
        return -2;
    }
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)len + LPV35_FRAME_OVERHEAD);
    if (!buf)
        return -3;
    int ret = lpv35_write(key, LAN_KEY_LEN, 0, cmd, payload, len, buf, out_len, 0);
    if (ret != 0) {
        pal_free(buf);
        return ret;
    }
    *out = buf;
    return 0;
}
