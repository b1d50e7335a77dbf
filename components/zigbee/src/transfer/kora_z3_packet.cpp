// Block transfer on cluster 0xED00. The callers' threads only copy their input and post it; the
// three lists, the frame handlers and the timer jobs live on the one pool thread, so the lists need
// no lock. Times are whole seconds of the gateway clock.
#include "kora_z3_packet.h"

#include "kora_z3_com_pro.h"
#include "kora_z3_msg.h"
#include "kora_z3_uplink.h"
#include "pal_log.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#define CMD_LIST_SEND 0
#define CMD_LIST_RECV 1
#define CMD_LIST_BLOCK 2
#define PKT_MAX_SEND 3
#define PKT_NOTIFY_RSP_PAUSE_MS 200
#define PKT_RECV_TOTAL_MAX 0xFFFF // a delivered message carries a 16-bit length

namespace {

struct pkt_list {
    z3_packet_cmd *head;
    uint32_t num;
};

// A send request as posted to the pool thread (owned by the handler).
struct pkt_req {
    z3_zcl_msg hdr;
    z3_packet_src src;
    uint8_t *copy; // memory source
    uint16_t id;
    uint8_t frame_type;
    Z3_PACKET_PROGRESS_CB cb;
};

struct pkt_frame {
    z3_zcl_msg hdr;
    uint8_t *data;
    uint32_t len;
};

struct pkt_cancel {
    char dev_id[26];
    uint16_t id;
};

GW_THREAD_POOL_HDL_S *s_pool = nullptr;
uint16_t s_msg_req = 0xFFFF, s_msg_frame = 0xFFFF, s_msg_cancel = 0xFFFF;
GW_TM_MSG_S *s_tm_cmd = nullptr, *s_tm_recv = nullptr, *s_tm_block = nullptr;
pkt_list s_list[3];
std::atomic<uint32_t> s_num[3];
std::mutex s_mu; // the transfer-id counter and the start
uint16_t s_last_id = 0;
bool s_started = false;

uint32_t now_s(void) { return uni_time_get_posix(); }

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

z3_packet_cmd *cmd_new(const char *dev, uint16_t id, uint32_t dir, uint32_t kind)
{
    z3_packet_cmd *c = (z3_packet_cmd *)calloc(1, sizeof *c);
    if (!c)
        return nullptr;
    snprintf(c->dev_id, sizeof c->dev_id, "%s", dev);
    c->id = id;
    c->dir = dir;
    c->kind = kind;
    return c;
}

void cmd_free(z3_packet_cmd *c)
{
    if (!c)
        return;
    free(c->buf);
    if (c->fp)
        fclose(c->fp);
    free(c);
}

bool cmd_match(const z3_packet_cmd *c, const char *dev, uint16_t id, uint32_t dir, uint32_t kind)
{
    return c->id == id && c->dir == dir && c->kind == kind && strncmp(c->dev_id, dev, 25) == 0;
}

z3_packet_cmd *list_find(int l, const char *dev, uint16_t id, uint32_t dir, uint32_t kind, bool open_only)
{
    for (z3_packet_cmd *c = s_list[l].head; c; c = c->next)
        if (cmd_match(c, dev, id, dir, kind) && (!open_only || c->done == 0))
            return c;
    return nullptr;
}

void list_unlink(int l, z3_packet_cmd *c)
{
    for (z3_packet_cmd **p = &s_list[l].head; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            c->next = nullptr;
            s_list[l].num--;
            s_num[l] = s_list[l].num;
            return;
        }
    }
}

void list_remove(int l, z3_packet_cmd *c)
{
    list_unlink(l, c);
    cmd_free(c);
}

// Each list's check runs only while the list holds entries: the first entry starts its cycle
// again, and a check that leaves its list empty stops it (a check of an empty list does nothing).
GW_TM_MSG_S *list_check_tm(int l)
{
    GW_TM_MSG_S *tm[3] = {s_tm_cmd, s_tm_recv, s_tm_block};
    return tm[l];
}

void list_check_start(int l)
{
    static const uint32_t period[3] = {Z3_PACKET_CMD_CHECK_MS, Z3_PACKET_RECV_CHECK_MS, Z3_PACKET_BLOCK_CHECK_MS};
    if (s_list[l].num == 1 && list_check_tm(l))
        gw_thread_pool_start_tm_msg(s_pool, list_check_tm(l), period[l], TIMER_CYCLE);
}

void list_check_stop(int l)
{
    if (!s_list[l].head && list_check_tm(l))
        gw_thread_pool_stop_tm_msg(s_pool, list_check_tm(l));
}

int list_append(int l, z3_packet_cmd *c)
{
    z3_packet_cmd **p = &s_list[l].head;
    while (*p)
        p = &(*p)->next;
    *p = c;
    c->next = nullptr;
    s_list[l].num++;
    s_num[l] = s_list[l].num;
    list_check_start(l);
    return 0;
}

void list_push_head(int l, z3_packet_cmd *c)
{
    c->next = s_list[l].head;
    s_list[l].head = c;
    s_list[l].num++;
    s_num[l] = s_list[l].num;
    list_check_start(l);
}

// Sends one frame of the kind to the device of the id text.
int frame_send(const char *dev, uint32_t kind, const uint8_t *data, uint32_t len)
{
    if (len > Z3_PACKET_FRAME_MAX) {
        PR_ERR("data length is more than %d.", Z3_PACKET_FRAME_MAX);
        return -1;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev, m.eui64) != 0)
        return -1;
    m.cluster_id = Z3_PACKET_CLUSTER;
    m.cmd_type = 2;
    m.cmd_id = (uint8_t)kind;
    m.src_endpoint = 1;
    m.dst_endpoint = 0xFF;
    m.no_aps_retry = 1;
    m.data_len = (uint16_t)len;
    m.data = (uint8_t *)data;
    return kora_z3_zcl_send(&m);
}

// The frame bytes of a record about to be sent; their count.
uint32_t frame_build(const z3_packet_cmd *c, uint8_t *f)
{
    memset(f, 0, Z3_PACKET_FRAME_MAX + 9);
    switch (c->kind) {
    case PKT_NOTIFY:
        put16(f, c->id);
        put32(f + 2, c->total);
        put16(f + 10, c->cluster);
        f[12] = c->frame_type;
        f[13] = c->cmd_id;
        return 16;
    case PKT_NOTIFY_RSP:
        f[0] = c->status;
        put16(f + 1, c->id);
        put32(f + 3, c->total);
        put16(f + 11, c->cluster);
        f[13] = c->frame_type;
        f[14] = c->cmd_id;
        return 17;
    case PKT_BLOCK_REQ:
        put16(f, c->id);
        put32(f + 2, c->offset);
        f[6] = Z3_PACKET_BLOCK_IN;
        return 7;
    case PKT_BLOCK_RSP: {
        uint32_t n = c->status ? 0 : c->total;
        if (n > Z3_PACKET_FRAME_MAX - 9)
            n = Z3_PACKET_FRAME_MAX - 9;
        f[0] = c->status;
        put16(f + 1, c->id);
        if (c->status == 0) {
            put32(f + 3, c->offset);
            f[7] = (uint8_t)n;
            if (n && c->buf)
                memcpy(f + 8, c->buf, n);
            f[8 + n] = kora_z3_packet_sum(f + 8, n);
        }
        return 9 + n;
    }
    case PKT_RESULT:
        f[0] = c->status;
        put16(f + 1, c->id);
        return 5;
    default: // PKT_RESULT_RSP
        put16(f, c->id);
        return 4;
    }
}

int cmd_send(const z3_packet_cmd *c)
{
    uint8_t f[Z3_PACKET_FRAME_MAX + 9];
    uint32_t n = frame_build(c, f);
    return frame_send(c->dev_id, c->kind, f, n);
}

bool cmd_tracked(const z3_packet_cmd *c)
{
    return (c->kind == PKT_NOTIFY && c->dir == PKT_DIR_SEND) ||
           ((c->kind == PKT_BLOCK_REQ || c->kind == PKT_RESULT) && c->dir == PKT_DIR_RECV);
}

// Sends the frame of c (which it takes over); a frame with retries is kept in CMD_LIST_SEND until
// its answer or its last retry. An untracked frame gives the send's result.
int kora_z3_packet_cmd_add(z3_packet_cmd *c)
{
    if (!cmd_tracked(c)) {
        int r = cmd_send(c);
        if (r != 0)
            PR_ERR("packet send cmd[%d] err.", (int)c->kind);
        cmd_free(c);
        return r;
    }
    if (list_find(CMD_LIST_SEND, c->dev_id, c->id, c->dir, c->kind, true)) {
        PR_ERR("cmd[%d] is already exist", (int)c->kind);
        cmd_free(c);
        return -1;
    }
    if (s_list[CMD_LIST_SEND].num >= Z3_PACKET_LIST_MAX) {
        PR_ERR("cmd num[%d] too many", (int)s_list[CMD_LIST_SEND].num);
        PR_ERR("packet add cmd err[%d]", -1);
        cmd_free(c);
        return -1;
    }
    if (cmd_send(c) != 0)
        PR_ERR("packet send cmd[%d] err.", (int)c->kind);
    c->max_send = PKT_MAX_SEND;
    c->send_cnt = 1;
    c->last_send = now_s();
    list_push_head(CMD_LIST_SEND, c);
    return 0;
}

void ack(const char *dev, uint16_t id, uint32_t dir, uint32_t kind)
{
    if (z3_packet_cmd *c = list_find(CMD_LIST_SEND, dev, id, dir, kind, true))
        c->done = 1;
}

int add_simple(const char *dev, uint16_t id, uint32_t dir, uint32_t kind, uint8_t status, uint32_t offset)
{
    z3_packet_cmd *c = cmd_new(dev, id, dir, kind);
    if (!c)
        return -3;
    c->status = status;
    c->offset = offset;
    return kora_z3_packet_cmd_add(c);
}

void progress(z3_packet_cmd *t, int p)
{
    if (!t->cb)
        return;
    if (p == 100 || p == -1) {
        if (t->fp)
            fclose(t->fp);
        t->fp = nullptr;
    }
    int r = t->cb(t, t->id, p);
    if (r != 0)
        PR_ERR("ret:%d", r);
}

int kora_z3_packet_transfer_cancel(const char *dev, uint16_t id)
{
    z3_packet_cmd *t = list_find(CMD_LIST_BLOCK, dev, id, PKT_DIR_SEND, PKT_BLOCK_RSP, false);
    if (!t) {
        PR_ERR("block rsp cmd is not found.");
        return -1;
    }
    progress(t, -1);
    list_remove(CMD_LIST_BLOCK, t);
    return 0;
}

// ---- outgoing ----

void send_req_handler(GW_UNI_MSG_S *msg)
{
    pkt_req *q = (pkt_req *)msg->data;
    msg->data = nullptr;
    if (!q)
        return;
    char dev[17];
    kora_z3_eui_to_id(q->hdr.eui64, dev);
    FILE *fp = nullptr;
    uint8_t *buf = nullptr;
    uint32_t total = 0;
    int r = 0;
    if (q->src.type == 0) {
        buf = q->copy;
        q->copy = nullptr;
        total = q->src.len;
    } else if (access(q->src.path, R_OK) != 0) {
        PR_ERR("file check error.");
        r = -1;
    } else if (!(fp = fopen(q->src.path, "rb"))) {
        PR_ERR("file open error.");
        r = -1;
    } else {
        long end = fseek(fp, 0, SEEK_END) == 0 ? ftell(fp) : -1;
        if (end < 0) {
            PR_ERR("file open error.");
            r = -1;
        }
        total = end < 0 ? 0 : (uint32_t)end;
    }
    z3_packet_cmd *t = nullptr;
    if (r == 0) {
        z3_packet_cmd *n = cmd_new(dev, q->id, PKT_DIR_SEND, PKT_NOTIFY);
        t = cmd_new(dev, q->id, PKT_DIR_SEND, PKT_BLOCK_RSP);
        if (!n || !t) {
            PR_ERR("malloc error.");
            cmd_free(n);
            r = -3;
        } else {
            n->total = total;
            n->cluster = q->hdr.cluster_id;
            n->frame_type = q->frame_type;
            n->cmd_id = q->hdr.cmd_id;
            r = kora_z3_packet_cmd_add(n);
        }
        if (r == 0) {
            if (s_list[CMD_LIST_BLOCK].num >= Z3_PACKET_LIST_MAX) {
                PR_ERR("cmd num[%d] too many", (int)s_list[CMD_LIST_BLOCK].num);
                r = -1;
            } else if (list_find(CMD_LIST_BLOCK, dev, q->id, PKT_DIR_SEND, PKT_BLOCK_RSP, true)) {
                PR_ERR("cmd[%d] is already exist", PKT_BLOCK_RSP);
                r = -1;
            }
        }
        if (r == 0) {
            t->cluster = q->hdr.cluster_id;
            t->frame_type = q->frame_type;
            t->cmd_id = q->hdr.cmd_id;
            t->is_file = q->src.type == 1;
            t->fp = fp;
            t->buf = buf;
            t->total = total;
            t->cb = q->cb;
            t->last_active = now_s();
            fp = nullptr;
            buf = nullptr;
            list_append(CMD_LIST_BLOCK, t);
            t = nullptr;
        }
    }
    if (r != 0)
        PR_ERR("ret:%d", r);
    cmd_free(t);
    free(buf);
    if (fp)
        fclose(fp);
    free(q->copy);
    free(q);
}

void on_notify_rsp(const char *dev, const uint8_t *d)
{
    uint8_t status = d[0];
    uint16_t id = get16(d + 1);
    ack(dev, id, PKT_DIR_SEND, PKT_NOTIFY);
    if (status == 0)
        return;
    z3_packet_cmd *t = list_find(CMD_LIST_BLOCK, dev, id, PKT_DIR_SEND, PKT_BLOCK_RSP, false);
    if (!t) {
        PR_ERR("block rsp cmd is not found.");
        return;
    }
    if (t->total != get32(d + 3) || t->cluster != get16(d + 11) || t->frame_type != d[13] || t->cmd_id != d[14]) {
        PR_ERR("CMD_LIST_BLOCK cmd error.");
        PR_ERR("block rsp cmd is not found.");
        list_remove(CMD_LIST_BLOCK, t);
        return;
    }
    if (t->offset != 0)
        return;
    kora_z3_packet_transfer_cancel(dev, id);
}

// A block that cannot be served: status 1 without data, then the transfer ends with -1.
void block_fail(z3_packet_cmd *t, const char *dev)
{
    add_simple(dev, t->id, PKT_DIR_SEND, PKT_BLOCK_RSP, 1, 0);
    progress(t, -1);
    list_remove(CMD_LIST_BLOCK, t);
}

void on_block_req(const char *dev, const uint8_t *d)
{
    uint16_t id = get16(d);
    uint32_t offset = get32(d + 2);
    uint8_t max = d[6];
    z3_packet_cmd *t = list_find(CMD_LIST_BLOCK, dev, id, PKT_DIR_SEND, PKT_BLOCK_RSP, false);
    if (!t) {
        PR_ERR("block rsp cmd is not found.");
        return;
    }
    t->offset = offset;
    t->last_active = now_s();
    uint8_t block[Z3_PACKET_BLOCK_OUT];
    uint32_t n = 0;
    if (!t->is_file) {
        if (offset >= t->total) {
            PR_ERR("block offset %u past the payload of %u.", offset, t->total);
            block_fail(t, dev);
            return;
        }
        uint32_t left = t->total - offset;
        n = left <= Z3_PACKET_BLOCK_OUT - 1 ? left : (max < Z3_PACKET_BLOCK_OUT ? max : Z3_PACKET_BLOCK_OUT);
        memcpy(block, t->buf + offset, n);
    } else {
        size_t got = 0;
        if (t->fp && fseek(t->fp, (long)offset, SEEK_SET) == 0)
            got = fread(block, 1, Z3_PACKET_BLOCK_OUT, t->fp);
        if (got == 0) {
            PR_ERR("file read error.");
            block_fail(t, dev);
            return;
        }
        n = (uint32_t)got;
    }
    z3_packet_cmd *c = cmd_new(dev, id, PKT_DIR_SEND, PKT_BLOCK_RSP);
    if (!c)
        return;
    c->offset = offset;
    c->total = n;
    c->buf = (uint8_t *)malloc(n ? n : 1);
    if (!c->buf) {
        cmd_free(c);
        return;
    }
    memcpy(c->buf, block, n);
    if (kora_z3_packet_cmd_add(c) != 0) {
        PR_ERR("packet send block respond error.");
        return;
    }
    progress(t, (uint8_t)(int)((float)offset / (float)t->total * 100.0f));
}

void on_result(const char *dev, const uint8_t *d)
{
    uint8_t status = d[0];
    uint16_t id = get16(d + 1);
    add_simple(dev, id, PKT_DIR_SEND, PKT_RESULT_RSP, 0, 0);
    z3_packet_cmd *t = list_find(CMD_LIST_BLOCK, dev, id, PKT_DIR_SEND, PKT_BLOCK_RSP, false);
    if (!t) {
        PR_ERR("block rsp cmd is not found.");
        return;
    }
    if (status != 0)
        PR_ERR("frame error, status = %d.", status);
    progress(t, status == 0 ? 100 : -1);
    list_remove(CMD_LIST_BLOCK, t);
}

// ---- incoming ----

void on_notify(const char *dev, const uint8_t *d)
{
    z3_packet_cmd *rsp = cmd_new(dev, get16(d), PKT_DIR_RECV, PKT_NOTIFY_RSP);
    if (!rsp)
        return;
    rsp->total = get32(d + 2);
    rsp->cluster = get16(d + 10);
    rsp->frame_type = d[12];
    rsp->cmd_id = d[13];
    uint16_t id = rsp->id;
    if (rsp->total == 0 || rsp->total > PKT_RECV_TOTAL_MAX) {
        PR_ERR("total size is invalid.");
        rsp->status = 2;
    } else {
        z3_packet_cmd *t = cmd_new(dev, id, PKT_DIR_RECV, PKT_BLOCK_RSP);
        uint8_t *buf = (uint8_t *)malloc(rsp->total);
        if (!t || !buf) {
            PR_ERR("malloc error.");
            rsp->status = 2;
            free(buf);
            cmd_free(t);
        } else {
            t->cluster = rsp->cluster;
            t->frame_type = rsp->frame_type;
            t->cmd_id = rsp->cmd_id;
            t->buf = buf;
            t->total = rsp->total;
            t->done = 1;
            t->last_active = now_s();
            bool stored = false;
            if (s_list[CMD_LIST_RECV].num >= Z3_PACKET_LIST_MAX)
                PR_ERR("temp list cmd num[%d] is too many", (int)s_list[CMD_LIST_RECV].num);
            else if (list_find(CMD_LIST_RECV, dev, id, PKT_DIR_RECV, PKT_BLOCK_RSP, true))
                PR_ERR("cmd[%d] is already exist", PKT_BLOCK_RSP);
            else
                stored = list_append(CMD_LIST_RECV, t) == 0;
            if (!stored) {
                PR_ERR("add receive block error.");
                rsp->status = 1;
                cmd_free(t);
            }
        }
    }
    uint8_t status = rsp->status;
    if (kora_z3_packet_cmd_add(rsp) != 0) {
        PR_ERR("packet process cmd error.");
        return;
    }
    kora_z3_msg_pause(PKT_NOTIFY_RSP_PAUSE_MS);
    if (status != 0) {
        PR_ERR("packet notify respond cmd error, status = %d.", status);
        return;
    }
    if (add_simple(dev, id, PKT_DIR_RECV, PKT_BLOCK_REQ, 0, 0) != 0)
        PR_ERR("packet process cmd error.");
}

void on_block_rsp(const char *dev, const uint8_t *d, uint32_t len)
{
    if (len < 3)
        return;
    uint16_t id = get16(d + 1);
    ack(dev, id, PKT_DIR_RECV, PKT_BLOCK_REQ);
    uint32_t n = len >= 9 ? d[7] : 0;
    if (len < 9 || len != 9 + n || kora_z3_packet_sum(d + 8, n) != d[8 + n] || d[0] != 0) {
        PR_ERR("frame error.");
        add_simple(dev, id, PKT_DIR_RECV, PKT_RESULT, 1, 0);
        return;
    }
    z3_packet_cmd *t = list_find(CMD_LIST_RECV, dev, id, PKT_DIR_RECV, PKT_BLOCK_RSP, false);
    if (!t) {
        add_simple(dev, id, PKT_DIR_RECV, PKT_RESULT, 2, 0);
        return;
    }
    uint32_t offset = get32(d + 3);
    if (offset != t->offset || n > t->total - t->offset) {
        PR_DEBUG("block of %u bytes at %u dropped, have %u of %u.", n, offset, t->offset, t->total);
        return;
    }
    memcpy(t->buf + t->offset, d + 8, n);
    t->offset += n;
    t->done = 1;
    t->last_active = now_s();
    if (t->offset == t->total)
        add_simple(dev, id, PKT_DIR_RECV, PKT_RESULT, 0, 0);
    else if (add_simple(dev, id, PKT_DIR_RECV, PKT_BLOCK_REQ, 0, t->offset) != 0)
        PR_ERR("packet process cmd error.");
}

void on_result_rsp(const char *dev, const uint8_t *d)
{
    uint16_t id = get16(d);
    ack(dev, id, PKT_DIR_RECV, PKT_RESULT);
    // Only a complete payload is confirmed; an incomplete one (a result with an error status)
    // stays open and ends with the idle time-out.
    for (z3_packet_cmd *t = s_list[CMD_LIST_RECV].head; t; t = t->next)
        if (cmd_match(t, dev, id, PKT_DIR_RECV, PKT_BLOCK_RSP) && t->offset == t->total) {
            t->done = 0;
            return;
        }
}

void frame_handler(GW_UNI_MSG_S *msg)
{
    pkt_frame *f = (pkt_frame *)msg->data;
    msg->data = nullptr;
    if (!f)
        return;
    char dev[17];
    kora_z3_eui_to_id(f->hdr.eui64, dev);
    static const uint32_t fixed[6] = {16, 17, 7, 0, 5, 4};
    uint8_t kind = f->hdr.cmd_id;
    if (kind <= PKT_RESULT_RSP) {
        if (kind != PKT_BLOCK_RSP && f->len != fixed[kind]) {
            PR_ERR("buf len is invalid.");
        } else {
            switch (kind) {
            case PKT_NOTIFY:
                on_notify(dev, f->data);
                break;
            case PKT_NOTIFY_RSP:
                on_notify_rsp(dev, f->data);
                break;
            case PKT_BLOCK_REQ:
                on_block_req(dev, f->data);
                break;
            case PKT_BLOCK_RSP:
                on_block_rsp(dev, f->data, f->len);
                break;
            case PKT_RESULT:
                on_result(dev, f->data);
                break;
            default:
                on_result_rsp(dev, f->data);
                break;
            }
        }
    }
    free(f->data);
    free(f);
}

void cancel_handler(GW_UNI_MSG_S *msg)
{
    pkt_cancel *c = (pkt_cancel *)msg->data;
    msg->data = nullptr;
    if (!c)
        return;
    int r = kora_z3_packet_transfer_cancel(c->dev_id, c->id);
    if (r != 0)
        PR_ERR("ret:%d", r);
    free(c);
}

// ---- timer jobs ----

void cmd_check(GW_TM_MSG_S *)
{
    uint32_t now = now_s();
    z3_packet_cmd *c = s_list[CMD_LIST_SEND].head;
    while (c) {
        z3_packet_cmd *next = c->next;
        uint32_t el = now - c->last_send;
        if (c->done) {
            list_remove(CMD_LIST_SEND, c);
        } else if (el <= 1) {
        } else if (c->send_cnt < c->max_send) {
            if (cmd_send(c) != 0)
                PR_ERR("packet send cmd[%d] err.", (int)c->kind);
            c->send_cnt++;
        } else if (el <= 3) {
        } else {
            char dev[26];
            memcpy(dev, c->dev_id, sizeof dev);
            uint16_t id = c->id;
            bool notify = c->kind == PKT_NOTIFY;
            list_remove(CMD_LIST_SEND, c);
            if (notify)
                kora_z3_packet_transfer_cancel(dev, id);
        }
        c = next;
    }
    list_check_stop(CMD_LIST_SEND);
}

void deliver(const z3_packet_cmd *t)
{
    uint32_t len = Z3_ZCL_MSG_WIRE_LEN + t->total + 1;
    uint8_t *buf = (uint8_t *)calloc(1, len);
    if (!buf) {
        PR_ERR("Malloc failed.");
        return;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(t->dev_id, m.eui64);
    m.cluster_id = t->cluster;
    m.cmd_id = t->cmd_id;
    m.cmd_type = t->frame_type ? 2 : 1;
    m.src_endpoint = 1;
    m.dst_endpoint = 0xFF;
    m.data_len = (uint16_t)t->total;
    memcpy(buf, &m, Z3_ZCL_MSG_WIRE_LEN);
    memcpy(buf + Z3_ZCL_MSG_WIRE_LEN, t->buf, t->total);
    if (kora_z3_data_report_post(buf, len) != 0)
        PR_ERR("delay_queue_msg_report failed.");
    free(buf);
}

void recv_check(GW_TM_MSG_S *)
{
    uint32_t now = now_s();
    z3_packet_cmd *t = s_list[CMD_LIST_RECV].head;
    while (t) {
        z3_packet_cmd *next = t->next;
        if (t->done == 0 && t->offset == t->total) {
            deliver(t);
            list_remove(CMD_LIST_RECV, t);
        } else if (t->done == 1 && now - t->last_active >= Z3_PACKET_RECV_IDLE_S) {
            PR_DEBUG("receive block %u of %s idle, dropped", t->id, t->dev_id);
            list_remove(CMD_LIST_RECV, t);
        }
        t = next;
    }
    list_check_stop(CMD_LIST_RECV);
}

void block_check(GW_TM_MSG_S *)
{
    uint32_t now = now_s();
    z3_packet_cmd *t = s_list[CMD_LIST_BLOCK].head;
    while (t) {
        z3_packet_cmd *next = t->next;
        if (now - t->last_active >= Z3_PACKET_SEND_IDLE_S) {
            progress(t, -1);
            PR_DEBUG("block request timeout");
            list_remove(CMD_LIST_BLOCK, t);
        }
        t = next;
    }
    list_check_stop(CMD_LIST_BLOCK);
}

int packet_recv_slot(const z3_zcl_msg *msg, const uint8_t *data, uint32_t len)
{
    return kora_z3_packet_recv(msg, data, len);
}

void init_undo(void)
{
    uint16_t *ids[3] = {&s_msg_req, &s_msg_frame, &s_msg_cancel};
    for (uint16_t *id : ids) {
        if (*id != 0xFFFF)
            gw_thread_pool_unreg_msgcb(s_pool, *id);
        *id = 0xFFFF;
    }
    GW_TM_MSG_S **tms[3] = {&s_tm_cmd, &s_tm_recv, &s_tm_block};
    for (GW_TM_MSG_S **tm : tms) {
        if (*tm)
            gw_thread_pool_release_tm_msg(s_pool, *tm);
        *tm = nullptr;
    }
}

} // namespace

uint8_t kora_z3_packet_sum(const uint8_t *data, uint32_t len)
{
    uint8_t s = 0;
    for (uint32_t i = 0; data && i < len; i++)
        s = (uint8_t)(s + data[i]);
    return s;
}

uint32_t kora_z3_packet_list_num(int list) { return list >= 0 && list < 3 ? s_num[list].load() : 0; }

void kora_z3_packet_last_id_set(uint16_t id)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_last_id = id;
}

int kora_z3_packet_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_started)
        return 0;
    static const GW_THREAD_POOL_REQ_S req = {"kora_packet_trans"};
    int r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &s_pool);
    if (r == 0)
        r = gw_thread_pool_reg_msgcb(s_pool, send_req_handler, &s_msg_req);
    if (r == 0)
        r = gw_thread_pool_reg_msgcb(s_pool, frame_handler, &s_msg_frame);
    if (r == 0)
        r = gw_thread_pool_reg_msgcb(s_pool, cancel_handler, &s_msg_cancel);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_pool, cmd_check, nullptr, &s_tm_cmd);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_pool, recv_check, nullptr, &s_tm_recv);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_pool, block_check, nullptr, &s_tm_block);
    if (r == 0)
        r = gw_thread_pool_start_tm_msg(s_pool, s_tm_cmd, Z3_PACKET_CMD_CHECK_MS, TIMER_CYCLE);
    if (r == 0)
        r = gw_thread_pool_start_tm_msg(s_pool, s_tm_recv, Z3_PACKET_RECV_CHECK_MS, TIMER_CYCLE);
    if (r == 0)
        r = gw_thread_pool_start_tm_msg(s_pool, s_tm_block, Z3_PACKET_BLOCK_CHECK_MS, TIMER_CYCLE);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        if (s_pool)
            init_undo();
        return r;
    }
    z3_uplink_ops up = kora_z3_uplink_get_ops();
    up.packet_recv = packet_recv_slot;
    kora_z3_uplink_set_ops(&up);
    s_started = true;
    PR_DEBUG("kora svc packet init success!");
    return 0;
}

int kora_z3_packet_send(const z3_zcl_msg *hdr, const z3_packet_src *src, uint16_t *id, Z3_PACKET_PROGRESS_CB cb)
{
    if (!hdr || !src || src->type > 1 || (src->type == 0 && (cb || (src->len && !src->data))) ||
        (src->type == 1 && (!src->path[0] || strnlen(src->path, sizeof src->path) > 128))) {
        PR_ERR("param is invalid.");
        return -2;
    }
    if (src->type == 0 && (src->len == 0 || src->len > Z3_PACKET_MEM_MAX)) {
        PR_ERR("len[%d] is invalid.", src->len);
        return -1;
    }
    pkt_req *q = (pkt_req *)calloc(1, sizeof *q);
    if (!q) {
        PR_ERR("malloc error.");
        return -3;
    }
    memcpy(&q->hdr, hdr, Z3_ZCL_MSG_WIRE_LEN);
    q->hdr.data = nullptr;
    q->src = *src;
    q->src.data = nullptr;
    q->frame_type = hdr->cmd_type > 1 ? 1 : 0;
    q->cb = cb;
    if (src->type == 0) {
        q->copy = (uint8_t *)malloc(src->len);
        if (!q->copy) {
            free(q);
            PR_ERR("malloc error.");
            return -3;
        }
        memcpy(q->copy, src->data, src->len);
    }
    GW_THREAD_POOL_HDL_S *pool;
    uint16_t msg_id;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_last_id = s_last_id >= Z3_PACKET_ID_LAST ? 0 : (uint16_t)(s_last_id + 1);
        q->id = s_last_id;
        pool = s_pool;
        msg_id = s_msg_req;
    }
    if (id)
        *id = q->id;
    int r = pool ? gw_thread_pool_post_msg(pool, msg_id, q, sizeof *q) : -1;
    if (r != 0) {
        PR_ERR("call gw_thread_pool_post_msg return %d", r);
        free(q->copy);
        free(q);
    }
    return r;
}

int kora_z3_packet_recv(const z3_zcl_msg *hdr, const uint8_t *data, uint32_t len)
{
    if (!hdr || !data) {
        PR_ERR("param is invalid.");
        return -2;
    }
    pkt_frame *f = len ? (pkt_frame *)calloc(1, sizeof *f) : nullptr;
    uint8_t *copy = f ? (uint8_t *)malloc(len) : nullptr;
    if (!copy) {
        PR_ERR("malloc error.");
        free(f);
        return -1;
    }
    memcpy(copy, data, len);
    memcpy(&f->hdr, hdr, Z3_ZCL_MSG_WIRE_LEN);
    f->hdr.data = nullptr;
    f->data = copy;
    f->len = len;
    GW_THREAD_POOL_HDL_S *pool;
    uint16_t msg_id;
    {
        std::lock_guard<std::mutex> g(s_mu);
        pool = s_pool;
        msg_id = s_msg_frame;
    }
    int r = pool ? gw_thread_pool_post_msg(pool, msg_id, f, sizeof *f) : -1;
    if (r != 0) {
        PR_ERR("ret:%d", r);
        free(copy);
        free(f);
    }
    return r;
}

int kora_z3_packet_cancel(const char *dev_id, uint16_t id)
{
    if (!dev_id) {
        PR_ERR("param is invalid.");
        return -2;
    }
    pkt_cancel *c = (pkt_cancel *)calloc(1, sizeof *c);
    if (!c)
        return -3;
    snprintf(c->dev_id, sizeof c->dev_id, "%s", dev_id);
    c->id = id;
    GW_THREAD_POOL_HDL_S *pool;
    uint16_t msg_id;
    {
        std::lock_guard<std::mutex> g(s_mu);
        pool = s_pool;
        msg_id = s_msg_cancel;
    }
    int r = pool ? gw_thread_pool_post_msg(pool, msg_id, c, sizeof *c) : -1;
    if (r != 0) {
        PR_ERR("ret:%d", r);
        free(c);
    }
    return r;
}
