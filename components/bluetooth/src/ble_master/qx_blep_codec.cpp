// V4 frame and sub-packet codec of the BLE central: no keys, no cryptography, no locks.
#include <stdio.h>
#include <string.h>

#include "mesh_gw_uart.h"
#include "ble_master_owner.h"
#include "pal_log.h"
#include "pal_system.h"
#include "qx_blep.h"

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int qx_blep_head_set(uint8_t *head, uint32_t seq, uint32_t ack, uint16_t cmd, uint16_t len)
{
    if (!head)
        return -1;
    put_be32(head, seq);
    put_be32(head + 4, ack);
    head[8] = (uint8_t)(cmd >> 8);
    head[9] = (uint8_t)cmd;
    head[10] = (uint8_t)(len >> 8);
    head[11] = (uint8_t)len;
    return 0;
}

int qx_blep_head_get(const uint8_t *head, uint32_t *seq, uint32_t *ack, uint16_t *cmd, uint16_t *len)
{
    if (!head || !seq || !ack || !cmd || !len)
        return -1;
    *seq = get_be32(head);
    *ack = get_be32(head + 4);
    *cmd = (uint16_t)(head[8] << 8 | head[9]);
    *len = (uint16_t)(head[10] << 8 | head[11]);
    return 0;
}

int qx_blep_pack_data(const uint8_t *head, uint8_t *dst, uint32_t *len, const uint8_t *data, uint32_t data_len)
{
    if (!head || !dst || !len || (!data && data_len) || *len < data_len + QX_BLEP_FRAME_OVERHEAD) {
        PR_ERR("qx_blep_pack_data");
        return -1;
    }
    memcpy(dst, head, QX_BLEP_HEAD_LEN);
    if (data_len)
        memcpy(dst + QX_BLEP_HEAD_LEN, data, data_len);
    uint16_t crc = ncp_crc16_modbus(dst, QX_BLEP_HEAD_LEN + data_len);
    dst[QX_BLEP_HEAD_LEN + data_len] = (uint8_t)(crc >> 8);
    dst[QX_BLEP_HEAD_LEN + data_len + 1] = (uint8_t)crc;
    *len = data_len + QX_BLEP_FRAME_OVERHEAD;
    return 0;
}

int qx_blep_pack_plain(const uint8_t *head, const uint8_t *data, uint32_t data_len, uint8_t *out, uint32_t *count)
{
    if (!head || !out || !count || *count < 1 || (!data && data_len) || data_len > QX_BLEP_PLAIN_DATA_MAX)
        return -1;
    uint8_t *body = (uint8_t *)pal_malloc(data_len + 1);
    if (!body)
        return -3;
    body[0] = 0x03;
    if (data_len)
        memcpy(body + 1, data, data_len);
    uint32_t n = *count - 1;
    int r = qx_blep_pack_data(head, out + 1, &n, body, data_len + 1);
    pal_free(body);
    if (r != 0)
        return -1;
    *count = n + 1;
    return 0;
}

// The CRC check and header read shared by both decoders: 0, or 1 on a CRC mismatch.
static int frame_open(qx_blep_head *head, const uint8_t *frame, uint32_t frame_len)
{
    uint16_t cal = ncp_crc16_modbus(frame, frame_len - QX_BLEP_CRC_LEN);
    uint16_t got = (uint16_t)(frame[frame_len - 2] << 8 | frame[frame_len - 1]);
    if (cal != got) {
        printf("crc16 error... cal(%d), get(%d)\n", cal, got);
        return 1;
    }
    qx_blep_head_get(frame, &head->seq, &head->ack, &head->cmd, &head->len);
    return 0;
}

int qx_blep_frame_decode(qx_blep_head *head, uint8_t *data, uint32_t *len, const uint8_t *frame, uint32_t frame_len)
{
    if (!head || !data || !len || !frame || frame_len < QX_BLEP_FRAME_OVERHEAD ||
        *len < frame_len - QX_BLEP_FRAME_OVERHEAD)
        return -1;
    if (frame_open(head, frame, frame_len))
        return -2;
    if (head->len > frame_len - QX_BLEP_FRAME_OVERHEAD)
        return -1;
    memcpy(data, frame + QX_BLEP_HEAD_LEN, head->len);
    *len = frame_len - QX_BLEP_FRAME_OVERHEAD;
    return 0;
}

int qx_blep_frame_decode_cmd(qx_blep_head *head, uint8_t *out, uint32_t *len, const uint8_t *frame,
                             uint32_t frame_len)
{
    if (!head || !out || !len || !frame || frame_len < QX_BLEP_FRAME_OVERHEAD)
        return -1;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble_recv decode data", 64, frame, (int)frame_len);
    if (frame_open(head, frame, frame_len))
        return -1;
    // The output holds the command bytes and the data: both must fit.
    if (head->len > frame_len - QX_BLEP_FRAME_OVERHEAD || *len < (uint32_t)head->len + 2)
        return -1;
    memcpy(out, frame + 8, 2);
    memcpy(out + 2, frame + QX_BLEP_HEAD_LEN, head->len);
    *len = (uint32_t)head->len + 2;
    return 0;
}

uint8_t qx_blep_varint_put(uint8_t *out, uint32_t v)
{
    if (v > QX_BLEP_VARINT_MAX)
        return 0;
    uint8_t n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out[n++] = v ? (uint8_t)(b | 0x80) : b;
    } while (v);
    return n;
}

// Reads a counter from p[0..avail): bytes used, 0 when the packet ends inside it, -1 when it runs
// past 4 bytes (above 0x0FFFFFFF).
static int varint_get(const uint8_t *p, uint32_t avail, uint32_t *v)
{
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) {
        if ((uint32_t)i >= avail)
            return 0;
        r |= (uint32_t)(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) {
            *v = r;
            return i + 1;
        }
    }
    return -1;
}

int qx_blep_subpkg_encode(qx_blep_subpkg *st, uint8_t version, const uint8_t *frame, uint32_t frame_len,
                          uint16_t pkt_size)
{
    if (!st)
        return QX_SUBPKG_ARG;
    if (st->progress == 0) {
        st->total = frame_len;
        st->version = version;
        st->frame_no = qx_blep_frame_seq_next();
        st->pkt_no = 0;
        st->taken = 0;
    }
    if (st->pkt_no > QX_BLEP_VARINT_MAX || frame_len > QX_BLEP_VARINT_MAX)
        return QX_SUBPKG_RANGE;
    if (!frame && frame_len)
        return QX_SUBPKG_ARG;
    if (pkt_size > QX_BLEP_PKT_MAX)
        pkt_size = QX_BLEP_PKT_MAX;
    uint8_t n = qx_blep_varint_put(st->pkt, st->pkt_no);
    if (st->pkt_no == 0) {
        n += qx_blep_varint_put(st->pkt + n, st->total);
        st->pkt[n++] = (uint8_t)(st->version << 4 | (st->frame_no & 0x0F));
    }
    // A packet must carry at least one frame byte behind its header.
    if (pkt_size <= n)
        return QX_SUBPKG_ARG;
    uint32_t chunk = pkt_size - n;
    uint32_t left = st->total - st->taken;
    if (chunk > left)
        chunk = left;
    if (chunk)
        memcpy(st->pkt + n, frame + st->taken, chunk);
    st->pkt_len = (uint8_t)(n + chunk);
    st->taken += chunk;
    st->progress = st->pkt_no == 0 ? 1 : 2;
    if (st->taken < st->total) {
        st->pkt_no++;
        return QX_SUBPKG_MORE;
    }
    st->progress = 3;
    return QX_SUBPKG_DONE;
}

int qx_blep_subpkg_decode(qx_blep_subpkg *st, const uint8_t *pkt, uint8_t pkt_len)
{
    if (!st || !pkt || pkt_len > QX_BLEP_PKT_MAX)
        return QX_SUBPKG_ARG;
    if (st->progress == 0) {
        st->total = 0;
        st->version = 0;
        st->frame_no = 0;
        st->taken = 0;
    }
    st->pkt_len = 0;
    uint32_t no = 0;
    int n = varint_get(pkt, pkt_len, &no);
    if (n < 0)
        return QX_SUBPKG_RANGE;
    if (n == 0)
        return QX_SUBPKG_ARG; // shorter than its own header
    uint32_t pos = (uint32_t)n;
    if (no == 0) {
        uint32_t total = 0;
        int m = varint_get(pkt + pos, pkt_len - pos, &total);
        if (m < 0)
            return QX_SUBPKG_RANGE;
        if (m == 0 || pos + (uint32_t)m >= pkt_len)
            return QX_SUBPKG_ARG; // total length or version byte missing
        pos += (uint32_t)m;
        st->total = total;
        st->version = pkt[pos] >> 4;
        st->frame_no = pkt[pos] & 0x0F;
        pos++;
        st->taken = 0;
        st->pkt_no = 0;
        st->progress = 1;
    } else {
        // Only the next packet of a frame in progress is taken; the last one again is a repeat.
        if (no == st->pkt_no && st->progress != 0)
            return QX_SUBPKG_MORE;
        if (st->progress == 0 || st->taken >= st->total || no != st->pkt_no + 1)
            return QX_SUBPKG_ORDER;
        st->pkt_no = no;
        st->progress = 2;
    }
    uint32_t chunk = pkt_len - pos;
    if (chunk > st->total - st->taken)
        chunk = st->total - st->taken;
    if (chunk)
        memcpy(st->pkt, pkt + pos, chunk);
    st->pkt_len = (uint8_t)chunk;
    st->taken += chunk;
    return st->taken < st->total ? QX_SUBPKG_MORE : QX_SUBPKG_DONE;
}

int qx_blep_data_unpack(qx_blep_rx_buf *buf, qx_blep_subpkg *st, const uint8_t *pkt, uint8_t pkt_len)
{
    if (!buf)
        return QX_UNPACK_ERR;
    int r = qx_blep_subpkg_decode(st, pkt, pkt_len);
    if (r != QX_SUBPKG_DONE && r != QX_SUBPKG_MORE) {
        memset(buf, 0, sizeof(*buf));
        return QX_UNPACK_ERR;
    }
    if (st->progress == 1)
        buf->len = 0; // packet 0: a new frame starts
    if (buf->len + st->pkt_len > QX_BLEP_RX_MAX)
        return QX_UNPACK_MORE;
    memcpy(buf->data + buf->len, st->pkt, st->pkt_len);
    buf->len += st->pkt_len;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_DEBUG)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "qx_blep_data_unpack data:", 64, buf->data, (int)buf->len);
    return r == QX_SUBPKG_DONE ? QX_UNPACK_DONE : QX_UNPACK_MORE;
}

int qx_blep_rx_split(qx_blep_rx_buf *buf, qx_blep_subpkg *st, const uint8_t *data, uint32_t len, uint16_t pkt_size)
{
    if (!data || !len)
        return -1;
    if (pkt_size == 0)
        pkt_size = QX_BLEP_PKT_DEFAULT;
    if (pkt_size > QX_BLEP_PKT_MAX)
        pkt_size = QX_BLEP_PKT_MAX;
    int r = -1;
    for (uint32_t off = 0; off < len; off += pkt_size) {
        uint32_t n = len - off < pkt_size ? len - off : pkt_size;
        r = qx_blep_data_unpack(buf, st, data + off, (uint8_t)n);
    }
    return r;
}

static uint8_t s_frame_seq;

uint8_t qx_blep_frame_seq_next(void)
{
    uint8_t v = s_frame_seq;
    if (s_frame_seq <= 15)
        s_frame_seq++;
    return v > 15 ? 0 : v;
}

uint16_t qx_blep_pkt_size(uint32_t mesh_node, uint8_t ble_ver, uint16_t mtu)
{
    if (mesh_node == 0 && ble_ver <= 3)
        return QX_BLEP_PKT_DEFAULT;
    if (mtu > 247)
        mtu = 247;
    if (mtu < 23) // below the ATT minimum: keep the default size
        return QX_BLEP_PKT_DEFAULT;
    return (uint16_t)(mtu - 3);
}
