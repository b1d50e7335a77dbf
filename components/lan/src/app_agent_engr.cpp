// Engineering LAN agent: the server thread "lpc_task" on TCP port 6668 that completes 3.x frames
// per client, the client table with its time-out sweep, the senders, the presence broadcast and
// the extension table.
#include "app_agent_engr.h"
#include "lan_net_svr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "com_mmod.h"
#include "gw_cntl.h"
#include "kora_svc_lan_priv.h"
#include "lan_crypto.h"
#include "lan_frame.h"
#include "lan_frame_priv.h"
#include "lan_net_svr_key.h"
#include "lan_upper_cbs.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_wake.h"
#include "pal_wifi.h"
#include "pal_wired.h"
#include "uni_time.h"
#include "uni_utilities.h"

#define ENGR_RX_LEN 512
#define ENGR_FRAME_MIN 24
#define ENGR_FRAME_MAX 2098175u // 0x2003FF
#define ENGR_IDLE_S 120
#define ENGR_SELECT_MS 10000
#define ENGR_BCAST_MS 5000
#define ENGR_LARGE_PKT 1024
#define ENGR_TYPE_HEARTBEAT 9
#define ENGR_TYPE_REPORT 8
#define ENGR_TYPE_BCAST 19
// A frame the client's socket does not take in one send goes out in parts as the client reads;
// the connection fails when its socket has taken nothing more for this long (the client does not
// read).
#define ENGR_SEND_STALL_MS 5000u
// While a test drives the clock and output waits, the server thread looks at the clock this often
// (real milliseconds).
#define ENGR_SEND_DRIVEN_SLICE_MS 5u

namespace {

// One frame queued on a connection: its bytes from off on are still to go.
struct engr_out {
    engr_out *next;
    uint8_t *buf;
    uint32_t len, off;
    uint32_t seq, type;
};

struct engr_client {
    int sock;
    uint32_t last_act;
    int fault;
    // The bytes of a frame still arriving on this connection.
    uint8_t *pend;
    uint32_t pend_len;
    uint32_t pend_cap;
    // 1 once a request of this connection decrypted under the key in force; trust_stat is the
    // activation state it was earned under (a change of key asks for a new proof).
    int trusted;
    int trust_stat;
    // The frames still to go out on this connection, in the order they were sent, and their bytes
    // left. out_since: the gateway clock's milliseconds at the last progress (or at the first
    // frame queued after an empty queue); out_parted: the head frame's partial send was logged.
    engr_out *out_head;
    engr_out *out_tail;
    uint32_t out_bytes;
    uint64_t out_since;
    int out_parted;
};

struct engr_ext {
    uint32_t cmd;
    ENGR_LAN_EXT_CB cb;
};

struct engr_cntl {
    int srv_fd;
    int num;
    engr_client cli[ENGR_LAN_CLIENT_MAX];
    int wired_fd;
    int sta_fd;
    MUTEX_HANDLE mutex;
    uint8_t rx[ENGR_RX_LEN];
    THREAD_HANDLE thread;
    TIMER_ID timer;
    engr_ext ext[ENGR_LAN_EXT_MAX];
    uint16_t msg_id;
    // A pipe that wakes the server thread's select when another thread left output queued.
    int wake_rd;
    int wake_wr;
};

std::atomic<engr_cntl *> s_engr{nullptr};
PAL_IP_INFO_S s_wired_ip, s_sta_ip;
char s_cap_text[128];
std::atomic<int> s_off_logged{0};

int find_locked(engr_cntl *c, int fd)
{
    for (int i = 0; i < c->num; i++)
        if (c->cli[i].sock == fd)
            return i;
    return -1;
}

// Frees the connection's queued frames; those not yet sent whole are named in a warning.
void out_drop_locked(engr_client *cl)
{
    if (cl->out_head) {
        engr_out *h = cl->out_head;
        uint32_t n = 0;
        for (engr_out *o = h; o; o = o->next)
            n++;
        PR_WARN("socket %d: %u frame(s) of %u bytes not sent, dropped with the connection (the first: type %u seq "
                "%u, %u of %u bytes sent)",
                cl->sock, n, cl->out_bytes, h->type, h->seq, h->off, h->len);
    }
    while (engr_out *o = cl->out_head) {
        cl->out_head = o->next;
        pal_free(o->buf);
        pal_free(o);
    }
    cl->out_tail = nullptr;
    cl->out_bytes = 0;
    cl->out_parted = 0;
}

// The connection has failed (a send error, or the client took nothing for ENGR_SEND_STALL_MS):
// marked faulty for the sweep to close, its queued frames dropped.
void out_fail_locked(engr_client *cl, int sent, int err)
{
    PR_ERR("ret:%d send_len:%u errno:%d", sent, cl->out_head ? cl->out_head->len : 0, err);
    cl->fault = 1;
    out_drop_locked(cl);
}

// Sends what the socket takes of the connection's queue, never waiting: 0 when all went out or
// the rest waits for room, -1 when the connection failed.
int out_flush_locked(engr_client *cl)
{
    while (engr_out *o = cl->out_head) {
        int n = kora_hal_net_send(cl->sock, o->buf + o->off, o->len - o->off);
        if (n > 0) {
            o->off += (uint32_t)n;
            cl->out_bytes -= (uint32_t)n;
            cl->out_since = uni_time_get_uptime_ms();
            if (o->off < o->len)
                continue;
            cl->out_head = o->next;
            if (!cl->out_head)
                cl->out_tail = nullptr;
            cl->out_parted = 0;
            pal_free(o->buf);
            pal_free(o);
            continue;
        }
        int e = pal_net_get_errno();
        if (n < 0 && e == PAL_NET_ERR_INTR)
            continue;
        if (n < 0 && e == PAL_NET_ERR_AGAIN) {
            if (!cl->out_parted) {
                PR_DEBUG("socket %d took %u of %u bytes: the rest follows as it takes it", cl->sock, o->off, o->len);
                cl->out_parted = 1;
            }
            return 0;
        }
        out_fail_locked(cl, o->off ? (int)o->off : n, e);
        return -1;
    }
    return 0;
}

void wake_server(engr_cntl *c)
{
    if (c->wake_wr < 0)
        return;
    char b = 1;
    ssize_t w = write(c->wake_wr, &b, 1); // a full pipe has a wake-up pending already
    (void)w;
}

// Queues one frame (buf of len bytes, taken over) on the client's connection behind what waits
// there and sends what the socket takes now: 0; -14 when the connection failed or the frame does
// not fit its queue (the client is then marked faulty); -925 when the client is faulty or gone.
int out_send(int fd, uint8_t *buf, uint32_t len, uint32_t seq, uint32_t type)
{
    engr_cntl *c = s_engr.load();
    if (!c) {
        pal_free(buf);
        return LAN_ERR_FAULTY;
    }
    engr_out *o = (engr_out *)pal_malloc(sizeof(engr_out));
    if (!o) {
        pal_free(buf);
        PR_ERR("Create Send Buf Fails");
        return -1;
    }
    *o = {nullptr, buf, len, 0, seq, type};
    int r = 0, pending = 0;
    pal_mutex_lock(c->mutex);
    int i = find_locked(c, fd);
    engr_client *cl = i >= 0 ? &c->cli[i] : nullptr;
    if (!cl || cl->fault) {
        r = LAN_ERR_FAULTY;
    } else if (cl->out_head && cl->out_bytes + len > ENGR_LAN_OUTQ_MAX) {
        // The client is that far behind: it is closed like one that stopped reading.
        PR_WARN("socket %d: frame type %u seq %u (%u bytes) not sent: %u bytes wait unsent, at most %u", fd, type,
                seq, len, cl->out_bytes, ENGR_LAN_OUTQ_MAX);
        cl->fault = 1;
        out_drop_locked(cl);
        r = -14;
    } else {
        if (!cl->out_head) {
            cl->out_head = o;
            cl->out_since = uni_time_get_uptime_ms();
        } else {
            cl->out_tail->next = o;
        }
        cl->out_tail = o;
        cl->out_bytes += len;
        o = nullptr;
        r = out_flush_locked(cl) == 0 ? 0 : -14;
        pending = cl->out_head != nullptr;
    }
    pal_mutex_unlock(c->mutex);
    if (o) {
        pal_free(o->buf);
        pal_free(o);
    }
    if (r == -14 || pending)
        wake_server(c);
    return r;
}

// The server thread's output step: what waits goes out as the sockets take it (wr: the sockets
// select found writable, null for none); a connection whose client took nothing for
// ENGR_SEND_STALL_MS fails. The milliseconds until the next stall is due, or ENGR_SELECT_MS.
uint32_t out_step(engr_cntl *c, PAL_FDS_T *wr)
{
    uint32_t next = ENGR_SELECT_MS;
    pal_mutex_lock(c->mutex);
    for (int i = 0; i < c->num; i++) {
        engr_client *cl = &c->cli[i];
        if (!cl->out_head || cl->fault)
            continue;
        if (wr && pal_net_fd_isset(cl->sock, wr) && out_flush_locked(cl) != 0)
            continue;
        if (!cl->out_head)
            continue;
        uint32_t left = pal_wake_ms_until(cl->out_since + ENGR_SEND_STALL_MS);
        if (left == 0) {
            PR_ERR("socket %d took no more bytes for %u ms (%u of %u sent)", cl->sock, ENGR_SEND_STALL_MS,
                   cl->out_head->off, cl->out_head->len);
            errno = ETIMEDOUT;
            out_fail_locked(cl, cl->out_head->off ? (int)cl->out_head->off : -1, pal_net_get_errno());
            continue;
        }
        if (uni_time_clock_driven() && left > ENGR_SEND_DRIVEN_SLICE_MS)
            left = ENGR_SEND_DRIVEN_SLICE_MS;
        if (left < next)
            next = left;
    }
    pal_mutex_unlock(c->mutex);
    return next;
}

void close_one(engr_cntl *c, int fd)
{
    if (c->num == 0 || fd < 0) {
        PR_ERR("close socket err %d %d", c->num, fd);
        return;
    }
    pal_mutex_lock(c->mutex);
    int i = find_locked(c, fd);
    if (i >= 0) {
        PR_DEBUG("close socket %d", fd);
        pal_net_close(fd);
        out_drop_locked(&c->cli[i]);
        pal_free(c->cli[i].pend);
        memmove(&c->cli[i], &c->cli[i + 1], sizeof(engr_client) * (size_t)(c->num - i - 1));
        c->num--;
        memset(&c->cli[c->num], 0, sizeof(engr_client));
        c->cli[c->num].sock = -1;
    }
    pal_mutex_unlock(c->mutex);
}

void close_all(engr_cntl *c)
{
    PR_NOTICE("close all socket");
    pal_mutex_lock(c->mutex);
    if (c->srv_fd >= 0) {
        pal_net_close(c->srv_fd);
        c->srv_fd = -1;
    }
    for (int i = 0; i < c->num; i++) {
        pal_net_close(c->cli[i].sock);
        out_drop_locked(&c->cli[i]);
        pal_free(c->cli[i].pend);
        memset(&c->cli[i], 0, sizeof(engr_client));
        c->cli[i].sock = -1;
    }
    c->num = 0;
    pal_mutex_unlock(c->mutex);
}

void sweep(engr_cntl *c, uint32_t now)
{
    int fds[ENGR_LAN_CLIENT_MAX], n = 0;
    pal_mutex_lock(c->mutex);
    for (int i = 0; i < c->num; i++) {
        uint32_t idle = now - c->cli[i].last_act;
        if (c->cli[i].fault == 1 || (idle >= ENGR_IDLE_S && idle <= LAN_IDLE_MAX_S)) {
            c->cli[i].fault = 0;
            fds[n++] = c->cli[i].sock;
        }
    }
    pal_mutex_unlock(c->mutex);
    if (n == 0)
        PR_TRACE("no socket to close");
    for (int i = 0; i < n; i++) {
        PR_DEBUG("time out close socket:%d", fds[i]);
        close_one(c, fds[i]);
    }
}

int server_create(int port) { return lan_net_svr_tcp_server_create((uint16_t)port, 131072); }

// The agent binds to any address: on a PC only inside a network namespace of its own.
int ports_allowed(void)
{
    PAL_IP_INFO_S ip = {};
    if (pal_wired_get_ip(&ip) != 0 || !ip.ip[0])
        return lan_net_allowed("0.0.0.0") ? 1 : 0;
    return lan_net_allowed(ip.ip) && strncmp(ip.ip, "127.", 4) ? 1 : lan_net_allowed("0.0.0.0");
}

// Completes and handles the frames in a client's pending bytes; 0 or -1 when the client went.
void frames_run(engr_cntl *c, int fd, engr_client *cl, uint32_t now)
{
    const uint8_t *head = kHead3x, *tail = kTail3x;
    uint32_t pos = 0, total = cl->pend_len;
    uint8_t *b = cl->pend;
    while (pos + ENGR_FRAME_MIN <= total) {
        if (memcmp(b + pos, head, 4)) {
            pos++;
            continue;
        }
        uint64_t len = lan_get_be32(b + pos + 12);
        uint64_t t = len + 16;
        if (len < 8) {
            pos++;
            continue;
        }
        if (t > ENGR_FRAME_MAX) {
            PR_ERR("lan data len is out of limit");
            pos = total;
            break;
        }
        if (t > total - pos)
            break; // the rest comes with later receives
        if (memcmp(b + pos + t - 4, tail, 4)) {
            PR_ERR("recv tail:0x%x", lan_get_be32(b + pos + t - 4));
            pos++;
            continue;
        }
        uint8_t *f = b + pos;
        pos += (uint32_t)t;
        pal_mutex_lock(c->mutex);
        int i = find_locked(c, fd);
        if (i >= 0)
            c->cli[i].last_act = now;
        pal_mutex_unlock(c->mutex);
        uint32_t seq = lan_get_be32(f + 4), type = lan_get_be32(f + 8);
        if (type == ENGR_TYPE_HEARTBEAT) {
            int r = __mlp_gw_tcp_send(fd, 0, ENGR_TYPE_HEARTBEAT, 0, nullptr, 0, 0);
            if (r != 0)
                PR_ERR("mlp_gw_tcp_send op_ret:%d", r);
            continue;
        }
        // The CRC is not checked; its first byte ends the data as a text.
        f[t - 8] = 0;
        engr_lan_frame_process(fd, seq, type, f + 16, (uint32_t)len - 8);
        // The handler may have closed the client: the table is looked at again.
        pal_mutex_lock(c->mutex);
        i = find_locked(c, fd);
        pal_mutex_unlock(c->mutex);
        if (i < 0)
            return;
    }
    if (pos > 0) {
        memmove(b, b + pos, total - pos);
        cl->pend_len = total - pos;
    }
}

void client_recv(engr_cntl *c, int idx, uint32_t now)
{
    engr_client *cl = &c->cli[idx];
    int fd = cl->sock;
    int n = kora_hal_net_recv(fd, c->rx, ENGR_RX_LEN);
    if (n <= 0) {
        PR_ERR("close socket,errno:%d errno:%d", n, pal_net_get_errno());
        engr_lan_socket_set_fault(fd);
        if (engr_lan_upgrading()) {
            PR_NOTICE("in upgrading, notify the status of upgrade");
            gw_lan_upgrade_func(1);
        }
        return;
    }
    if (cl->pend_len + (uint32_t)n > cl->pend_cap) {
        uint32_t cap = cl->pend_cap ? cl->pend_cap : ENGR_RX_LEN * 2;
        while (cap < cl->pend_len + (uint32_t)n)
            cap *= 2;
        uint8_t *p = (uint8_t *)pal_malloc(cap);
        if (!p) {
            PR_ERR("malloc error");
            cl->pend_len = 0;
            return;
        }
        if (cl->pend_len)
            memcpy(p, cl->pend, cl->pend_len);
        pal_free(cl->pend);
        cl->pend = p;
        cl->pend_cap = cap;
    }
    memcpy(cl->pend + cl->pend_len, c->rx, (size_t)n);
    cl->pend_len += (uint32_t)n;
    frames_run(c, fd, cl, now);
}

void engr_task(void *arg)
{
    engr_cntl *c = (engr_cntl *)arg;
    PR_DEBUG("begint to execute __lpc_task");
    int state = 0, max_fd = -1;
    while (pal_thread_get_state(c->thread) == THREAD_STATE_RUNNING) {
        if (state == 0)
            state = 1;
        if (state == 1) {
            PR_NOTICE("Setup TCP Server On Port:%d", LAN_TCP_PORT);
            int fd = ports_allowed() ? server_create(LAN_TCP_PORT) : -1;
            if (fd < 0) {
                if (!ports_allowed() && !s_off_logged.exchange(1))
                    PR_NOTICE("engineering lan ports are off: no network namespace of its own");
                PR_ERR("create server socket err");
                pal_system_sleep(1500);
                state = 0;
                continue;
            }
            c->srv_fd = fd;
            if (fd > max_fd)
                max_fd = fd;
            state = 2;
            continue;
        }
        uint32_t now = lan_now_s();
        sweep(c, now);
        // Output waits only for its own socket's room: the wait ends when a socket with queued
        // frames takes more, when another thread queues some, or when a stall falls due.
        uint32_t wait_ms = out_step(c, nullptr);
        PAL_FDS_T rd, wr;
        pal_net_fd_zero(&rd);
        pal_net_fd_zero(&wr);
        pal_net_fd_set(c->srv_fd, &rd);
        int top = max_fd;
        if (c->wake_rd >= 0 && c->wake_rd < PAL_NET_FD_MAX) {
            pal_net_fd_set(c->wake_rd, &rd);
            if (c->wake_rd > top)
                top = c->wake_rd;
        }
        pal_mutex_lock(c->mutex);
        for (int i = 0; i < c->num; i++) {
            pal_net_fd_set(c->cli[i].sock, &rd);
            if (c->cli[i].out_head && !c->cli[i].fault)
                pal_net_fd_set(c->cli[i].sock, &wr);
        }
        pal_mutex_unlock(c->mutex);
        int r = pal_net_select(top + 1, &rd, &wr, nullptr, wait_ms ? wait_ms : 1);
        if (r > 0 && c->wake_rd >= 0 && pal_net_fd_isset(c->wake_rd, &rd)) {
            char drain[64];
            while (read(c->wake_rd, drain, sizeof drain) > 0) {
            }
        }
        // Output first: a client that reset its connection fails the send waiting for it.
        out_step(c, r > 0 ? &wr : nullptr);
        if (r < 0) {
            PR_ERR("Select failed: %d,errno:%d", r, pal_net_get_errno());
            pal_system_sleep(1500);
            close_all(c);
            state = 0;
            continue;
        }
        if (r == 0) {
            PR_TRACE("lan listen select timeout");
            continue;
        }
        // The wait may have lasted the whole select time: new clients and frames take the time
        // they came at, not the one of the sweep before it.
        now = lan_now_s();
        if (pal_net_fd_isset(c->srv_fd, &rd)) {
            uint32_t addr = 0;
            int fd = kora_hal_net_accept(c->srv_fd, &addr, nullptr);
            if (fd <= 0) {
                PR_ERR("net_accept client socket failed %d (errno: %d).errno:%d", fd, pal_net_get_errno(),
                       pal_net_get_errno());
                continue;
            }
            if (c->num >= ENGR_LAN_CLIENT_MAX) {
                PR_ERR("out of client limit:0x%x", addr);
                pal_net_close(fd);
            } else {
                if (fd > max_fd)
                    max_fd = fd;
                if (pal_net_set_keepalive(fd, 1, 30, 5, 1) != 0)
                    PR_WARN("can't set keepalive");
                pal_net_set_reuse(fd);
                kora_hal_net_set_block(fd, 0);
                pal_mutex_lock(c->mutex);
                c->cli[c->num] = engr_client();
                c->cli[c->num].sock = fd;
                c->cli[c->num].last_act = now;
                c->num++;
                pal_mutex_unlock(c->mutex);
                PR_DEBUG("new client connect. nums:%d cfd:%d ip:0x%x", c->num, fd, addr);
            }
        }
        // Clients are served by socket, as a handler may close one and move the later entries.
        int fds[ENGR_LAN_CLIENT_MAX], n = 0;
        pal_mutex_lock(c->mutex);
        for (int i = 0; i < c->num; i++)
            if (!c->cli[i].fault && pal_net_fd_isset(c->cli[i].sock, &rd))
                fds[n++] = c->cli[i].sock;
        pal_mutex_unlock(c->mutex);
        for (int k = 0; k < n; k++) {
            pal_mutex_lock(c->mutex);
            int i = find_locked(c, fds[k]);
            pal_mutex_unlock(c->mutex);
            if (i >= 0)
                client_recv(c, i, now);
        }
    }
    close_all(c);
    PR_NOTICE("thread __lpc_task quit");
}

void bcast_one(int *fd, const PAL_IP_INFO_S *ip, int wired)
{
    if (*fd < 0) {
        int s = kora_hal_net_socket_create(1);
        if (s < 0) {
            PR_ERR("create socket err");
            return;
        }
        kora_hal_net_bind_ip(s, ip->ip);
        pal_net_set_broadcast(s);
        PR_DEBUG(wired ? "Create UDP Socket To Broadcast" : "Create WIFI UDP Socket To Broadcast");
        *fd = s;
    }
    GW_CNTL_S *gw = get_gw_cntl();
    const char *gw_id = gw->gw_if.id[0] ? gw->gw_if.id : gw->gw_base.uuid;
    char text[512];
    // Sized for every member: an announcement is never cut.
    int n = snprintf(text, sizeof text,
                     "{\"ip\":\"%s\",\"gwId\":\"%s\",\"active\":%d,\"ablilty\":%d,\"encrypt\":true,\"productKey\":\"%s\","
                     "\"version\":\"3.3\"%s%s,\"token\":true%s}",
                     ip->ip, gw_id, gw->gw_wsm.stat > 1 ? 2 : 0, gw->gw_if.abi, gw->gw_if.pid, s_cap_text[0] ? "," : "",
                     s_cap_text, pal_wired_wifi_need_cfg() ? ",\"wf_cfg\":true" : "");
    if (n < 0 || (size_t)n >= sizeof text) {
        PR_ERR("Malloc Fails");
        return;
    }
    PR_TRACE("BufToSend %d:%s", n, text);
    uint8_t *frame = nullptr;
    uint32_t flen = 0;
    if (lan_encrpt_frame_key2((const uint8_t *)text, (uint32_t)n, &frame, &flen) != 0)
        return;
    int r = pal_net_send_to(*fd, frame, flen, 0xFFFFFFFFu, LAN_UDP_PORT);
    if (r < 0) {
        if (wired)
            PR_ERR("sendto Failed,len:%u ret:%d,errno:%d port:%d", flen, r, pal_net_get_errno(), LAN_UDP_PORT);
        else
            PR_ERR("sendto wifi Failed,len:%u ret:%d,errno:%d port:%d", flen, r, pal_net_get_errno(), LAN_UDP_PORT);
        pal_net_close(*fd);
        *fd = -1;
    } else {
        PR_TRACE(wired ? "send len:%d" : "wifi send len:%d", r);
    }
    pal_free(frame);
}

void bcast_timer_cb(TIMER_ID, void *) { engr_lan_udp_broadcast(); }

int cap_text_cb(void *data)
{
    cJSON *o = (cJSON *)data;
    if (!o) {
        PR_ERR("param is NULL");
        return -2;
    }
    cJSON *cap = cJSON_GetObjectItem(o, "lan_cap"), *seq = cJSON_GetObjectItem(o, "lan_seq");
    cJSON *abl = cJSON_GetObjectItem(o, "lan_ablilty");
    if (!cJSON_IsNumber(cap) || !cJSON_IsNumber(seq)) {
        PR_ERR("data format error");
        return -9;
    }
    snprintf(s_cap_text, sizeof s_cap_text, "\"lan_cap\":%d,\"lan_seq\":%d,\"lan_ablilty\":%d", cap->valueint,
             seq->valueint, cJSON_IsNumber(abl) ? abl->valueint : 0);
    PR_DEBUG("my_lan_node_change %s.", s_cap_text);
    return 0;
}

void report_msg_cb(GW_UNI_MSG_S *msg)
{
    RFC_DATA_S *blk = msg ? (RFC_DATA_S *)msg->data : nullptr;
    engr_cntl *c = s_engr.load();
    if (!blk)
        return;
    if (!c || c->num == 0) {
        PR_DEBUG("no socket connect. return");
        rfc_data_release(blk);
        return;
    }
    // The block: message number, text length, the text and its terminating zero.
    uint32_t protocol = 0;
    memcpy(&protocol, blk->data, 4);
    const char *text = (const char *)blk->data + 8;
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    int r = lan_engr_pack(text, protocol, &out, &out_len);
    if (r != 0) {
        PR_ERR("pack_data_with_cmd error:%d", r);
        rfc_data_release(blk);
        return;
    }
    PR_DEBUG("Prepare To Send Lan:%s", text);
    rfc_data_release(blk);
    int fds[ENGR_LAN_CLIENT_MAX];
    int n = engr_lan_socket_list_get(fds, ENGR_LAN_CLIENT_MAX);
    for (int i = 0; i < n; i++) {
        int s = __mlp_gw_tcp_send(fds[i], 0, ENGR_TYPE_REPORT, 0, out, out_len, 0);
        if (s != 0)
            PR_ERR("__mlp_gw_tcp_send op_ret:%d", s);
    }
    pal_free(out);
}

void free_cntl(engr_cntl *c)
{
    if (c->msg_id != 0xFFFF)
        cmmod_unreg_msgcb(c->msg_id);
    if (c->timer)
        pal_sw_timer_delete(c->timer);
    if (c->mutex)
        pal_mutex_release(c->mutex);
    if (c->wake_rd >= 0)
        close(c->wake_rd);
    if (c->wake_wr >= 0)
        close(c->wake_wr);
    delete c;
}

// The payload of an encrypted request, decrypted and cut after its last '}': 0 with a new text.
int decrypt_request(const uint8_t *data, uint32_t len, char **out, uint32_t *out_len)
{
    if (len == 0 || len % 16)
        return -2;
    uint8_t *p = (uint8_t *)pal_malloc((size_t)len + 1);
    if (!p)
        return -3;
    int r = lan_ecb_decrypt(engr_lan_key(), data, len, p);
    if (r != 0) {
        PR_ERR("aes128_ecb_decode error:%d", r);
        pal_free(p);
        return r;
    }
    uint32_t end = len;
    while (end > 0 && p[end - 1] != '}')
        end--;
    if (end == 0) {
        pal_free(p);
        return -1;
    }
    p[end] = 0;
    *out = (char *)p;
    *out_len = end;
    return 0;
}

void ext_dispatch(int socket, uint32_t seq, uint32_t type, const char *text)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return;
    ENGR_LAN_EXT_CB cb = nullptr;
    pal_mutex_lock(c->mutex);
    for (auto &e : c->ext)
        if (e.cb && e.cmd == type) {
            cb = e.cb;
            break;
        }
    pal_mutex_unlock(c->mutex);
    if (!cb) {
        PR_ERR("unsupport frame type:%u", type);
        return;
    }
    const char *reply = nullptr;
    int r = cb(text, &reply);
    if (r != 0 && !reply)
        return;
    if (!reply)
        __mlp_gw_tcp_send(socket, seq, type, 0, nullptr, 0, 0);
    else
        __mlp_gw_tcp_send(socket, seq, type, 1, (const uint8_t *)reply, (uint32_t)strlen(reply), 1);
}

} // namespace

const uint8_t *engr_lan_key(void)
{
    GW_CNTL_S *gw = get_gw_cntl();
    return gw->gw_wsm.stat == 2 ? (const uint8_t *)gw->gw_actv.lckey : lan_app_key3_get();
}

void engr_lan_frame_process(int socket, uint32_t seq, uint32_t type, const uint8_t *data, uint32_t len)
{
    PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", seq, type, len);
    char *text = nullptr;
    uint32_t tlen = len;
    if (len && engr_lan_cmd_payload_encrypted(type)) {
        int r = decrypt_request(data, len, &text, &tlen);
        if (r != 0) {
            PR_ERR("Cmd Parse Fails %d.Cannot handle", r);
            static const char err[] = "parse data error";
            __mlp_gw_tcp_send(socket, seq, type, 1, (const uint8_t *)err, sizeof err - 1, 1);
            return;
        }
    }
    if (text)
        engr_lan_socket_trust(socket);
    if (!engr_lan_cmd_run(socket, seq, type, text ? text : (const char *)data, text ? tlen : len))
        ext_dispatch(socket, seq, type, text ? text : (const char *)data);
    pal_free(text);
}

int engr_lan_pro_cntl_init(void)
{
    if (s_engr.load()) {
        PR_WARN("lan is inited before");
        return 0;
    }
    int ur = engr_lan_upgrade_init();
    if (ur != 0)
        return ur;
    lan_net_svr_key_init();
    lan_app_key3_init();
    engr_cntl *c = new (std::nothrow) engr_cntl();
    if (!c) {
        PR_ERR("Malloc lan_pro_cntl fails");
        return -3;
    }
    c->srv_fd = c->wired_fd = c->sta_fd = -1;
    c->msg_id = 0xFFFF;
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) == 0) {
        c->wake_rd = wake[0];
        c->wake_wr = wake[1];
    } else {
        // Without it, output another thread queues goes on at the server thread's next pass.
        PR_ERR("wake pipe: errno %d", errno);
        c->wake_rd = c->wake_wr = -1;
    }
    for (auto &cl : c->cli)
        cl.sock = -1;
    int r = pal_mutex_create_init(&c->mutex);
    if (r != 0) {
        PR_ERR("create mutex fails");
        free_cntl(c);
        return r;
    }
    s_engr = c;
    PR_NOTICE("KORA Mode, start KORA thread to listen Lan");
    THREAD_CFG_T cfg = {2048, 3, "lpc_task"};
    r = pal_thread_create_and_start(&c->thread, nullptr, nullptr, engr_task, c, &cfg);
    if (r != 0) {
        PR_ERR("start thread fails %d", r);
        s_engr = nullptr;
        free_cntl(c);
        return r;
    }
    r = pal_sw_timer_create(bcast_timer_cb, nullptr, &c->timer);
    if (r == 0)
        r = sys_start_timer(c->timer, ENGR_BCAST_MS, TIMER_CYCLE);
    if (r == 0)
        r = cmmod_reg_msgcb(report_msg_cb, &c->msg_id);
    PR_DEBUG("cmmod register finish %d", r);
    if (r != 0) {
        // The thread owns the record from here on: the uninit stops it once (with the timer and
        // the callback) and clears the record's name, so no later uninit stops it again.
        engr_lan_pro_cntl_uninit();
        return r;
    }
    r = qx_subscribe_event("gw.lkg.nd.ch", "engr", cap_text_cb, SUBSCRIBE_TYPE_NORMAL);
    if (r != 0)
        PR_ERR("ret:%d", r);
    return 0;
}

int engr_lan_pro_cntl_uninit(void)
{
    engr_cntl *c = s_engr.exchange(nullptr);
    if (!c) {
        PR_NOTICE("lan_pro_cntl is null");
        return 0;
    }
    qx_unsubscribe_event("gw.lkg.nd.ch", "engr", cap_text_cb);
    if (c->msg_id != 0xFFFF) {
        cmmod_unreg_msgcb(c->msg_id);
        c->msg_id = 0xFFFF;
    }
    if (c->timer) {
        pal_sw_timer_delete(c->timer);
        c->timer = nullptr;
    }
    // The thread leaves within one select wait and closes every socket; the record lives on
    // with it, as the thread still reads it (a stop without a caller: no wait here).
    pal_thread_delete(c->thread);
    return 0;
}

int engr_lan_pro_cntl_register_cb(uint32_t cmd, ENGR_LAN_EXT_CB handler)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return -1;
    pal_mutex_lock(c->mutex);
    for (auto &e : c->ext) {
        if (!e.cb) {
            e = {cmd, handler};
            pal_mutex_unlock(c->mutex);
            return 0;
        }
    }
    pal_mutex_unlock(c->mutex);
    PR_ERR("LAN_CMD_EXT_COUNT(%d) is limit", ENGR_LAN_EXT_MAX);
    return -24;
}

int engr_lan_pro_cntl_unregister_cb(uint32_t cmd)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return -1;
    pal_mutex_lock(c->mutex);
    for (auto &e : c->ext) {
        if (e.cb && e.cmd == cmd) {
            e = {0, nullptr};
            pal_mutex_unlock(c->mutex);
            return 0;
        }
    }
    pal_mutex_unlock(c->mutex);
    return -6;
}

int engr_lan_socket_status_get(int socket)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return 1;
    pal_mutex_lock(c->mutex);
    int i = find_locked(c, socket);
    int f = i >= 0 ? c->cli[i].fault : 1;
    pal_mutex_unlock(c->mutex);
    if (i < 0)
        PR_ERR("no fd find %d, set falut", socket);
    return f;
}

void engr_lan_socket_set_fault(int socket)
{
    engr_cntl *c = s_engr.load();
    if (!c || c->num == 0 || socket < 0) {
        PR_ERR("set socket fault err %d %d", c ? c->num : 0, socket);
        return;
    }
    pal_mutex_lock(c->mutex);
    int i = find_locked(c, socket);
    if (i >= 0)
        c->cli[i].fault = 1;
    pal_mutex_unlock(c->mutex);
}

void engr_lan_socket_trust(int socket)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return;
    pal_mutex_lock(c->mutex);
    int i = find_locked(c, socket);
    if (i >= 0) {
        c->cli[i].trusted = 1;
        c->cli[i].trust_stat = get_gw_cntl()->gw_wsm.stat == 2;
    }
    pal_mutex_unlock(c->mutex);
}

int engr_lan_socket_trusted(int socket)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return 0;
    pal_mutex_lock(c->mutex);
    int i = find_locked(c, socket);
    int t = i >= 0 && c->cli[i].trusted && c->cli[i].trust_stat == (get_gw_cntl()->gw_wsm.stat == 2);
    pal_mutex_unlock(c->mutex);
    return t;
}

int engr_lan_socket_num_get(void)
{
    engr_cntl *c = s_engr.load();
    return c ? c->num : 0;
}

int engr_lan_valid_socket_num_get(void)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return 0;
    pal_mutex_lock(c->mutex);
    int n = 0;
    for (int i = 0; i < c->num; i++)
        n += c->cli[i].fault == 0;
    pal_mutex_unlock(c->mutex);
    return n;
}

int engr_lan_socket_list_get(int *out, int max)
{
    engr_cntl *c = s_engr.load();
    if (!c || !out)
        return 0;
    pal_mutex_lock(c->mutex);
    int n = c->num < max ? c->num : max;
    for (int i = 0; i < n; i++)
        out[i] = c->cli[i].sock;
    pal_mutex_unlock(c->mutex);
    return n;
}

int __mlp_gw_tcp_send(int socket, uint32_t seq, uint32_t type, uint32_t ret, const uint8_t *data, uint32_t len,
                      int encrypt)
{
    if (engr_lan_socket_status_get(socket) == 1) {
        PR_ERR("the socket %d is fault", socket);
        return LAN_ERR_FAULTY;
    }
    PR_DEBUG("tcp sendbuf socket:%d fr_num:%u fr_type:%u ret:%u len:%u", socket, seq, type, ret, len);
    uint8_t *f = nullptr;
    uint32_t flen = 0;
    int r = lan_v3_frame_build(seq, type, 1, ret, data, len, encrypt && len ? engr_lan_key() : nullptr, nullptr, &f,
                               &flen);
    if (r == -3) {
        PR_ERR("Create Send Buf Fails");
        return -1;
    }
    if (r != 0)
        return r;
    return out_send(socket, f, flen, seq, type);
}

int __mlp_gw_tcp_large_send(int socket, uint32_t seq, uint32_t type, uint32_t ret, const uint8_t *data, uint32_t len)
{
    if (engr_lan_socket_status_get(socket) == 1) {
        PR_ERR("the socket %d is fault", socket);
        return LAN_ERR_FAULTY;
    }
    uint32_t k = len / ENGR_LARGE_PKT + 1;
    for (uint32_t i = 1; i <= k; i++) {
        uint32_t m = i < k ? ENGR_LARGE_PKT : len % ENGR_LARGE_PKT;
        uint32_t total = m + 36;
        uint8_t *f = (uint8_t *)pal_malloc(total);
        if (!f) {
            PR_ERR("Create Send Buf Fails");
            return -1;
        }
        const uint8_t *head = kHead3x, *tail = kTail3x;
        memcpy(f, head, 4);
        lan_put_be32(f + 4, seq);
        lan_put_be32(f + 8, type);
        lan_put_be32(f + 12, m + 20);
        lan_put_be32(f + 16, ret);
        lan_put_be32(f + 20, k);
        lan_put_be32(f + 24, i);
        if (m)
            memcpy(f + 28, data + (size_t)(i - 1) * ENGR_LARGE_PKT, m);
        lan_put_be32(f + 28 + m, lan_crc32(f, 28 + m));
        memcpy(f + 32 + m, tail, 4);
        int sent = out_send(socket, f, total, seq, type);
        if (sent != 0) {
            PR_ERR("ret:%d count:%u seq:%u send_len:%u errno:%d", sent, k, i, total, pal_net_get_errno());
            return -14;
        }
        pal_system_sleep(300);
    }
    PR_DEBUG("TCP Send buf Success");
    return 0;
}

int engr_lan_data_report_cb(uint32_t type, uint32_t ret, const char *text, uint32_t len)
{
    PR_DEBUG("enter [%s]", __func__);
    int fds[ENGR_LAN_CLIENT_MAX];
    int n = engr_lan_socket_list_get(fds, ENGR_LAN_CLIENT_MAX);
    if (n == 0) {
        PR_DEBUG("lan no client");
        return ENGR_LAN_ERR_NO_CLIENT;
    }
    for (int i = 0; i < n; i++) {
        int r = __mlp_gw_tcp_send(fds[i], 0, type, ret, (const uint8_t *)text, len, 1);
        if (r != 0)
            PR_ERR("__mlp_gw_tcp_send op_ret:%d", r);
    }
    return 0;
}

int engr_lan_data_report_post(void *blk, uint32_t len)
{
    engr_cntl *c = s_engr.load();
    if (!c || c->num == 0) {
        PR_DEBUG("lan socket num is 0. skip send");
        return ENGR_LAN_ERR_NO_CLIENT;
    }
    PR_DEBUG("Post Msg To Send Data BY Lan");
    return cmmod_post_msg(c->msg_id, blk, len);
}

void engr_lan_udp_broadcast(void)
{
    engr_cntl *c = s_engr.load();
    if (!c)
        return;
    PR_TRACE("Send udp discover");
    if (engr_lan_valid_socket_num_get() > 9) {
        PR_DEBUG("socket Num Too Many,Cannot Send Udp Broadcast");
        return;
    }
    PAL_IP_INFO_S sta = {}, wired = {};
    if (pal_wifi_get_ip(0, &sta) != 0) {
        PR_TRACE("Get IP Fails");
        return;
    }
    int have_wired = pal_wired_get_ip(&wired) == 0 && wired.ip[0];
    // A PC build broadcasts only in a network namespace of its own.
    if (!lan_net_allowed(have_wired ? wired.ip : sta.ip) || !strncmp(sta.ip, "127.", 4))
        return;
    if (have_wired && strcmp(wired.ip, s_wired_ip.ip)) {
        s_wired_ip = wired;
        PR_NOTICE("change net env");
        if (c->wired_fd >= 0)
            pal_net_close(c->wired_fd);
        c->wired_fd = -1;
    }
    if (strcmp(sta.ip, s_sta_ip.ip)) {
        s_sta_ip = sta;
        PR_NOTICE("change wifi net env");
        if (c->sta_fd >= 0)
            pal_net_close(c->sta_fd);
        c->sta_fd = -1;
    }
    if (have_wired)
        bcast_one(&c->wired_fd, &wired, 1);
    if (sta.ip[0])
        bcast_one(&c->sta_fd, &sta, 0);
}
