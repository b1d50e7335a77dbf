// The engineering "3.3" frame: the build shares the cloud link's LAN form of the "3.3" frame; the
// parse checks the padding itself so that a damaged frame or another key is refused at once.
#include "lpv33_frame.h"

#include <string.h>

#include <mbedtls/aes.h>

#include "com_protocol.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

#define AES_BLK 16
#define LPV33_SRC_WORD 1
#define LPV33_ERR_PAD (-5)

// The local key as 16 key bytes (a shorter key is padded with zeros).
void local_key16(uint8_t k[AES_BLK])
{
    memset(k, 0, AES_BLK);
    const char *lk = get_gw_local_key();
    if (lk)
        memcpy(k, lk, strnlen(lk, AES_BLK));
}

// AES-128-ECB decryption and PKCS#7 removal: 0 with a new buffer of *plen bytes and a zero behind.
int ecb_pkcs7_decode(const uint8_t *in, uint32_t len, const uint8_t key[AES_BLK], uint8_t **out, uint32_t *plen)
{
    if (len == 0 || len % AES_BLK)
        return -2;
    uint8_t *buf = (uint8_t *)pal_malloc(len + 1);
    if (!buf)
        return -3;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int r = mbedtls_aes_setkey_dec(&aes, key, 128);
    for (uint32_t i = 0; r == 0 && i < len; i += AES_BLK)
        r = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, in + i, buf + i);
    mbedtls_aes_free(&aes);
    if (r == 0) {
        uint8_t pad = buf[len - 1];
        if (pad == 0 || pad > AES_BLK)
            r = LPV33_ERR_PAD;
        for (uint32_t i = 1; r == 0 && i <= pad; i++)
            if (buf[len - i] != pad)
                r = LPV33_ERR_PAD;
        if (r == 0) {
            *plen = len - pad;
            buf[*plen] = 0;
        }
    }
    if (r != 0) {
        pal_free(buf);
        return r;
    }
    *out = buf;
    return 0;
}

} // namespace

int lpv33_frame_parse(uint8_t src, const uint8_t *data, uint32_t len, char **out)
{
    if (out)
        *out = nullptr;
    if (!data || !out || len < LPV33_HEAD_LEN) {
        PR_ERR("data is NULL OR Len Invalid %d", (int)len);
        return -2;
    }
    if (src != LPV33_SRC_LAN) {
        PR_ERR("Invlaid Cmd:%d", src);
        return -1;
    }
    PR_TRACE("Data From LAN AND V=3.3");
    uint8_t k[AES_BLK];
    local_key16(k);
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    int r = ecb_pkcs7_decode(data + LPV33_HEAD_LEN, len - LPV33_HEAD_LEN, k, &plain, &n);
    memset(k, 0, sizeof k);
    if (r != 0) {
        PR_ERR("aes128_ecb_decode error:%d", r);
        return r;
    }
    int last = uni_strrchr_before((const char *)plain, 0, '}');
    if (last < 0) {
        PR_ERR("find last } fails %d", last);
        pal_free(plain);
        return -1;
    }
    plain[last + 1] = 0;
    PR_DEBUG("decode buf len:%u", (unsigned)(last + 1)); // a tool's request may carry keys
    *out = (char *)plain;
    return 0;
}

int lpv33_frame_serialize(uint8_t src, const char *text, uint32_t protocol, uint32_t seq, uint8_t **out,
                          uint32_t *out_len)
{
    (void)protocol;
    if (out)
        *out = nullptr;
    if (!text || !out || !out_len) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (src != LPV33_SRC_LAN) {
        PR_ERR("Invlaid Cmd:%d", src);
        return -1;
    }
    PR_TRACE("Data To LAN AND V=3.3");
    const char *lk = get_gw_local_key();
    int32_t n = 0;
    int r = com_protocol_pack_v22(DP_CMD_LAN, "3.3", text, 0, seq, LPV33_SRC_WORD, lk ? lk : "", out, &n);
    if (r == 0)
        *out_len = (uint32_t)n;
    return r;
}
