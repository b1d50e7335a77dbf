// EZ multicast decoder.
#include "ez_mc.h"

#include "netcfg_cfg.h"
#include "pal_log.h"
#include "pal_system.h"

#include <mbedtls/aes.h>
#include <zlib.h>

#include <string.h>

namespace {

#define CH_MAX 14
#define HDR_ALL 7
#define F_NAME 0
#define F_PASSWD 1
#define F_TOKEN 2
#define CODE_MASK 0x60
#define IDX_MASK 0x1F
// The 5-bit index bounds a field to 58 bytes: a password ciphertext to 48 (a multiple of 16).
#define PASSWD_CT_MAX 48

const char TAG[] = "QXST01";

struct ez_field {
    uint8_t code;
    uint8_t stored_len; // L + 4 once the length symbol arrived, 0 before
    uint32_t crc;
    uint32_t mask;
};

struct ez_ctx {
    uint8_t state; // 0 header search, 1 field collection, 2 done
    uint8_t hdr_flags;
    ez_field f[3];
    uint32_t locked;
    uint16_t ch_cnt[CH_MAX + 1];
    uint8_t bssids[4][6];
    uint8_t bssid_idx, bssid_fill;
    NETCFG_LOCK_CB lock_cb;
    NETCFG_FINISH_CB finish_cb;
    uint32_t finished;
    netcfg_result res;
    uint8_t ct[64]; // password ciphertext
    uint32_t type;
};

ez_ctx *s_ctx = nullptr;

uint32_t completion(uint32_t n)
{
    return n >= 31 ? 0xFFFFFFFFu : (1u << (n + 1)) - 1;
}

uint8_t capacity(int field)
{
    return field == F_NAME ? NETCFG_SSID_MAX : field == F_TOKEN ? NETCFG_TOKEN_MAX : PASSWD_CT_MAX;
}

uint8_t *field_buf(ez_ctx *c, int field)
{
    return field == F_NAME ? (uint8_t *)c->res.ssid : field == F_TOKEN ? (uint8_t *)c->res.token : c->ct;
}

void lock(ez_ctx *c, const uint8_t *sa, const uint8_t *bssid, uint8_t chan)
{
    if (c->locked)
        return;
    uint8_t best = 0;
    uint16_t best_cnt = 0;
    for (uint8_t ch = 1; ch <= CH_MAX; ch++) {
        if (c->ch_cnt[ch] > best_cnt) {
            best_cnt = c->ch_cnt[ch];
            best = ch;
        }
    }
    uint8_t chosen = best_cnt ? best : chan;
    PR_NOTICE("EZ Lock Chan %d %d", chan, chosen);
    c->locked = 1;
    c->lock_cb(0, sa, bssid, chosen);
}

void count(ez_ctx *c, const uint8_t *sa, const uint8_t *bssid, uint8_t chan)
{
    c->ch_cnt[chan]++;
    if (c->locked || c->hdr_flags == 0)
        return;
    memcpy(c->bssids[c->bssid_idx], bssid, 6);
    c->bssid_idx = (c->bssid_idx + 1) % 4;
    if (c->bssid_fill < 4)
        c->bssid_fill++;
    if (c->bssid_fill == 4 && memcmp(c->bssids[0], c->bssids[1], 6) == 0 &&
        memcmp(c->bssids[0], c->bssids[2], 6) == 0 && memcmp(c->bssids[0], c->bssids[3], 6) == 0)
        lock(c, sa, bssid, chan);
}

bool data_pattern(uint8_t d3)
{
    return (d3 >= 0x40 && d3 <= 0x5E) || d3 <= 0x1E || (d3 >= 0x20 && d3 <= 0x3E);
}

int header_search(ez_ctx *c, const uint8_t *sym, const uint8_t *sa, const uint8_t *bssid, uint8_t chan)
{
    uint8_t d3 = sym[0], d4 = sym[1], d5 = sym[2];
    if (d3 >= 0x78 && d3 <= 0x7A) {
        count(c, sa, bssid, chan);
        uint8_t s = d3 & 3;
        if (!(c->hdr_flags & (1u << s)) && d4 == (uint8_t)TAG[2 * s + 1] && d5 == (uint8_t)TAG[2 * s]) {
            c->hdr_flags |= (uint8_t)(1u << s);
            PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", s, c->hdr_flags);
        }
        if (c->hdr_flags == HDR_ALL) {
            PR_NOTICE("EZ Header Complete. Lock Chan:%d", chan);
            lock(c, sa, bssid, chan);
            return 0;
        }
        return EZ_PROGRESS;
    }
    if (c->hdr_flags && !c->locked && data_pattern(d3)) {
        PR_TRACE("EZ Pattern. Match");
        count(c, sa, bssid, chan);
        return EZ_PROGRESS;
    }
    return EZ_PROGRESS;
}

bool field_done(const ez_field *f)
{
    return f->stored_len != 0 && f->mask == completion((f->stored_len + 1u) / 2);
}

// A name or token of L bytes ends at L: a last odd symbol's second byte is not part of it.
bool check_text(ez_ctx *c, int field, uint8_t *len_out)
{
    uint8_t len = (uint8_t)(c->f[field].stored_len - 4);
    uint8_t *buf = field_buf(c, field);
    if ((uint32_t)crc32(0L, buf, len) != c->f[field].crc)
        return false;
    memset(buf + len, 0, (size_t)capacity(field) + 1 - len);
    *len_out = len;
    return true;
}

int check_password(ez_ctx *c)
{
    uint8_t n = (uint8_t)(c->f[F_PASSWD].stored_len - 4);
    if (n == 0) {
        PR_DEBUG("Password Len 0");
        memset(c->res.passwd, 0, sizeof c->res.passwd);
        c->res.passwd_len = 0;
        return 0;
    }
    if (n % 16 != 0) {
        PR_ERR("EZ Passwd AES Fail");
        return -2;
    }
    uint8_t plain[PASSWD_CT_MAX + 1] = {0};
    uint8_t iv[16] = {0};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rt = mbedtls_aes_setkey_dec(&aes, (const unsigned char *)netcfg_cfg_ez_key(), 128);
    if (rt == 0)
        rt = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, n, iv, c->ct, plain);
    mbedtls_aes_free(&aes);
    if (rt != 0) {
        PR_ERR("EZ Passwd AES Fail");
        memset(plain, 0, sizeof plain);
        return rt;
    }
    size_t plen = strnlen((const char *)plain, n);
    if ((uint32_t)crc32(0L, plain, (uInt)plen) != c->f[F_PASSWD].crc) {
        memset(plain, 0, sizeof plain);
        return EZ_PROGRESS;
    }
    memset(c->res.passwd, 0, sizeof c->res.passwd);
    memcpy(c->res.passwd, plain, plen);
    c->res.passwd_len = (uint8_t)plen;
    memset(plain, 0, sizeof plain);
    return 0;
}

int collect(ez_ctx *c, const uint8_t *sym)
{
    uint8_t d3 = sym[0], d4 = sym[1], d5 = sym[2];
    uint8_t code = d3 & CODE_MASK;
    if (code == CODE_MASK)
        return EZ_PROGRESS;
    int field = code == 0x40 ? F_NAME : code == 0x00 ? F_PASSWD : F_TOKEN;
    ez_field *f = &c->f[field];
    uint8_t i = d3 & IDX_MASK;
    uint8_t cap = capacity(field);
    if (i == 0) {
        if (d4 > cap)
            return EZ_PROGRESS; // longer than the field: dropped
        f->stored_len = (uint8_t)(d4 + 4);
    } else if (i == 1) {
        f->crc |= (uint32_t)d5 | (uint32_t)d4 << 8;
    } else if (i == 2) {
        f->crc |= (uint32_t)d5 << 16 | (uint32_t)d4 << 24;
    } else {
        uint32_t pos = 2u * (i - 3u);
        if (pos + 1 >= cap + 1u)
            return EZ_PROGRESS; // past the field: dropped
        uint8_t *buf = field_buf(c, field);
        buf[pos] = d5;
        if (pos + 1 < cap)
            buf[pos + 1] = d4;
    }
    f->mask |= 1u << i;
    for (const ez_field &x : c->f)
        if (!field_done(&x))
            return EZ_PROGRESS;
    if (!check_text(c, F_NAME, &c->res.ssid_len) || !check_text(c, F_TOKEN, &c->res.token_len))
        return EZ_PROGRESS;
    return check_password(c);
}

} // namespace

int ez_mc_init(NETCFG_LOCK_CB lock_cb, NETCFG_FINISH_CB finish_cb, uint32_t type)
{
    if (!lock_cb || !finish_cb)
        return -2;
    if (!s_ctx) {
        s_ctx = (ez_ctx *)pal_malloc(sizeof *s_ctx);
        if (!s_ctx)
            return -3;
    }
    memset(s_ctx, 0, sizeof *s_ctx);
    s_ctx->f[F_NAME].code = 0x40;
    s_ctx->f[F_PASSWD].code = 0x00;
    s_ctx->f[F_TOKEN].code = 0x20;
    s_ctx->lock_cb = lock_cb;
    s_ctx->finish_cb = finish_cb;
    s_ctx->type = type;
    return 0;
}

void ez_mc_free(void)
{
    if (s_ctx) {
        memset(s_ctx, 0, sizeof *s_ctx);
        pal_free(s_ctx);
    }
    s_ctx = nullptr;
}

int ez_mc_parse(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t, uint8_t channel)
{
    ez_ctx *c = s_ctx;
    if (!c || !da || !sa || !bssid || channel == 0 || channel > CH_MAX)
        return -2;
    const uint8_t *sym = da + 3;
    switch (c->state) {
    case 0: {
        int rt = header_search(c, sym, sa, bssid, channel);
        if (rt == 0)
            c->state = 1;
        return rt;
    }
    case 1:
        if (collect(c, sym) == 0) {
            c->state = 2;
            return 0;
        }
        return -1;
    case 2:
        if (c->finish_cb && !c->finished) {
            c->finished = 1;
            PR_NOTICE("start mode:%d", c->type);
            c->finish_cb(&c->res, c->type);
        }
        return 0;
    default:
        return -1;
    }
}
