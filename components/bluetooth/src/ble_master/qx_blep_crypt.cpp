// V4 frame encryption: key modes, pad and IV rules, pack-and-encrypt, decrypt-and-unpack, the
// pairing payloads and the small ciphers used on advertising data. Key material never reaches a log.
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <string.h>

#include "ble_master_owner.h"
#include "pal_log.h"
#include "pal_system.h"
#include "qx_blep.h"
#include "uni_utilities.h"

static const char k_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int qx_blep_md5(const uint8_t *in, uint32_t len, uint8_t out[16])
{
    mbedtls_md5_ret(in, len, out);
    return 0;
}

// Random IVs come from the gateway's random source, one byte per character.
void qx_blep_rand_str(uint8_t *out, uint32_t n)
{
    if (!out || !n)
        return;
    uni_random_bytes(out, n);
    for (uint32_t i = 0; i < n; i++)
        out[i] = (uint8_t)k_alphabet[out[i] % 62];
}

uint16_t qx_blep_pad16(uint8_t *buf, uint16_t len)
{
    uint8_t n = (uint8_t)(16 - (len % 16));
    if (n == 16)
        return len;
    memset(buf + len, n, n);
    return (uint16_t)(len + n);
}

static int aes_cbc(int mode, const uint8_t key[16], const uint8_t iv_in[16], const uint8_t *in, uint32_t len,
                   uint8_t *out)
{
    if (len % 16)
        return -1;
    if (len == 0)
        return 1;
    mbedtls_aes_context ctx;
    uint8_t iv[16];
    memcpy(iv, iv_in, 16);
    mbedtls_aes_init(&ctx);
    int r = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128) : mbedtls_aes_setkey_dec(&ctx, key, 128);
    if (r == 0)
        r = mbedtls_aes_crypt_cbc(&ctx, mode, len, iv, in, out);
    mbedtls_aes_free(&ctx);
    return r == 0 ? 1 : -1;
}

static const uint8_t k_zero_iv[16] = {0};

int qx_blep_aes_cbc_enc(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out)
{
    return aes_cbc(MBEDTLS_AES_ENCRYPT, key, k_zero_iv, in, len, out);
}

int qx_blep_aes_cbc_dec(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out)
{
    return aes_cbc(MBEDTLS_AES_DECRYPT, key, k_zero_iv, in, len, out);
}

int qx_blep_md5_key(const uint8_t *in, uint32_t len, uint8_t key[16])
{
    qx_blep_md5(in, len > 64 ? 64 : len, key);
    return 1;
}

int qx_blep_id_decrypt(const uint8_t *material, uint32_t len, const uint8_t in[16], uint8_t out[16])
{
    uint8_t key[16];
    qx_blep_md5_key(material, len, key);
    int r = aes_cbc(MBEDTLS_AES_DECRYPT, key, key, in, 16, out);
    memset(key, 0, sizeof(key));
    return r;
}

void qx_blep_hex_lower(const uint8_t *in, uint32_t n, char *out)
{
    static const char d[] = "0123456789abcdef";
    for (uint32_t i = 0; i < n; i++) {
        out[2 * i] = d[in[i] >> 4];
        out[2 * i + 1] = d[in[i] & 15];
    }
    out[2 * n] = 0;
}

// The hex text of n bytes and its zero at out + 1, padded by the pad rule: the padded length, or 0
// when n is 128 or more or the padded length reaches 256 (it must fit out[0]).
static uint32_t hex_text_padded(const uint8_t *in, uint32_t n, uint8_t *out)
{
    if (n >= 128)
        return 0;
    uint32_t text = 2 * n + 1;
    uint32_t padded = (text % 16) ? text + 16 - text % 16 : text;
    if (padded >= 256)
        return 0;
    qx_blep_hex_lower(in, n, (char *)out + 1);
    qx_blep_pad16(out + 1, (uint16_t)text);
    return padded;
}

int qx_blep_hex_ecb_enc(const uint8_t key[16], const uint8_t *in, uint32_t n, uint8_t *out)
{
    if (!key || !in || !out)
        return -1;
    uint32_t padded = hex_text_padded(in, n, out);
    if (!padded)
        return -1;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int r = mbedtls_aes_setkey_enc(&ctx, key, 128);
    for (uint32_t off = 0; r == 0 && off < padded; off += 16)
        r = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, out + 1 + off, out + 1 + off);
    mbedtls_aes_free(&ctx);
    out[0] = (uint8_t)padded;
    return r == 0 ? 1 : -1;
}

int qx_blep_hex_cbc_dec(const uint8_t key[16], const uint8_t *in, uint32_t n, uint8_t *out)
{
    if (!key || !in || !out)
        return -1;
    uint32_t padded = hex_text_padded(in, n, out);
    if (!padded || aes_cbc(MBEDTLS_AES_DECRYPT, key, k_zero_iv, out + 1, padded, out + 1) != 1)
        return -1;
    out[0] = (uint8_t)padded;
    return 1;
}

int qx_blep_rand_mac(const uint8_t block[32], uint8_t rand_out[16], uint8_t mac[16])
{
    if (!block || !rand_out || !mac)
        return -1;
    uint8_t buf[48], enc[48];
    qx_blep_rand_str(rand_out, 16);
    memcpy(buf, block, 32);
    memcpy(buf + 32, rand_out, 16);
    int r = aes_cbc(MBEDTLS_AES_ENCRYPT, block, k_zero_iv, buf, sizeof buf, enc);
    if (r == 1)
        memcpy(mac, enc + 32, 16);
    memset(buf, 0, sizeof buf);
    memset(enc, 0, sizeof enc);
    return r == 1 ? 0 : -1;
}

// Modes whose IV is the connect IV and whose key needs no device random.
static int mode_uses_conn_iv(uint8_t mode)
{
    return mode == 1 || mode == 4 || mode == 11 || mode == 14;
}

static int rand_nonzero(const ble_node_sec *sec)
{
    for (int i = 0; i < 6; i++)
        if (sec->dev_rand[i])
            return 1;
    return 0;
}

int qx_blep_gen_key(uint8_t mode, ble_node_sec *sec)
{
    if (!sec || mode > 15)
        return -1;
    if (mode == 0)
        return 1;
    if (mode == 1 || mode == 11) {
        memcpy(sec->gen_key, mode == 1 ? sec->conn_key : sec->secret_key_11, 16);
        return 1;
    }
    if (!mode_uses_conn_iv(mode) && !rand_nonzero(sec))
        return -1;
    uint8_t m[64];
    uint32_t n = 0;
    uint32_t lk = sec->login_key_16 ? 16 : 6;
    switch (mode) {
    case 2:
        if (sec->proto_ver > 0x0302)
            memcpy(m, sec->conn_key, 16);
        else
            qx_blep_md5(sec->info_key, sizeof(sec->info_key), m);
        memcpy(m + 16, sec->dev_rand, 6);
        n = 22;
        break;
    case 4:
        memcpy(m, sec->login_key, lk);
        n = lk;
        break;
    case 5:
        memcpy(m, sec->login_key, lk);
        memcpy(m + lk, sec->dev_rand, 6);
        n = lk + 6;
        break;
    case 12:
        memcpy(m, sec->secret_key_11, 16);
        memcpy(m + 16, sec->dev_rand, 6);
        n = 22;
        break;
    case 14:
    case 15:
        memcpy(m, sec->login_key, 16);
        memcpy(m + 16, sec->sec_key, 16);
        n = 32;
        if (mode == 15) {
            memcpy(m + 32, sec->dev_rand, 6);
            n = 38;
        }
        break;
    default: // 3, 6 to 10, 13
        return -1;
    }
    qx_blep_md5(m, n, sec->gen_key);
    memset(m, 0, sizeof(m));
    return 1;
}

// Encrypts the padded plain frame behind the mode byte and IV; n is the padded length.
static int seal(uint8_t *out, const uint8_t *plain, uint32_t n, uint8_t mode, const uint8_t key[16],
                const uint8_t iv[16])
{
    out[0] = mode;
    memcpy(out + 1, iv, 16);
    return aes_cbc(MBEDTLS_AES_ENCRYPT, key, iv, plain, n, out + QX_BLEP_ENC_HEAD) == 1 ? 0 : -1;
}

int qx_blep_pack_encrypt(const uint8_t *head, const uint8_t *data, uint32_t data_len, uint8_t *out,
                         uint32_t *out_len, uint8_t mode, ble_node_sec *sec)
{
    if (!out || !out_len || !sec)
        return -1;
    uint8_t plain[QX_BLEP_PACK_MAX];
    uint32_t n = sizeof(plain);
    if (qx_blep_pack_data(head, plain, &n, data, data_len) != 0)
        return -1;
    n = qx_blep_pad16(plain, (uint16_t)n);
    uint8_t iv[16];
    const uint8_t *key;
    int r;
    if (mode_uses_conn_iv(mode)) {
        r = qx_blep_gen_key(mode, sec) == 1 ? 0 : -1;
        memcpy(iv, sec->conn_iv, 16);
        key = sec->gen_key;
    } else if (mode == 2 || mode == 5 || mode == 12 || mode == 15) {
        qx_blep_rand_str(iv, 16);
        r = qx_blep_gen_key(mode, sec) == 1 ? 0 : -1;
        key = sec->gen_key;
    } else {
        qx_blep_rand_str(iv, 16);
        r = 0;
        key = sec->session_key;
    }
    if (r == 0)
        r = seal(out, plain, n, mode, key, iv);
    memset(plain, 0, sizeof(plain));
    if (r != 0)
        return -1;
    *out_len = n + QX_BLEP_ENC_HEAD;
    return 0;
}

int qx_blep_pack_session(const uint8_t *head, const uint8_t *data, uint32_t data_len, uint8_t *out,
                         uint32_t *out_len, const uint8_t key[16], int secure)
{
    if (!out || !out_len || !key)
        return -1;
    uint8_t *plain = (uint8_t *)pal_malloc(QX_BLEP_SESSION_PACK_MAX);
    if (!plain)
        return -1;
    uint32_t n = QX_BLEP_SESSION_PACK_MAX;
    int r = qx_blep_pack_data(head, plain, &n, data, data_len);
    if (r == 0 && kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble_send origin data", 64, plain, (int)n);
    if (r == 0) {
        n = qx_blep_pad16(plain, (uint16_t)n);
        // The caller's buffer must hold the mode byte, the IV and the padded frame.
        if (n > QX_BLEP_SESSION_PACK_MAX || *out_len < n + QX_BLEP_ENC_HEAD)
            r = -1;
    }
    if (r == 0) {
        uint8_t iv[16];
        qx_blep_rand_str(iv, 16);
        r = seal(out, plain, n, secure ? 15 : 5, key, iv);
    }
    if (r == 0)
        *out_len = n + QX_BLEP_ENC_HEAD;
    pal_free(plain);
    return r;
}

// Opens an encrypted frame into plain (QX_BLEP_RX_MAX bytes): the plain frame length, or a code.
static int open_frame(const qx_blep_rx_buf *buf, const uint8_t *key, uint8_t *plain, int session)
{
    uint32_t l = buf->len;
    if (l == 0 || l > QX_BLEP_RX_MAX)
        return session ? -2 : -1;
    if (buf->data[0] == 0) {
        memcpy(plain, buf->data + 1, l - 1);
        return (int)(l - 1);
    }
    if (!key) {
        if (!session)
            PR_ERR("key is null.");
        return -1;
    }
    if (l < QX_BLEP_ENC_HEAD) {
        if (!session)
            PR_ERR("Invalid packet len:%d.", (int)l);
        return -1;
    }
    uint32_t clen = l - QX_BLEP_ENC_HEAD;
    // A ciphertext that is no whole number of blocks yields no plaintext and fails its CRC below.
    if (clen % 16 != 0 || clen == 0) {
        clen = 0;
        memset(plain, 0, 16);
    } else {
        aes_cbc(MBEDTLS_AES_DECRYPT, key, buf->data + 1, buf->data + QX_BLEP_ENC_HEAD, clen, plain);
    }
    uint32_t flen = (uint32_t)(plain[10] << 8 | plain[11]) + QX_BLEP_FRAME_OVERHEAD;
    if (flen > QX_BLEP_RX_MAX) {
        if (session)
            PR_ERR("Invalid deolen:%d !!!!!!!!!!!!!!!!", (int)flen);
        return session ? -3 : -1;
    }
    // Bytes the frame claims beyond the plaintext read as zero (and fail the CRC).
    uint32_t have = clen < 16 ? 16 : clen;
    if (flen > have)
        memset(plain + have, 0, flen - have);
    if (session && kora_gw_bt_log_level_get() > LOG_LEVEL_DEBUG)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "ble_recv decode data", 64, plain, (int)flen);
    return (int)flen;
}

static int unpack_common(qx_blep_head *head, const qx_blep_rx_buf *buf, uint8_t *out, uint32_t *len,
                         const uint8_t *key, int session)
{
    if (!head || !buf || !out || !len)
        return -1;
    if (session && buf->len > QX_BLEP_RX_MAX) {
        PR_ERR("Invalid packet->len:%d", (int)buf->len);
        return -2;
    }
    uint8_t *plain = (uint8_t *)pal_malloc(QX_BLEP_RX_MAX);
    if (!plain) {
        PR_ERR("%s null", "deout");
        return -3;
    }
    int r = open_frame(buf, key, plain, session);
    uint32_t used = r > 0 ? (uint32_t)r : 16;
    if (r >= 0)
        r = session ? qx_blep_frame_decode_cmd(head, out, len, plain, (uint32_t)r)
                    : qx_blep_frame_decode(head, out, len, plain, (uint32_t)r);
    memset(plain, 0, used);
    pal_free(plain);
    return r;
}

int qx_blep_unpack_cmd(qx_blep_head *head, const qx_blep_rx_buf *buf, uint8_t *data, uint32_t *len,
                       const uint8_t *key)
{
    return unpack_common(head, buf, data, len, key, 0);
}

int qx_blep_unpack(qx_blep_head *head, const qx_blep_rx_buf *buf, uint8_t *out, uint32_t *len, const uint8_t *key)
{
    return unpack_common(head, buf, out, len, key, 1);
}

int qx_blep_pair_pack(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t *login_key,
                      const uint8_t virt_id[22])
{
    memcpy(buf, uuid, 16);
    memcpy(buf + 16, login_key, 6);
    memcpy(buf + 22, virt_id, 22);
    *len = 44;
    return 0;
}

// Flag byte and, with the flag 16, the beacon key; returns the bytes written.
static uint32_t put_beacon(uint8_t *p, const uint8_t *beacon_key)
{
    p[0] = beacon_key ? 16 : 0;
    if (!beacon_key)
        return 1;
    memcpy(p + 1, beacon_key, 16);
    return 17;
}

int qx_blep_pair_pack_bk(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t *login_key,
                         const uint8_t virt_id[22], const uint8_t *beacon_key)
{
    qx_blep_pair_pack(buf, len, uuid, login_key, virt_id);
    *len += put_beacon(buf + *len, beacon_key);
    PR_DEBUG("ble V4 pack len:%d", (int)*len);
    return 0;
}

static uint32_t put_secure(uint8_t *p, const uint8_t login_key[16], const uint8_t sec_key[16], const uint8_t sign4[4])
{
    memcpy(p, login_key, 16);
    memcpy(p + 16, sec_key, 16);
    memcpy(p + 32, sign4, 4);
    return 36;
}

int qx_blep_pair_pack_sec(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t login_key[16],
                          const uint8_t virt_id[22], const uint8_t sec_key[16], const uint8_t sign4[4])
{
    qx_blep_pair_pack(buf, len, uuid, login_key, virt_id);
    *len += put_secure(buf + *len, login_key, sec_key, sign4);
    return 0;
}

int qx_blep_pair_pack_sec_bk(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t login_key[16],
                             const uint8_t virt_id[22], const uint8_t *beacon_key, const uint8_t sec_key[16],
                             const uint8_t sign4[4])
{
    qx_blep_pair_pack(buf, len, uuid, login_key, virt_id);
    *len += put_beacon(buf + *len, beacon_key);
    buf[(*len)++] = 0x02;
    *len += put_secure(buf + *len, login_key, sec_key, sign4);
    PR_DEBUG("ble V4 enc pack len:%d", (int)*len);
    return 0;
}
