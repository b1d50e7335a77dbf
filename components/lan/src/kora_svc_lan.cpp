// LAN control service: start and teardown, the thread "lpc_task" that accepts phones on TCP port
// 6668 and completes their frames, the session table, and the senders to one client or to all.
#include "kora_svc_lan.h"
#include "kora_svc_lan_client.h"
#include "kora_svc_lan_priv.h"
#include "lan_crypto.h"
#include "lan_frame_priv.h"
#include "lan_frame.h"
#include "lan_net_svr_key.h"

#include <string.h>
#include <sys/stat.h>

#include <new>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "com_protocol.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_upper_cbs.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_sleep.h"
#include "pal_workq_service.h"
#include "pal_workqueue.h"
#include "smart_frame.h"
#include "uni_time.h"

#define LAN_CLIENT_NUM_DEF 3
#define LAN_BUF_SIZE_DEF 512
#define LAN_PERIOD_DEF 5
#define LAN_IDLE_DEF 30
#define LAN_SELECT_MS 5000
#define LAN_RETRY_MS 1500
#define LAN_REPORT_QUEUE_DEPTH WORKQ_HIGHPRI_DEPTH

lan_options g_lan_opt = {0, LAN_CLIENT_NUM_DEF, 0, LAN_BUF_SIZE_DEF, LAN_IDLE_DEF, 0, 0, nullptr, {}, 0,
                         nullptr, nullptr, {1}};
std::atomic<lan_pro_cntl_s *> g_lan{nullptr};

namespace {

std::atomic<int> s_started_evt_subs{0};
std::atomic<int> s_net_off_logged{0};

#define LAN_QUIET_ERR(...)                                                                                             \
    do {                                                                                                               \
        if (!g_lan_opt.quiet)                                                                                          \
            PR_ERR(__VA_ARGS__);                                                                                       \
    } while (0)

void slot_reset(lan_session *s)
{
    uint8_t *rx = s->rx;
    memset(s->rand_a, 0, sizeof s->rand_a);
    memset(s->rand_b, 0, sizeof s->rand_b);
    memset(s->key, 0, sizeof s->key);
    s->have_a = s->have_b = s->have_key = 0;
    s->proved = s->established = 0;
    s->in_use = 0;
    s->faulty = 0;
    s->last_act = 0;
    s->conn_ms = 0;
    s->conn_no = 0;
    s->last_rx_seq = 0;
    s->next_tx_seq = 0;
    s->rx_fill = 0;
    s->rx = rx;
    s->sock = -1;
}

void session_add(lan_pro_cntl_s *c, int fd, uint64_t now_ms)
{
    if (c->session_num >= c->client_num || fd < 0) {
        PR_ERR("add socket err %d %d", c->session_num, fd);
        return;
    }
    pal_mutex_lock(c->mutex);
    for (uint32_t i = 0; i < c->client_num; i++) {
        lan_session *s = &c->sessions[i];
        if (s->in_use)
            continue;
        PR_DEBUG("add session[%u] socket:%d", i, fd);
        slot_reset(s);
        uint8_t r[4] = {0};
        lan_random_bytes(r, 4);
        s->in_use = 1;
        s->sock = fd;
        s->last_act = (uint32_t)(now_ms / 1000);
        s->conn_ms = now_ms;
        s->conn_no = ++c->conn_count;
        s->next_tx_seq = lan_get_be32(r) % 65535;
        c->session_num++;
        break;
    }
    pal_mutex_unlock(c->mutex);
}

// Closes one slot; the mutex is held.
void slot_close_locked(lan_pro_cntl_s *c, lan_session *s)
{
    if (s->sock != -1) {
        int fd = s->sock;
        PR_DEBUG("close socket %d", fd);
        qx_publish_event("lan.cli.close", &fd);
        pal_net_close(fd);
        slot_reset(s);
        if (c->session_num > 0)
            c->session_num--;
    }
}

void close_sessions(lan_pro_cntl_s *c)
{
    pal_mutex_lock(c->mutex);
    if (c->srv_fd >= 0) {
        pal_net_close(c->srv_fd);
        c->srv_fd = -1;
    }
    for (uint32_t i = 0; i < c->client_num; i++)
        if (c->sessions[i].in_use)
            slot_close_locked(c, &c->sessions[i]);
    c->session_num = 0;
    pal_mutex_unlock(c->mutex);
}

int tcp_server_create(lan_pro_cntl_s *c)
{
    char ip[48] = {0};
    if (lan_link_ip(ip) != 0) {
        PR_TRACE("Get IP Fails");
        return -9;
    }
    if (!strncmp(ip, "0.0.0.0", 7))
        return -8;
    if (!lan_net_allowed(ip))
        return -8;
    int fd = kora_hal_net_socket_create(0);
    if (fd < 0)
        return -1;
    if (pal_net_set_reuse(fd) != 0) {
        pal_net_close(fd);
        return -2;
    }
    uint32_t addr = 0;
    c->srv_ip[0] = 0;
    if (lan_devos_state() <= 2) {
        addr = pal_net_str2addr(ip);
        memcpy(c->srv_ip, ip, sizeof c->srv_ip);
        PR_NOTICE("Not actived, use linkage addr[%s][%08x]", ip, addr);
    }
    if (pal_net_bind(fd, addr, LAN_TCP_PORT) != 0) {
        pal_net_close(fd);
        return -3;
    }
    if (pal_net_listen(fd, 5) != 0) {
        pal_net_close(fd);
        return -5;
    }
    return fd;
}

// Receives what a readable session has and processes every complete frame; a frame still
// arriving stays in the session's buffer for the next pass.
void session_serve(lan_pro_cntl_s *c, lan_session *s)
{
    int n = kora_hal_net_recv(s->sock, s->rx + s->rx_fill, c->rx_cap - s->rx_fill);
    if (n <= 0) {
        PR_ERR("close socket,errno:%d errno:%d", n, pal_net_get_errno());
        lan_session_set_fault(s);
        return;
    }
    uint32_t total = s->rx_fill + (uint32_t)n;
    uint32_t off = 0;
    const uint8_t *head = kHead35;
    while (off + LAN_FRAME_MIN <= total) {
        if (memcmp(s->rx + off, head, 4)) {
            off++;
            continue;
        }
        uint64_t flen = (uint64_t)lan_get_be32(s->rx + off + 14) + 22;
        if (flen < LAN_FRAME_MIN) {
            off++;
            continue;
        }
        if (off + flen > total) {
            if (flen >= LAN_FRAME_SPLIT_MAX || flen > c->rx_cap) {
                PR_ERR("lan data len is out of limit");
                lan_session_set_fault(s);
                s->rx_fill = 0;
                return;
            }
            break; // the rest of the frame comes later
        }
        int r = lan_frame_intake(c, s, s->rx + off, (uint32_t)flen);
        if (r < 0 || !s->in_use)
            return; // the session was closed
        off += (uint32_t)flen;
    }
    if (off < total) {
        if (off)
            PR_DEBUG("recv_datalen:%u, offset:%u", total, off);
        memmove(s->rx, s->rx + off, total - off);
    }
    s->rx_fill = total - off;
    // A head that never completes to a frame must not hold the buffer for ever.
    if (s->rx_fill == c->rx_cap)
        s->rx_fill = 0;
}

// The session that gives its place to a new client while the table is full: one whose handshake
// is not finished, first among those none of whose frames has passed its key check (a client
// that has shown it holds the key keeps its place against idle connections), oldest first.
// Null when every session has finished its handshake: those are never displaced.
lan_session *oldest_pending(lan_pro_cntl_s *c)
{
    lan_session *best = nullptr;
    for (uint32_t i = 0; i < c->client_num; i++) {
        lan_session *s = &c->sessions[i];
        if (!s->in_use || s->sock < 0 || s->established)
            continue;
        if (!best || s->proved < best->proved || (s->proved == best->proved && s->conn_no < best->conn_no))
            best = s;
    }
    return best;
}

void serve_pass(lan_pro_cntl_s *c, int *state, int *max_fd)
{
    lan_session_timeout_check(c, uni_time_get_uptime_ms());
    if (c->udp_fd.load() < 0) {
        pal_system_sleep(LAN_RETRY_MS);
        return;
    }
    PAL_FDS_T rd;
    pal_net_fd_zero(&rd);
    pal_net_fd_set(c->srv_fd, &rd);
    for (uint32_t i = 0; i < c->client_num; i++)
        if (c->sessions[i].in_use && c->sessions[i].sock >= 0)
            pal_net_fd_set(c->sessions[i].sock, &rd);
    int r = pal_net_select(*max_fd + 1, &rd, nullptr, nullptr, LAN_SELECT_MS);
    if (r < 0) {
        PR_ERR("Select failed:errno:%d", pal_net_get_errno());
        pal_system_sleep(LAN_RETRY_MS);
        close_sessions(c);
        *state = 0;
        return;
    }
    if (r == 0) {
        PR_TRACE("lan listen select timeout");
        return;
    }
    if (pal_net_fd_isset(c->srv_fd, &rd)) {
        uint32_t addr = 0;
        int fd = kora_hal_net_accept(c->srv_fd, &addr, nullptr);
        if (fd <= 0) {
            PR_ERR("accept failed %d (errno: %d)", fd, pal_net_get_errno());
            return;
        }
        if (c->session_num >= c->client_num) {
            lan_session *old = oldest_pending(c);
            if (!old) {
                PR_ERR("out of client limit:0x%x", addr);
                pal_net_close(fd);
                return;
            }
            PR_NOTICE("client limit: socket %d without handshake gives its place to 0x%x", old->sock, addr);
            lan_session_close(c, old);
        }
        if (fd > *max_fd)
            *max_fd = fd;
        pal_net_set_reuse(fd);
        kora_hal_net_set_block(fd, 0);
        session_add(c, fd, uni_time_get_uptime_ms());
        PR_DEBUG("new client connect. nums:%u cfd:%d ip:0x%x", c->session_num, fd, addr);
        if (r == 1)
            return;
    }
    for (uint32_t i = 0; i < c->client_num; i++) {
        lan_session *s = &c->sessions[i];
        if (s->in_use && s->sock >= 0 && !s->faulty && pal_net_fd_isset(s->sock, &rd))
            session_serve(c, s);
    }
}

int ev_link_switch(void *)
{
    PR_NOTICE("lan linkage switch");
    lan_pro_cntl_s *c = g_lan.load();
    if (c)
        c->udp_reset = 1;
    return 0;
}

int ev_localkey_upd(void *)
{
    PR_NOTICE("localkey update");
    static const char text[] = "{\"reqType\":\"local_key_update\"}";
    kora_svc_lan_send_to_all(LAN_CMD_EXT, 0, (const uint8_t *)text, sizeof text - 1);
    return 0;
}

int ev_dev_run(void *)
{
    PR_NOTICE("lan recv devos run evt");
    lan_pro_cntl_s *c = g_lan.load();
    if (c)
        c->restart = 1;
    return 0;
}

int ev_link_activate(void *data)
{
    const netmgr_link_activate_evt *e = (const netmgr_link_activate_evt *)data;
    lan_pro_cntl_s *c = g_lan.load();
    if (!e || !c)
        return 0;
    PR_NOTICE("active event, type:%d, stage:%d info->linkage:%u", e->type, e->stage, e->value);
    c->act_ongoing = e->stage == 0 || e->stage == 255;
    return 0;
}

void unsubscribe_all(void)
{
    qx_unsubscribe_event(EVENT_LINK_SWITCH, "lan", ev_link_switch);
    qx_unsubscribe_event("localkey.upd", "lan", ev_localkey_upd);
    qx_unsubscribe_event("dev.run", "lan", ev_dev_run);
    qx_unsubscribe_event(EVENT_LINK_ACTIVATE, "lan", ev_link_activate);
}

void report_work(void *data);

// Data-point reports for the clients run on a work queue of their own ("lan_rpt", made once for the
// process). On "wq_highpri", where the data-point commands run, a report waited behind a Zigbee
// command's pacing of the host (the sender sleeps 100 ms after each host message): a command's
// report reached the phone 100 ms after the command, the cloud's after 25 ms.
WORKQUEUE_HANDLE report_queue(void)
{
    static WORKQUEUE_HANDLE q = [] {
        static const THREAD_CFG_T cfg = {4096, 4, "lan_rpt"};
        WORKQUEUE_HANDLE h = nullptr;
        int r = pal_workqueue_create(LAN_REPORT_QUEUE_DEPTH, &cfg, &h);
        if (r != 0)
            PR_ERR("lan report queue:%d", r);
        return h;
    }();
    return q;
}

// A report still waiting when the service ends: its block is released, the item does nothing.
int drop_report(WORKQ_ITEM_S *item, void *)
{
    if (item->cb == report_work) {
        item->cb = nullptr;
        if (item->data)
            rfc_data_release((RFC_DATA_S *)item->data);
    }
    return 1;
}

void post_barrier(void *sem) { kora_hal_semaphore_post((SEM_HANDLE)sem); }

// Ends the reports of a service that stops: those still waiting release their blocks and do
// nothing; one already running on the queue's thread (it read the control record before it was
// unset) is waited for, since the record is freed next. The queue runs one item at a time, in
// order, so the barrier's run means the running report has returned.
void reports_end(void)
{
    WORKQUEUE_HANDLE q = report_queue();
    if (!q)
        return;
    pal_workqueue_traverse(q, drop_report, nullptr);
    SEM_HANDLE sem = nullptr;
    if (kora_hal_semaphore_create_init(&sem, 0, 1) != 0)
        return;
    if (pal_workqueue_schedule(q, post_barrier, sem) == 0)
        kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
    pal_semaphore_release(sem);
}

void free_cntl(lan_pro_cntl_s *c)
{
    if (c->timer)
        pal_sw_timer_delete(c->timer);
    if (c->sessions) {
        for (uint32_t i = 0; i < c->client_num; i++)
            pal_free(c->sessions[i].rx);
        delete[] c->sessions;
    }
    if (c->mutex)
        pal_mutex_release(c->mutex);
    delete c;
}

void lan_task(void *arg)
{
    lan_pro_cntl_s *c = (lan_pro_cntl_s *)arg;
    int state = 0, max_fd = -1;
    while (g_lan_opt.enabled.load() && pal_thread_get_state(c->thread) == THREAD_STATE_RUNNING) {
        if (c->restart.exchange(0)) {
            close_sessions(c);
            state = 0;
        }
        if (state == 0)
            state = 1;
        if (state == 1) {
            int fd = tcp_server_create(c);
            if (fd < 0) {
                if (fd == -8 && !s_net_off_logged.exchange(1))
                    PR_NOTICE("lan ports are off: no own network namespace and no loopback link");
                pal_system_sleep(LAN_RETRY_MS);
                c->srv_fd = -1;
                state = 0;
                continue;
            }
            c->srv_fd = fd;
            PR_NOTICE("Setup TCP Server On Port:%d", LAN_TCP_PORT);
            state = 2;
            if (fd > max_fd)
                max_fd = fd;
            continue;
        }
        serve_pass(c, &state, &max_fd);
    }
    int udp = c->udp_fd.exchange(-1);
    if (udp >= 0)
        pal_net_close(udp);
    close_sessions(c);
    PR_NOTICE("lpc_task exit");
    unsubscribe_all();
    g_lan = nullptr;
    reports_end();
    pal_thread_delete(c->thread);
    free_cntl(c);
    PR_NOTICE("thread __lpc_task quit");
}

void timer_cb(TIMER_ID, void *)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (c)
        lan_bcast_tick(c);
}

void report_work(void *data)
{
    RFC_DATA_S *blk = (RFC_DATA_S *)data;
    if (!blk || !blk->data) {
        PR_ERR("Para null.");
        return;
    }
    lan_pro_cntl_s *c = g_lan.load();
    if (!c || c->session_num == 0) {
        PR_DEBUG("no socket connect");
        rfc_data_release(blk);
        return;
    }
    const uint8_t *rec = (const uint8_t *)blk->data;
    uint32_t num = 0, len = 0;
    memcpy(&num, rec, 4);
    memcpy(&len, rec + 4, 4);
    uint8_t *out = nullptr;
    int32_t out_len = 0;
    int r = pack_data_with_cmd(0, (const char *)rec + 8, 4, num, &out, &out_len);
    if (r != 0) {
        PR_ERR("pack_data_with_cmd er:%d", r);
        rfc_data_release(blk);
        return;
    }
    PR_DEBUG("Prepare To Send Lan:%s, msg_len:%u, out_len:%d", (const char *)rec + 8, len, out_len);
    rfc_data_release(blk);
    lan_send_to_all_keyed(LAN_CMD_REPORT, 0, out, (uint32_t)out_len, 1);
    pal_free(out);
}

int dp_lan_post(RFC_DATA_S *blk) { return kora_svc_lan_data_report_post(blk); }

} // namespace

uint32_t lan_now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

int lan_gw_activated(void) { return get_gw_cntl()->gw_wsm.stat == 2; }

int lan_link_ip(char ip[48])
{
    netmgr_link *l = g_lan_opt.link ? g_lan_opt.link : netmgr_linkage_get(0);
    char info[48] = {0};
    if (!l || !l->get || l->get(NETMGR_PROP_IP, info) != 0 || !info[0])
        return -9;
    memcpy(ip, info, 48);
    ip[47] = 0;
    return 0;
}

int lan_net_allowed(const char *ip)
{
    if (!strncmp(ip, "127.", 4))
        return 1;
    // A PC build serves the LAN only in a network namespace that is neither process 1's nor the
    // kernel's initial one (whose inode number recent kernels fix). A sandbox may hide process
    // 1's namespace: then the second check alone decides.
    static const unsigned long kInitNetIno = 0xEFFFFFF9ul;
    struct stat self, init;
    if (stat("/proc/self/ns/net", &self) != 0 || self.st_ino == kInitNetIno)
        return 0;
    if (stat("/proc/1/ns/net", &init) != 0)
        return 1;
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

void lan_session_close(lan_pro_cntl_s *c, lan_session *s)
{
    if (!s) {
        PR_ERR("param err");
        return;
    }
    pal_mutex_lock(c->mutex);
    if (c->session_num == 0 || !s->in_use)
        PR_ERR("close session err");
    else
        slot_close_locked(c, s);
    pal_mutex_unlock(c->mutex);
}

void lan_session_set_fault(lan_session *s)
{
    if (s && s->in_use && s->sock >= 0) {
        PR_DEBUG("set socket fault %d", s->sock);
        s->faulty = 1;
    } else {
        PR_ERR("set socket fault err %d %d", s ? (int)s->in_use : -1, s ? s->sock : -1);
    }
}

void lan_session_timeout_check(lan_pro_cntl_s *c, uint64_t now_ms)
{
    if (c->session_num == 0)
        return;
    uint32_t now = (uint32_t)(now_ms / 1000);
    for (uint32_t i = 0; i < c->client_num; i++) {
        lan_session *s = &c->sessions[i];
        if (!s->in_use)
            continue;
        uint32_t idle = now - s->last_act;
        // A connection that a later clock reading precedes (another thread took now_ms first) is
        // no older than 0.
        uint64_t age_ms = now_ms > s->conn_ms ? now_ms - s->conn_ms : 0;
        bool hs_late = !s->established && age_ms >= LAN_HS_TIMEOUT_MS && age_ms <= (uint64_t)LAN_IDLE_MAX_S * 1000;
        if (s->faulty || hs_late || (idle >= g_lan_opt.idle_s && idle <= LAN_IDLE_MAX_S)) {
            PR_DEBUG("i:%u,time:%u,c_time:%u,fault:%u", i, s->last_act, now, s->faulty.load());
            lan_session_close(c, s);
        }
    }
}

uint32_t lan_session_established_num(lan_pro_cntl_s *c)
{
    uint32_t n = 0;
    pal_mutex_lock(c->mutex);
    for (uint32_t i = 0; i < c->client_num; i++)
        n += c->sessions[i].in_use && !c->sessions[i].faulty && c->sessions[i].established ? 1 : 0;
    pal_mutex_unlock(c->mutex);
    return n;
}

int lan_frame_send(lan_session *s, uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (!s || !c) {
        LAN_QUIET_ERR("param error");
        return -2;
    }
    if (!s->in_use) {
        LAN_QUIET_ERR("client->active == FALSE");
        return -1;
    }
    pal_mutex_lock(c->mutex);
    uint32_t faulty = s->faulty;
    pal_mutex_unlock(c->mutex);
    if (faulty) {
        LAN_QUIET_ERR("session is error");
        return LAN_ERR_FAULTY;
    }
    const uint8_t *key = lan_key_for_send(s, cmd);
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)len + 4 + LPV35_FRAME_OVERHEAD);
    if (!buf) {
        LAN_QUIET_ERR("send_buf malloc fail");
        return -3;
    }
    // The plaintext (a little-endian return code and the data) is built in the frame's data area
    // and encrypted in place.
    uint8_t *plain = buf + 30;
    plain[0] = (uint8_t)ret;
    plain[1] = (uint8_t)(ret >> 8);
    plain[2] = (uint8_t)(ret >> 16);
    plain[3] = (uint8_t)(ret >> 24);
    if (len)
        memcpy(plain + 4, data, len);
    lpv35_frame f = {s->next_tx_seq.fetch_add(1), cmd, plain, len + 4};
    uint32_t flen = 0;
    int r = lpv35_frame_serialize(key, 16, &f, buf, &flen);
    if (r != 0) {
        LAN_QUIET_ERR("lpv35_frame_serialize fail:%d", r);
        pal_free(buf);
        return -1;
    }
    pal_mutex_lock(c->mutex);
    int fd = s->sock;
    int sent = s->in_use && !s->faulty ? kora_hal_net_send(fd, buf, flen) : -1;
    if (sent < (int)flen && sent >= 0 && sent < 1)
        sent = -1;
    if (sent < (int)flen) {
        int e = pal_net_get_errno();
        uint32_t done = sent > 0 ? (uint32_t)sent : 0;
        if (e == PAL_NET_ERR_INTR || e == PAL_NET_ERR_AGAIN) {
            pal_system_sleep(100);
            int more = kora_hal_net_send(fd, buf + done, flen - done);
            if (more > 0)
                done += (uint32_t)more;
        }
        if (done < flen) {
            s->faulty = 1;
            pal_mutex_unlock(c->mutex);
            LAN_QUIET_ERR("ret:%d send_len:%u errno:%d", sent, flen, pal_net_get_errno());
            pal_free(buf);
            return LAN_ERR_SEND;
        }
    }
    pal_mutex_unlock(c->mutex);
    pal_free(buf);
    return 0;
}

int lan_send_to_all_keyed(uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len, int keyed_only)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (!c || c->session_num == 0)
        return LAN_ERR_NO_CLIENT_;
    for (uint32_t i = 0; i < c->client_num; i++) {
        lan_session *s = &c->sessions[i];
        if (!s->in_use || s->faulty || (keyed_only && !s->have_key))
            continue;
        int r = lan_frame_send(s, cmd, ret, data, len);
        if (r != 0)
            PR_ERR("tcp_send op_ret:%d", r);
    }
    return 0;
}

int kora_svc_lan_send_to_all(uint32_t fr_type, uint32_t flag, const uint8_t *data, uint32_t len)
{
    int extra = kora_svc_lan_client_send_extra(fr_type, flag, data, len);
    int r = lan_send_to_all_keyed(fr_type, flag, data, len, 0);
    if (r == LAN_ERR_NO_CLIENT_ && !extra) {
        PR_DEBUG("lan no client");
        return LAN_ERR_NO_CLIENT;
    }
    return 0;
}

int lan_session_send_by_socket(int socket, uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len)
{
    lan_pro_cntl_s *c = g_lan.load();
    lan_session *hit = nullptr;
    for (uint32_t i = 0; c && i < c->client_num; i++) {
        lan_session *s = &c->sessions[i];
        if (s->in_use && !s->faulty && s->sock == socket)
            hit = s;
    }
    if (!hit) {
        LAN_QUIET_ERR("socket %d is invalid", socket);
        return LAN_ERR_NO_CLIENT;
    }
    return lan_frame_send(hit, cmd, ret, data, len);
}

int kora_svc_lan_data_report_post(RFC_DATA_S *blk)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (!c || c->session_num == 0) {
        PR_DEBUG("lan socket num is 0. skip send");
        return LAN_ERR_NO_CLIENT;
    }
    WORKQUEUE_HANDLE q = report_queue();
    return q ? pal_workqueue_schedule(q, report_work, blk) : -3;
}

int kora_svc_lan_valid_conn_num_get(void)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (!c || !g_lan_opt.enabled.load())
        return 0;
    int n = 0, faulty = 0;
    pal_mutex_lock(c->mutex);
    for (uint32_t i = 0; i < c->client_num; i++) {
        if (!c->sessions[i].in_use)
            continue;
        n++;
        faulty += c->sessions[i].faulty ? 1 : 0;
    }
    pal_mutex_unlock(c->mutex);
    if (n && n == faulty)
        PR_TRACE("socket all falult:%d ", faulty);
    PR_TRACE("socketNum:%d ", n - faulty);
    return n - faulty;
}

int kora_svc_lan_closed_check(void)
{
    for (int i = 0; i < g_lan_opt.closed_cb_num; i++)
        if (g_lan_opt.closed_cbs[i] && g_lan_opt.closed_cbs[i]() == 0)
            return 0;
    return kora_svc_lan_valid_conn_num_get() == 0 ? 1 : 0;
}

int kora_svc_lan_close_all(void)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (!c)
        return 0;
    PR_NOTICE("close all socket");
    close_sessions(c);
    return 0;
}

int kora_svc_lan_init(void)
{
    if (g_lan.load())
        return 0;
    if (!g_lan_opt.enabled.load()) {
        PR_NOTICE("Lan disabled");
        return 0;
    }
    lan_net_svr_key_init();
    lan_app_key3_init();
    lan_preset_key_derive();
    lan_pro_cntl_s *c = new (std::nothrow) lan_pro_cntl_s();
    if (!c) {
        PR_ERR("Malloc fail");
        return -3;
    }
    c->srv_fd = -1;
    c->udp_fd = -1;
    // Each session completes its frames in a buffer of its own: at least one split frame's limit.
    c->rx_cap = g_lan_opt.buf_size > LAN_FRAME_SPLIT_MAX ? g_lan_opt.buf_size : LAN_FRAME_SPLIT_MAX;
    // The session table's size, fixed for this service's life (the option may change once it ends).
    c->client_num = g_lan_opt.client_num;
    int ret = pal_mutex_create_init(&c->mutex);
    if (ret == 0) {
        c->sessions = new (std::nothrow) lan_session[c->client_num]();
        ret = c->sessions ? 0 : -3;
        for (uint32_t i = 0; ret == 0 && i < c->client_num; i++) {
            c->sessions[i].sock = -1;
            c->sessions[i].rx = (uint8_t *)pal_malloc(c->rx_cap);
            if (!c->sessions[i].rx)
                ret = -3;
        }
    }
    if (ret == 0) {
        g_lan = c;
        THREAD_CFG_T cfg = {4096, 3, "lpc_task"};
        ret = pal_thread_create_and_start(&c->thread, nullptr, nullptr, lan_task, c, &cfg);
    }
    if (ret == 0) {
        if (g_lan_opt.period_s == 0)
            g_lan_opt.period_s = LAN_PERIOD_DEF;
        ret = pal_sw_timer_create(timer_cb, nullptr, &c->timer);
        if (ret == 0)
            ret = sys_start_timer(c->timer, g_lan_opt.period_s * 1000, TIMER_CYCLE);
    }
    if (ret != 0) {
        PR_ERR("init error");
        if (c->thread) {
            // The thread owns the teardown once it runs.
            g_lan_opt.enabled = 0;
            return ret;
        }
        g_lan = nullptr;
        free_cntl(c);
        if (ret == -3)
            PR_ERR("Malloc fail");
        return ret;
    }
    lan_ext_cmd_register();
    report_queue(); // made here, not on the first report's thread
    // The data-point engine reaches the LAN through its link table.
    sf_link_ops ops = *sf_get_link_ops();
    ops.lan_valid_conn_num = kora_svc_lan_valid_conn_num_get;
    ops.lan_data_report_post = dp_lan_post;
    sf_set_link_ops(&ops);
    qx_publish_event("lan.enable", nullptr);
    qx_subscribe_event(EVENT_LINK_SWITCH, "lan", ev_link_switch, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("localkey.upd", "lan", ev_localkey_upd, SUBSCRIBE_TYPE_NORMAL);
    if (!lan_gw_activated()) {
        qx_subscribe_event("dev.run", "lan", ev_dev_run, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_LINK_ACTIVATE, "lan", ev_link_activate, SUBSCRIBE_TYPE_NORMAL);
    }
    s_started_evt_subs = 1;
    return 0;
}

int kora_svc_lan_is_started(void) { return g_lan.load() ? 1 : 0; }

int kora_svc_lan_enable(void)
{
    if (g_lan_opt.enabled.exchange(1))
        return -1;
    kora_svc_lan_init();
    return 0;
}

int kora_svc_lan_disable(void)
{
    if (!g_lan_opt.enabled.exchange(0))
        return -1;
    qx_publish_event("lan.disable", nullptr);
    return 0;
}

int kora_svc_lan_cfg_set(uint32_t option, const void *value)
{
    if (!value && option != LAN_CFG_LINK)
        return 0;
    int started = g_lan.load() != nullptr;
    switch (option) {
    case LAN_CFG_BCAST_WHEN_FULL:
        g_lan_opt.bcast_when_full = *(const int *)value;
        break;
    case LAN_CFG_BCAST_ADD:
    case LAN_CFG_BCAST_DEL:
        kora_svc_lan_bcast_fields_set((cJSON *)value, option == LAN_CFG_BCAST_DEL);
        break;
    case LAN_CFG_CLIENT_NUM:
    case LAN_CFG_BUF_SIZE: {
        uint32_t v = *(const uint32_t *)value;
        if (started || v == 0) {
            PR_ERR("option %u refused", option);
            break;
        }
        (option == LAN_CFG_CLIENT_NUM ? g_lan_opt.client_num : g_lan_opt.buf_size) = v;
        break;
    }
    case LAN_CFG_BCAST_PERIOD:
        g_lan_opt.period_s = *(const uint32_t *)value;
        break;
    case LAN_CFG_CLOSED_CB:
        if (g_lan_opt.closed_cb_num >= LAN_CLOSED_CB_MAX)
            PR_ERR("out of limit");
        else
            g_lan_opt.closed_cbs[g_lan_opt.closed_cb_num++] = (KORA_SVC_LAN_CLOSED_CB)value;
        break;
    case LAN_CFG_LINK:
        g_lan_opt.link = (netmgr_link *)value;
        qx_publish_event("lan.linkage", nullptr);
        break;
    case LAN_CFG_IDLE_TIMEOUT:
        g_lan_opt.idle_s = *(const uint32_t *)value;
        break;
    case LAN_CFG_SEQ_TOLERANCE:
        g_lan_opt.seq_tolerance = *(const uint32_t *)value;
        break;
    case LAN_CFG_QUIET:
        g_lan_opt.quiet = *(const int *)value;
        lpv35_frame_quiet_set(g_lan_opt.quiet);
        break;
    default:
        break;
    }
    return 0;
}

uint32_t kora_svc_lan_client_num_get(void) { return g_lan_opt.client_num; }
uint32_t kora_svc_lan_buf_size_get(void) { return g_lan_opt.buf_size; }
int kora_svc_lan_closed_cb_num(void) { return g_lan_opt.closed_cb_num; }

KORA_SVC_LAN_CLOSED_CB kora_svc_lan_closed_cb_get(int index)
{
    return index >= 0 && index < g_lan_opt.closed_cb_num ? g_lan_opt.closed_cbs[index] : nullptr;
}

void kora_svc_lan_deinit(void)
{
    if (g_lan.load()) {
        g_lan_opt.enabled = 0;
        for (int i = 0; i < 800 && g_lan.load(); i++)
            pal_system_sleep(10);
    }
    g_lan_opt.enabled = 1;
    g_lan_opt.client_num = LAN_CLIENT_NUM_DEF;
    g_lan_opt.buf_size = LAN_BUF_SIZE_DEF;
    g_lan_opt.closed_cb_num = 0;
    g_lan_opt.period_s = 0;
    g_lan_opt.idle_s = LAN_IDLE_DEF;
    g_lan_opt.seq_tolerance = 0;
    g_lan_opt.link = nullptr;
}
