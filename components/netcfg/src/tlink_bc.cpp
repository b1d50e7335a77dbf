// Broadcast length-coded decoder.
//
// Values v = frame length - B, after the start pattern:
//   total length  4 values 16..79:  0x10|hi(L) 0x20|lo(L) 0x30|hi(C) 0x40|lo(C), C = CRC-8(L)
//   CRC group     6 values 16..111: 0x10|hi(A) 0x20|lo(A) 0x30|hi(c) 0x40|lo(c) 0x50|hi(K) 0x60|lo(K),
//                 c = CRC-8(A) (A only proves the group), K = CRC-8 of the payload
//   data group g  6 values 128..511: 0x80|c 0x80|g 0x100|d[4g] .. 0x100|d[4g+3],
//                 c = CRC-8(g, d[4g..4g+3]) & 0x7F
// Each direction keeps its own capture state; payload, length and CRC are shared. Sliding windows
// recover from lost or foreign frames without a reset.
#include "tlink_bc.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#include <initializer_list>

namespace {

#define CH_MAX 14
#define BASE_MAX 128
#define GROUPS_MAX 29
#define PAYLOAD_MAX 114
#define RSSI_WINDOW 15
#define PHASE_CAPTURE 0
#define PHASE_DATA 1
#define PHASE_DONE 3
#define REPORT_TYPES 4

struct dir_rec {
    uint8_t phase;
    uint16_t ring[4];
    uint8_t ring_idx, ring_fill;
    uint8_t cap_cnt;
    uint16_t bases[4];
    uint8_t lenwin[4], len_fill;
    uint8_t crcwin[6], crc_fill;
    uint16_t datawin[6], data_fill;
};

struct sample {
    uint16_t len;
    int8_t rssi;
    uint8_t type;
    uint8_t chan;
};

struct report_rec {
    sample s[4];
    uint8_t idx, fill;
};

struct tlk_ctx {
    NETCFG_LOCK_CB lock_cb;
    NETCFG_FINISH_CB finish_cb;
    uint32_t finished;
    uint32_t type;
    dir_rec dir[2];
    uint32_t total_known;
    uint8_t total_len, total_crc, groups;
    uint32_t expect_mask, recv_mask, complete;
    uint8_t cand[3], cand_cnt, agreed, crc_state;
    uint8_t payload[GROUPS_MAX * 4];
    netcfg_result res;
    uint8_t lock_type;
    int8_t lock_rssi;
    uint8_t lock_chan;
    report_rec rep[REPORT_TYPES];
};

tlk_ctx *s_ctx = nullptr;

template <typename T, size_t N> void slide(T (&w)[N], T v)
{
    memmove(w, w + 1, sizeof(T) * (N - 1));
    w[N - 1] = v;
}

uint8_t byte_of(uint16_t hi, uint16_t lo)
{
    return (uint8_t)((hi << 4) | (lo & 0x0F));
}

// The pattern x, x+2, x+5, x+9 read cyclically from slot 0, then 3, 2 and 1: x, or -1.
int find_pattern(const uint16_t r[4])
{
    for (int start : {0, 3, 2, 1}) {
        uint16_t a = r[start], b = r[(start + 1) % 4], c = r[(start + 2) % 4], d = r[(start + 3) % 4];
        if (b == (uint16_t)(a + 2) && c == (uint16_t)(a + 5) && d == (uint16_t)(a + 9))
            return a;
    }
    return -1;
}

// A found pattern's base into the direction's slots; the first one locks the radio.
void take_base(tlk_ctx *c, dir_rec *d, int x, int dirn, const uint8_t *sa, const uint8_t *bssid, uint8_t chan,
               const uint16_t r[4], bool mimo)
{
    uint16_t base = (uint16_t)(x - 1);
    if (d->cap_cnt < 4)
        d->bases[d->cap_cnt] = base;
    if (base >= BASE_MAX)
        return;
    if (mimo)
        PR_DEBUG("Captrue hd %d %d %d %d BasicVal[%d]:%d", r[0], r[1], r[2], r[3], d->cap_cnt, base);
    else
        PR_DEBUG("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", dirn, r[0], r[1], r[2], r[3], d->cap_cnt, base);
    if (d->cap_cnt == 0) {
        if (mimo)
            PR_NOTICE("Capture Success. Curr best channel:%d, lock it.", chan);
        else
            PR_NOTICE("Capture Success. Curr best channel:%d, Lock it.", chan);
        c->lock_cb(1, sa, bssid, chan);
    }
    if (d->cap_cnt < 4)
        d->cap_cnt++;
}

int capture(tlk_ctx *c, int dirn, uint16_t v, const uint8_t *sa, const uint8_t *bssid, uint8_t chan)
{
    dir_rec *d = &c->dir[dirn];
    d->ring[d->ring_idx] = v;
    d->ring_idx = (d->ring_idx + 1) % 4;
    if (d->ring_fill < 3) {
        d->ring_fill++;
        return -1;
    }
    int x = find_pattern(d->ring);
    if (x < 0)
        return -1;
    uint16_t r[4];
    memcpy(r, d->ring, sizeof r);
    bool small = x - 1 < BASE_MAX;
    take_base(c, d, x, dirn, sa, bssid, chan, r, false);
    if (small) {
        memset(d->ring, 0, sizeof d->ring);
        d->ring_idx = d->ring_fill = 0;
    }
    if (d->cap_cnt < 2)
        return TLK_PROGRESS;
    if (d->bases[0] != d->bases[1]) {
        PR_DEBUG("from:%d Capture Not Equal i:%d %d-%d", dirn, 0, d->bases[0], d->bases[1]);
        memset(d->ring, 0, sizeof d->ring);
        d->ring_idx = d->ring_fill = 0;
        d->cap_cnt = 0;
        return TLK_PROGRESS;
    }
    return 0;
}

int total_len_step(tlk_ctx *c, dir_rec *d, uint16_t v)
{
    if (c->total_known || v > 79 || v < 16)
        return -1;
    slide(d->lenwin, (uint8_t)v);
    if (d->len_fill < 3) {
        d->len_fill++;
        return -1;
    }
    const uint8_t *w = d->lenwin;
    PR_TRACE("mgk data:%04x %04x %04x %04x", w[0], w[1], w[2], w[3]);
    if (w[0] >> 4 != 1 || w[1] >> 4 != 2 || w[2] >> 4 != 3 || w[3] >> 4 != 4)
        return -1;
    uint8_t len = byte_of(w[0], w[1]), crc = byte_of(w[2], w[3]);
    // A length beyond the payload buffer is dropped like a damaged group.
    if (crc != tlk_crc8(&len, 1) || len > PAYLOAD_MAX) {
        d->len_fill = 0;
        return -1;
    }
    c->total_len = len;
    c->total_crc = crc;
    c->groups = (uint8_t)((len + 3) / 4);
    c->expect_mask = (1u << c->groups) - 1;
    PR_DEBUG("t_len check ok.Need Seq:%d Flag:%x", c->groups, c->expect_mask);
    d->len_fill = 0;
    c->total_known = 1;
    return 0;
}

int crc_step(tlk_ctx *c, dir_rec *d, uint16_t v)
{
    if (c->crc_state == 2)
        return 0;
    if (v < 16 || v > 111)
        return -1;
    slide(d->crcwin, (uint8_t)v);
    if (d->crc_fill < 5) {
        d->crc_fill++;
        return -1;
    }
    const uint8_t *w = d->crcwin;
    if (w[0] >> 4 != 1 || w[1] >> 4 != 2 || w[2] >> 4 != 3 || w[3] >> 4 != 4)
        return -1;
    uint8_t a = byte_of(w[0], w[1]);
    if (byte_of(w[2], w[3]) != tlk_crc8(&a, 1) || w[4] >> 4 != 5 || w[5] >> 4 != 6) {
        d->crc_fill = 0;
        return -1;
    }
    if (c->cand_cnt < 3)
        c->cand[c->cand_cnt++] = byte_of(w[4], w[5]);
    d->crc_fill = 0;
    PR_TRACE("crc_da:%02x %02x %02x %02x %02x %02x", w[0], w[1], w[2], w[3], w[4], w[5]);
    c->crc_state = 1;
    if (c->cand_cnt < 3) {
        if (c->cand[0] == c->cand[1]) {
            c->agreed = c->cand[0];
            c->crc_state = 2;
        }
        return 0;
    }
    if (c->cand[0] == c->cand[2] || c->cand[1] == c->cand[2]) {
        c->agreed = c->cand[0] == c->cand[2] ? c->cand[0] : c->cand[1];
        PR_DEBUG("tlk_bc->crc:%02x", c->agreed);
        c->crc_state = 2;
        return 0;
    }
    c->cand_cnt = 0;
    PR_DEBUG("tlk_bc->crc err: %02x %02x %02x", c->cand[0], c->cand[1], c->cand[2]);
    return TLK_PROGRESS;
}

int parse_payload(tlk_ctx *c)
{
    const uint8_t *p = c->payload;
    uint8_t pl = p[0];
    PR_DEBUG("Parse Passwd Len:%d", pl);
    if (pl > NETCFG_PASSWD_MAX)
        return -1;
    uint8_t tl = p[pl + 1];
    PR_DEBUG("Parse Token Len:%d", tl);
    if (tl > NETCFG_TOKEN_MAX)
        return -1;
    uint8_t sl = (uint8_t)(c->total_len - pl - tl - 2);
    PR_DEBUG("Parse SSID Len:%d", sl);
    if (sl > NETCFG_SSID_MAX)
        return -1;
    memset(c->res.passwd, 0, sizeof c->res.passwd);
    memcpy(c->res.passwd, p + 1, pl);
    memset(c->res.token, 0, sizeof c->res.token);
    memcpy(c->res.token, p + pl + 2, tl);
    memset(c->res.ssid, 0, sizeof c->res.ssid);
    memcpy(c->res.ssid, p + pl + 2 + tl, sl);
    c->res.passwd_len = pl;
    c->res.token_len = tl;
    c->res.ssid_len = sl;
    PR_DEBUG("Parse SSID:%s", c->res.ssid);
    return 0;
}

int data_step(tlk_ctx *c, dir_rec *d, int dirn, uint16_t v)
{
    if (v < 128 || v > 511)
        return -1;
    if (c->complete)
        return 0;
    slide(d->datawin, v);
    if (d->data_fill < 5) {
        d->data_fill++;
        return -1;
    }
    const uint16_t *w = d->datawin;
    if (w[0] < 0x80 || w[0] > 0xFF || w[1] < 0x80 || w[1] > 0xFF)
        return -1;
    for (int i = 2; i < 6; i++)
        if (w[i] < 0x100 || w[i] > 0x1FF)
            return -1;
    uint8_t g = w[1] & 0x7F;
    if (g >= GROUPS_MAX) {
        d->data_fill = 0; // a group past the payload buffer is dropped
        return -1;
    }
    if (!(c->recv_mask & (1u << g))) {
        uint8_t buf[5] = {g, (uint8_t)w[2], (uint8_t)w[3], (uint8_t)w[4], (uint8_t)w[5]};
        if ((tlk_crc8(buf, 5) & 0x7F) != (w[0] & 0x7F)) {
            d->data_fill = 0;
            return -1;
        }
        memcpy(c->payload + 4 * g, buf + 1, 4);
        c->recv_mask |= 1u << g;
        PR_TRACE("from:%d index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", dirn, g, c->expect_mask,
                 c->recv_mask);
    }
    d->data_fill = 0;
    if (c->expect_mask != 0 && c->expect_mask < c->recv_mask)
        c->recv_mask = 0;
    if (c->expect_mask == 0 || c->expect_mask != c->recv_mask)
        return TLK_PROGRESS;
    PR_DEBUG("ALL Rev Finish");
    c->complete = 1;
    if (parse_payload(c) != 0) {
        c->recv_mask = 0;
        c->complete = 0;
        return -1;
    }
    return 0;
}

int final_check(tlk_ctx *c)
{
    if (!c->complete)
        return TLK_PROGRESS;
    uint8_t crc = tlk_crc8(c->payload, c->total_len);
    switch (c->crc_state) {
    case 2:
        if (crc == c->agreed) {
            PR_DEBUG("data crc is success, crc_cnt:%d", c->cand_cnt);
            c->crc_state = 3;
            return 0;
        }
        PR_DEBUG("data crc is failed %02X %02X", crc, c->agreed);
        c->recv_mask = 0;
        c->cand_cnt = 0;
        c->crc_state = 0;
        c->complete = 0;
        return -1;
    case 1:
        if (c->cand_cnt == 0)
            return TLK_PROGRESS;
        PR_DEBUG("total_len: %02X ", c->total_len);
        if (crc == c->cand[0]) {
            PR_DEBUG("data crc is success, crc_cnt:%d", c->cand_cnt);
            c->crc_state = 3;
            return 0;
        }
        return TLK_PROGRESS;
    case 0:
    case 3:
        return 0;
    default:
        return TLK_PROGRESS;
    }
}

int data_phase(tlk_ctx *c, int dirn, uint16_t v)
{
    dir_rec *d = &c->dir[dirn];
    crc_step(c, d, v);
    if (total_len_step(c, d, v) == 0)
        return TLK_PROGRESS;
    int rt = data_step(c, d, dirn, v);
    if (rt != 0)
        return rt;
    rt = final_check(c);
    if (rt == 0)
        d->phase = PHASE_DONE;
    return rt;
}

void deliver(tlk_ctx *c, const char *who)
{
    if (c->finish_cb && !c->finished) {
        c->finished = 1;
        PR_NOTICE("<%s> start mode:%d", who, c->type);
        c->finish_cb(&c->res, c->type);
    }
}

int mimo_capture(tlk_ctx *c, int8_t r, uint8_t t, uint16_t n, uint8_t ch)
{
    report_rec *rr = &c->rep[t];
    rr->s[rr->idx] = {n, r, t, ch};
    rr->idx = (rr->idx + 1) % 4;
    if (rr->fill < 3) {
        rr->fill++;
        return -1;
    }
    for (const sample &s : rr->s)
        if (s.type != rr->s[0].type || s.chan != rr->s[0].chan)
            return -1;
    uint16_t lens[4] = {rr->s[0].len, rr->s[1].len, rr->s[2].len, rr->s[3].len};
    int x = find_pattern(lens);
    if (x < 0)
        return -1;
    dir_rec *d = &c->dir[0];
    bool small = x - 1 < BASE_MAX;
    take_base(c, d, x, 0, nullptr, nullptr, ch, lens, true);
    if (small) {
        for (sample &s : rr->s)
            s.len = 0;
        rr->idx = rr->fill = 0;
    }
    if (d->cap_cnt < 2)
        return TLK_PROGRESS;
    if (d->bases[0] != d->bases[1]) {
        PR_DEBUG("Capture Not Equal i:%d %d-%d", 0, d->bases[0], d->bases[1]);
        for (sample &s : rr->s)
            s.len = 0;
        rr->idx = rr->fill = 0;
        d->cap_cnt = 0;
        return TLK_PROGRESS;
    }
    int sum = 0;
    for (const sample &s : rr->s)
        sum += s.rssi;
    c->lock_type = t;
    c->lock_rssi = (int8_t)(sum / 4);
    c->lock_chan = ch;
    PR_DEBUG("[mimo lock] type:%d rssi:%d chan:%d", t, c->lock_rssi, ch);
    return 0;
}

} // namespace

uint8_t tlk_crc8(const uint8_t *data, uint32_t len)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
    }
    return crc;
}

int tlk_bc_init(NETCFG_LOCK_CB lock_cb, NETCFG_FINISH_CB finish_cb, uint32_t type)
{
    if (!lock_cb || !finish_cb)
        return -2;
    if (!s_ctx) {
        s_ctx = (tlk_ctx *)pal_malloc(sizeof *s_ctx);
        if (!s_ctx)
            return -3;
    }
    memset(s_ctx, 0, sizeof *s_ctx);
    s_ctx->lock_cb = lock_cb;
    s_ctx->finish_cb = finish_cb;
    s_ctx->type = type;
    return 0;
}

void tlk_bc_free(void)
{
    if (s_ctx) {
        memset(s_ctx, 0, sizeof *s_ctx);
        pal_free(s_ctx);
    }
    s_ctx = nullptr;
}

int tlk_bc_parse(const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, uint8_t direction)
{
    tlk_ctx *c = s_ctx;
    if (!c || channel == 0 || channel > CH_MAX || direction > 1)
        return -2;
    dir_rec *d = &c->dir[direction];
    uint16_t v = d->phase == PHASE_CAPTURE ? len : (uint16_t)(len - d->bases[0]);
    switch (d->phase) {
    case PHASE_CAPTURE: {
        int rt = capture(c, direction, v, sa, bssid, channel);
        if (rt == 0)
            d->phase = PHASE_DATA;
        return rt;
    }
    case PHASE_DATA:
        return data_phase(c, direction, v);
    case PHASE_DONE:
        deliver(c, "__tlk_bc_parse");
        return 0;
    default:
        return -1;
    }
}

int mimo_tlk_bc_parse(int8_t rssi, uint32_t type, uint8_t, uint16_t len, uint8_t channel)
{
    tlk_ctx *c = s_ctx;
    // Report types are 0..3: another value never addresses a capture record.
    if (!c || channel == 0 || channel > CH_MAX || type >= REPORT_TYPES)
        return -2;
    dir_rec *d = &c->dir[0];
    uint16_t v = d->phase == PHASE_CAPTURE ? len : (uint16_t)(len - d->bases[0]);
    switch (d->phase) {
    case PHASE_CAPTURE: {
        int rt = mimo_capture(c, rssi, (uint8_t)type, v, channel);
        if (rt == 0)
            d->phase = PHASE_DATA;
        return rt;
    }
    case PHASE_DATA: {
        int diff = (int)rssi - (int)c->lock_rssi;
        if (type != c->lock_type || diff > RSSI_WINDOW || diff < -RSSI_WINDOW)
            return -1;
        return data_phase(c, 0, v);
    }
    case PHASE_DONE:
        deliver(c, "__mimo_tlk_bc_parse");
        return 0;
    default:
        return 0;
    }
}
