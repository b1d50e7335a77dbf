// Frame codec of the log-server protocol: building the panel's frames and reassembling the
// server's frames from the byte stream. No I/O here.
#include "quarn_log_client.h"

#include <string.h>

size_t quarn_frame_put_head(uint8_t *out, uint32_t command, uint32_t body_len)
{
    out[0] = (uint8_t)(command >> 24);
    out[1] = (uint8_t)(command >> 16);
    out[2] = (uint8_t)(command >> 8);
    out[3] = (uint8_t)command;
    out[4] = (uint8_t)(body_len >> 24);
    out[5] = (uint8_t)(body_len >> 16);
    out[6] = (uint8_t)(body_len >> 8);
    out[7] = (uint8_t)body_len;
    return QUARN_FRAME_HEAD;
}

uint32_t quarn_frame_get_u32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

int quarn_frame_login(uint8_t *out, size_t cap, const char *key, const char *secret, const char *mac)
{
    if (!out || !key || !secret || !mac)
        return -1;
    size_t lk = strlen(key), ls = strlen(secret), lm = strlen(mac);
    size_t body = lk + 1 + ls + 1 + lm;
    if (cap < QUARN_FRAME_HEAD + body)
        return -1;
    uint8_t *p = out + quarn_frame_put_head(out, QUARN_CMD_LOGIN, (uint32_t)body);
    memcpy(p, key, lk);
    p += lk;
    *p++ = '|';
    memcpy(p, secret, ls);
    p += ls;
    *p++ = '|';
    memcpy(p, mac, lm);
    return (int)(QUARN_FRAME_HEAD + body);
}

int quarn_frame_heart(uint8_t *out, size_t cap, uint32_t log_flag, uint32_t log_level)
{
    if (!out || cap < QUARN_FRAME_HEAD + 8)
        return -1;
    quarn_frame_put_head(out, QUARN_CMD_HEART, 8);
    quarn_frame_put_head(out + QUARN_FRAME_HEAD, log_flag, log_level);
    return QUARN_FRAME_HEAD + 8;
}

int quarn_frame_log_data(uint8_t *out, size_t cap, const char *mac, const uint8_t *data, size_t len)
{
    if (!out || !mac || !data || len == 0 || len > QUARN_LOG_CHUNK)
        return -1;
    size_t lm = strnlen(mac, QUARN_LOG_PREFIX_MAX - 1);
    size_t body = lm + 1 + len;
    if (cap < QUARN_FRAME_HEAD + body)
        return -1;
    uint8_t *p = out + quarn_frame_put_head(out, QUARN_CMD_LOG_DATA, (uint32_t)body);
    memcpy(p, mac, lm);
    p[lm] = '|';
    memmove(p + lm + 1, data, len);
    return (int)(QUARN_FRAME_HEAD + body);
}

void quarn_frame_rx_reset(quarn_frame_rx *rx)
{
    if (rx)
        rx->used = 0;
}

int quarn_frame_rx_feed(quarn_frame_rx *rx, const uint8_t *data, size_t n, quarn_frame_cb cb, void *ctx)
{
    if (!rx || (!data && n))
        return -1;
    while (n > 0) {
        // First the header, then exactly the body it declares; a partial header or body waits for
        // the next read.
        size_t need = QUARN_FRAME_HEAD;
        if (rx->used >= QUARN_FRAME_HEAD) {
            uint32_t body = quarn_frame_get_u32(rx->buf + 4);
            need = QUARN_FRAME_HEAD + body;
        }
        size_t take = need - rx->used;
        if (take > n)
            take = n;
        memcpy(rx->buf + rx->used, data, take);
        rx->used += take;
        data += take;
        n -= take;
        if (rx->used == QUARN_FRAME_HEAD && need == QUARN_FRAME_HEAD) {
            uint32_t body = quarn_frame_get_u32(rx->buf + 4);
            if (body > QUARN_SERVER_BODY_MAX) {
                rx->used = 0;
                return -1;
            }
            if (body > 0)
                continue;
        }
        if (rx->used >= QUARN_FRAME_HEAD &&
            rx->used == QUARN_FRAME_HEAD + quarn_frame_get_u32(rx->buf + 4)) {
            size_t len = rx->used;
            rx->used = 0;
            if (cb)
                cb(rx->buf, len, ctx);
        }
    }
    return 0;
}
