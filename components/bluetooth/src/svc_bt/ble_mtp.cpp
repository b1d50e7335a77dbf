// Sub-package codec, reassembly and sending of the gateway's BLE service.
#include "ble_mtp.h"

#include "ble_svc_ctrl.h"
#include "kora_hal_bt.h"
#include "pal_log.h"
#include "pal_system.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

namespace {

std::atomic<uint16_t> s_sub_len{BLE_MTP_SUB_LEN_DEFAULT};
// 0..15 for the first 16 messages, then 0 for ever.
std::atomic<uint8_t> s_frame_seq{0};
std::atomic<int (*)(const uint8_t *, uint8_t)> s_send{nullptr};

ble_rx_buf_t *s_rx_buf;
ble_mtp_ctx *s_rx_ctx;
uint32_t s_rx_count;

// Writes v (at most 0x0FFFFFFF): the byte count.
uint32_t varint_put(uint8_t *out, uint32_t v)
{
    uint32_t n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out[n++] = (uint8_t)(b | (v ? 0x80 : 0));
    } while (v);
    return n;
}

uint8_t next_frame_seq(void)
{
    uint8_t cur = s_frame_seq.load();
    while (cur <= 15 && !s_frame_seq.compare_exchange_weak(cur, (uint8_t)(cur + 1)))
        ;
    return cur <= 15 ? cur : 0;
}

void rx_buf_clear(void)
{
    s_rx_buf->total = 0;
    memset(s_rx_buf->data, 0, sizeof s_rx_buf->data);
}

} // namespace

int ble_mtp_varint_get(const uint8_t *in, uint32_t avail, uint32_t *v)
{
    uint32_t r = 0;
    for (uint32_t i = 0; i < 4; i++) {
        if (i >= avail)
            return 0;
        r |= (uint32_t)(in[i] & 0x7F) << (7 * i);
        if (!(in[i] & 0x80)) {
            *v = r;
            return (int)i + 1;
        }
    }
    return -1;
}

void ble_mtp_sub_len_set(uint16_t len)
{
    s_sub_len.store(len);
    PR_NOTICE("BT sub pkg lenth set:%d", len);
}

uint16_t ble_mtp_sub_len_get(void) { return s_sub_len.load(); }

ble_mtp_ctx *ble_mtp_ctx_create(void)
{
    ble_mtp_ctx *c = (ble_mtp_ctx *)calloc(1, sizeof *c);
    if (!c) {
        PR_ERR("malloc err");
        return nullptr;
    }
    c->buf_len = ble_mtp_sub_len_get();
    c->buf = (uint8_t *)calloc(1, c->buf_len ? c->buf_len : 1);
    if (!c->buf) {
        PR_ERR("malloc err:%d", (int)c->buf_len);
        free(c);
        return nullptr;
    }
    return c;
}

void ble_mtp_ctx_reset(ble_mtp_ctx *ctx)
{
    if (!ctx)
        return;
    ctx->total = ctx->number = ctx->offset = ctx->cur_len = 0;
    ctx->version = ctx->seq = ctx->state = ctx->repeated = 0;
    memset(ctx->buf, 0, ctx->buf_len);
}

void ble_mtp_ctx_free(ble_mtp_ctx *ctx)
{
    if (!ctx)
        return;
    free(ctx->buf);
    free(ctx);
}

uint32_t ble_mtp_ctx_total(const ble_mtp_ctx *ctx) { return ctx->total; }
uint8_t ble_mtp_ctx_version(const ble_mtp_ctx *ctx) { return ctx->version; }
uint8_t ble_mtp_ctx_seq(const ble_mtp_ctx *ctx) { return ctx->seq; }
uint32_t ble_mtp_ctx_cur_len(const ble_mtp_ctx *ctx) { return ctx->cur_len; }
uint8_t *ble_mtp_ctx_buf(const ble_mtp_ctx *ctx) { return ctx->buf; }

int ble_mtp_pkg_encode(ble_mtp_ctx *ctx, uint8_t version, const uint8_t *msg, uint32_t len)
{
    if (!ctx || (len && !msg))
        return MTP_INVALID_PARAM;
    if (ctx->state == BLE_MTP_IDLE) {
        ctx->total = len;
        ctx->version = version;
        ctx->seq = next_frame_seq();
        ctx->number = 0;
        ctx->offset = 0;
    }
    if (ctx->number > BLE_MTP_VARINT_MAX || len > BLE_MTP_VARINT_MAX)
        return MTP_TOO_LARGE;
    uint8_t head[9];
    uint32_t h = varint_put(head, ctx->number);
    if (ctx->number == 0) {
        h += varint_put(head + h, ctx->total);
        head[h++] = (uint8_t)(ctx->version << 4 | (ctx->seq & 0x0F));
    }
    if (h >= ctx->buf_len)
        return MTP_INVALID_PARAM; // a sub-package size too small to carry any payload
    uint32_t pay = ctx->buf_len - h;
    if (pay > ctx->total - ctx->offset)
        pay = ctx->total - ctx->offset;
    memcpy(ctx->buf, head, h);
    if (pay)
        memcpy(ctx->buf + h, msg + ctx->offset, pay);
    ctx->cur_len = h + pay;
    ctx->offset += pay;
    ctx->state = ctx->number == 0 ? BLE_MTP_FIRST : BLE_MTP_LATER;
    if (ctx->offset < ctx->total) {
        ctx->number++;
        return MTP_CONTINUE;
    }
    ctx->state = BLE_MTP_DONE;
    return MTP_OK;
}

int ble_mtp_pkg_decode(ble_mtp_ctx *ctx, const uint8_t *in, uint32_t count)
{
    if (!ctx || !in)
        return MTP_INVALID_PARAM;
    ctx->repeated = 0;
    if (ctx->state == BLE_MTP_IDLE) {
        ctx->total = ctx->offset = 0;
        ctx->version = ctx->seq = 0;
    }
    uint32_t num = 0;
    int k = ble_mtp_varint_get(in, count, &num);
    if (k < 0)
        return MTP_TOO_LARGE;
    if (k == 0)
        return MTP_INVALID_PARAM; // shorter than its own header
    uint32_t pos = (uint32_t)k;
    uint8_t state;
    if (num == 0) {
        ctx->total = ctx->offset = 0;
        ctx->version = ctx->seq = 0;
        state = BLE_MTP_FIRST;
    } else {
        state = BLE_MTP_LATER;
    }
    if (ctx->number > BLE_MTP_VARINT_MAX)
        return MTP_TOO_LARGE;
    if (state == BLE_MTP_LATER) {
        // A later sub-package needs a message in progress whose previous number it follows.
        if (ctx->state != BLE_MTP_FIRST && ctx->state != BLE_MTP_LATER)
            return MTP_SEQ_ERR;
        if (num < ctx->number || num > ctx->number + 1)
            return MTP_SEQ_ERR;
        if (num == ctx->number) {
            ctx->cur_len = 0;
            ctx->repeated = 1;
            return MTP_CONTINUE;
        }
    }
    if (num == 0) {
        uint32_t total = 0;
        int t = ble_mtp_varint_get(in + pos, count - pos, &total);
        if (t < 0)
            return MTP_TOO_LARGE;
        if (t == 0 || pos + (uint32_t)t >= count)
            return MTP_INVALID_PARAM;
        pos += (uint32_t)t;
        ctx->total = total;
        ctx->version = in[pos] >> 4;
        ctx->seq = in[pos] & 0x0F;
        pos++;
    }
    uint32_t take = count - pos;
    if (take > ctx->total - ctx->offset)
        take = ctx->total - ctx->offset;
    if (take > ctx->buf_len)
        return MTP_INVALID_PARAM; // a write longer than the sub-package size
    ctx->number = num;
    ctx->state = state;
    if (take)
        memcpy(ctx->buf, in + pos, take);
    ctx->cur_len = take;
    ctx->offset += take;
    if (ctx->offset < ctx->total)
        return MTP_CONTINUE;
    ctx->state = BLE_MTP_DONE;
    return MTP_OK;
}

int ble_rx_init(void)
{
    if (!s_rx_buf) {
        s_rx_buf = (ble_rx_buf_t *)calloc(1, sizeof *s_rx_buf);
        if (!s_rx_buf) {
            PR_ERR("init recv pack buf err:%x", MTP_NO_MEM);
            return MTP_NO_MEM;
        }
    }
    if (!s_rx_ctx) {
        s_rx_ctx = ble_mtp_ctx_create();
        if (!s_rx_ctx) {
            PR_ERR("init trsmit buf err:%x", MTP_NO_MEM);
            return MTP_NO_MEM;
        }
    }
    return 0;
}

ble_rx_buf_t *ble_rx_buf_get(void) { return s_rx_buf; }
ble_mtp_ctx *ble_rx_ctx_get(void) { return s_rx_ctx; }

int ble_rx_ctx_buf_resize(uint16_t size)
{
    if (!s_rx_ctx) {
        s_rx_ctx = ble_mtp_ctx_create();
        return s_rx_ctx ? 0 : MTP_NO_MEM;
    }
    uint8_t *b = (uint8_t *)calloc(1, size ? size : 1);
    if (!b) {
        PR_ERR("malloc err:%d", size);
        return MTP_NO_MEM;
    }
    free(s_rx_ctx->buf);
    s_rx_ctx->buf = b;
    s_rx_ctx->buf_len = size;
    return 0;
}

int ble_data_unpack(const uint8_t *in, uint32_t count)
{
    int r = ble_rx_init();
    if (r != 0)
        return r;
    r = ble_mtp_pkg_decode(s_rx_ctx, in, count);
    if (r != MTP_OK && r != MTP_CONTINUE) {
        rx_buf_clear();
        ble_mtp_ctx_reset(s_rx_ctx);
        return r;
    }
    if (s_rx_ctx->repeated)
        return MTP_CONTINUE;
    if (s_rx_ctx->state == BLE_MTP_FIRST || (s_rx_ctx->state == BLE_MTP_DONE && s_rx_ctx->number == 0)) {
        s_rx_buf->total = 0;
        s_rx_count = 0;
    }
    s_rx_count++;
    uint32_t pay = s_rx_ctx->cur_len;
    PR_DEBUG("recive sub_pkg desc:%d, no:%d, pack_len:%d, total_len:%d", s_rx_ctx->state, (int)s_rx_count, (int)pay,
             (int)(s_rx_buf->total + pay));
    if (s_rx_buf->total + pay > BLE_RX_BUF_LEN) {
        PR_ERR("ble_data_unpack MTP_INVALID_PARAM, desc:%d, pack_len:%d", s_rx_ctx->state, (int)pay);
        s_rx_buf->total += pay; // keeps refusing the rest of this message
        return MTP_INVALID_PARAM;
    }
    memcpy(s_rx_buf->data + s_rx_buf->total, s_rx_ctx->buf, pay);
    s_rx_buf->total += pay;
    return r;
}

void ble_mtp_set_send(int (*send)(const uint8_t *data, uint8_t len)) { s_send.store(send); }

int ble_send_data_to_app(const ble_pkg *pkg)
{
    if (!pkg)
        return MTP_INVALID_PARAM;
    ble_mtp_ctx *ctx = ble_mtp_ctx_create();
    if (!ctx)
        return MTP_NO_MEM;
    int ret = 0, r;
    do {
        r = ble_mtp_pkg_encode(ctx, BLE_MTP_VERSION, pkg->data, pkg->len);
        if (r != MTP_OK && r != MTP_CONTINUE) {
            PR_ERR("ble_send_data_to_app  pkg_encode error %d", r);
            ret = -1;
            break;
        }
        BLE_SVC_DUMP("kora_hal_bt_send", ctx->buf, ctx->cur_len);
        auto send = s_send.load();
        ret = send ? send(ctx->buf, (uint8_t)ctx->cur_len) : kora_hal_bt_send(ctx->buf, (uint8_t)ctx->cur_len);
        if (ret != 0) {
            PR_ERR("bt hal send fail.%d", ret);
            break;
        }
        pal_system_sleep(20);
    } while (r == MTP_CONTINUE);
    PR_DEBUG("ble_send_data_to_app finish. len:%d, send_ret:0x%x", (int)pkg->len, ret);
    ble_mtp_ctx_free(ctx);
    return ret;
}
