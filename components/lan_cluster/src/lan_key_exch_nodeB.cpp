// The key exchange responder: one connection at a time on TCP port 6682, served by the listen
// server's thread (its record is touched only there after the start).
#include "lan_key_exch.h"

#include "lan_cluster_base.h"
#include "lan_crypto.h"
#include "lan_net_svr.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

#include <string.h>

#include <atomic>

namespace {

typedef struct {
    int listen_fd;
    int conn_fd;
    uint32_t peer_ip;
    lan_key_exch_result_cb cb;
    uint8_t key[LAN_KEY_EXCH_KEY_LEN];
    lan_key_exch_session *session;
} lan_key_exch_nodeB;

lan_key_exch_nodeB *s_b;
// Whether the listening socket is open, for other threads (the record is the listen thread's).
std::atomic<int> s_listening{0};

// Only the current master may change this gateway's LAN RPC key: an exchange from any other peer
// is refused before it starts; one whose peer stops being the master before its end reports nothing.
bool from_master(uint32_t ip)
{
    uint8_t role = 0;
    lan_cluster_node m = {};
    return lan_cluster_base_master_get(&role, &m) == 0 && m.id[0] && m.ip == ip;
}

void report(uint8_t kind, int err, const uint8_t *key)
{
    if (!from_master(s_b->peer_ip)) {
        PR_WARN("key exchange of %08x ignored: not the master", s_b->peer_ip);
        return;
    }
    s_b->cb("", kind, err, key, s_b->peer_ip);
}

void drop_conn(void)
{
    lan_key_exch_session_free(s_b->session);
    s_b->session = nullptr;
    if (s_b->conn_fd >= 0)
        pal_net_close(s_b->conn_fd);
    s_b->conn_fd = -1;
}

void finish(int err, const uint8_t *key)
{
    report(LAN_KEY_EXCH_KIND_DONE, err, key);
    drop_conn();
}

// quiet: no log line for a failing step (a retry while another process holds the port).
int listen_open(bool quiet = false)
{
    if (!lan_net_allowed("0.0.0.0"))
        return -8;
    return quiet ? lan_net_svr_tcp_server_try(LAN_KEY_EXCH_PORT, 0) : __setup_tcp_serv_socket(LAN_KEY_EXCH_PORT);
}

int get_fds(int fds[LAN_LISTEN_FD_MAX], int *num)
{
    int n = 0;
    if (s_b && s_b->listen_fd >= 0)
        fds[n++] = s_b->listen_fd;
    if (s_b && s_b->conn_fd >= 0)
        fds[n++] = s_b->conn_fd;
    *num = n;
    return 0;
}

void on_accept(void)
{
    if (s_b->conn_fd >= 0)
        drop_conn(); // a newer connection replaces an unfinished one, unreported
    uint32_t addr = 0;
    int fd = kora_hal_net_accept(s_b->listen_fd, &addr, nullptr);
    if (fd <= 0) {
        PR_ERR("net_accept client socket failed %d (errno: %d).", fd, pal_net_get_errno());
        return;
    }
    kora_hal_net_set_block(fd, 0);
    pal_net_set_keepalive(fd, 1, 30, 5, 1);
    lan_key_exch_session *s = nullptr;
    int r = lan_key_exch_session_alloc(LAN_KEY_EXCH_ROLE_B, fd, s_b->key, &s);
    if (r != 0) {
        PR_ERR("lan_key_exch_session_alloc err:%d", r);
        pal_net_close(fd);
        return;
    }
    s_b->conn_fd = fd;
    s_b->peer_ip = addr;
    s_b->session = s;
}

int on_read(PAL_FDS_T *rfds, int *handled)
{
    int n = 0;
    if (!s_b) {
        *handled = 0;
        return 0;
    }
    if (s_b->listen_fd >= 0 && pal_net_fd_isset(s_b->listen_fd, rfds)) {
        n++;
        on_accept();
    }
    if (s_b->conn_fd >= 0 && s_b->session && pal_net_fd_isset(s_b->conn_fd, rfds)) {
        n++;
        if (s_b->session->state == LAN_KEY_EXCH_B_WAIT_A && !from_master(s_b->peer_ip)) {
            // Not from the master this gateway follows (none yet, after a start): no answer, so the
            // initiator sees the close and counts the exchange failed, not done with a key that this
            // gateway never takes. Its master asks again once this gateway follows it.
            PR_WARN("key exchange of %08x refused: not the master", s_b->peer_ip);
            drop_conn();
            *handled = n;
            return 0;
        }
        uint8_t key[LAN_KEY_EXCH_KEY_LEN];
        int r = lan_key_exch_on_data_recv(s_b->session);
        if (r != 0) {
            PR_ERR("session key err:%d", r);
            finish(r, s_b->key);
        } else if (lan_key_exch_get_session_key(s_b->session, key) == 0) {
            PR_NOTICE("session key success");
            finish(0, key);
        } else {
            PR_DEBUG("session key doing");
            report(LAN_KEY_EXCH_KIND_DOING, 0, s_b->key);
        }
        memset(key, 0, sizeof key);
    }
    *handled = n;
    return 0;
}

int on_error(PAL_FDS_T *efds, int *handled)
{
    int n = 0;
    if (s_b && s_b->listen_fd >= 0 && pal_net_fd_isset(s_b->listen_fd, efds)) {
        n++;
        PR_ERR("svr fd is err");
        pal_net_close(s_b->listen_fd);
        s_b->listen_fd = listen_open();
        if (s_b->listen_fd < 0)
            s_b->listen_fd = -1;
        s_listening = s_b->listen_fd >= 0;
    }
    if (s_b && s_b->conn_fd >= 0 && pal_net_fd_isset(s_b->conn_fd, efds)) {
        n++;
        PR_ERR("con fd is err");
        finish(-1, s_b->key);
    }
    *handled = n;
    return 0;
}

} // namespace

int __setup_tcp_serv_socket(uint16_t port) { return lan_net_svr_tcp_server_create(port, 0); }

namespace {

// The start of lan_key_exch_nodeB_init and of its retries: 1 when the responder listens now.
int nodeB_start(lan_key_exch_result_cb cb, const uint8_t *local_key, bool quiet)
{
    if (s_b) {
        if (!quiet)
            PR_WARN("nodeB is inited before");
        return 0;
    }
    if (!cb || !local_key)
        return -2;
    lan_key_exch_nodeB *b = (lan_key_exch_nodeB *)pal_malloc(sizeof(lan_key_exch_nodeB));
    if (!b) {
        PR_ERR("Malloc error");
        return -3;
    }
    memset(b, 0, sizeof *b);
    b->conn_fd = -1;
    b->cb = cb;
    memcpy(b->key, local_key, LAN_KEY_EXCH_KEY_LEN);
    b->listen_fd = listen_open(quiet);
    if (b->listen_fd < 0) {
        if (!quiet)
            PR_WARN("__setup_tcp_serv_socket %d", b->listen_fd);
        memset(b, 0, sizeof *b);
        pal_free(b);
        return 0;
    }
    // Set before the listen server knows the handlers: its thread reads it only after that.
    s_b = b;
    lan_listen_serv serv = {get_fds, on_read, on_error, nullptr, nullptr};
    int r = lan_listen_server_rsg(&serv);
    if (r != 0) {
        PR_ERR("lan_listen_server_rsg error %u", (unsigned)r);
        s_b = nullptr;
        pal_net_close(b->listen_fd);
        memset(b, 0, sizeof *b);
        pal_free(b);
        return r;
    }
    s_listening = 1;
    cb("", LAN_KEY_EXCH_KIND_INIT, 0, b->key, 0);
    return 1;
}

} // namespace

int lan_key_exch_nodeB_init(lan_key_exch_result_cb cb, const uint8_t *local_key)
{
    int r = nodeB_start(cb, local_key, false);
    return r > 0 ? 0 : r;
}

int lan_key_exch_nodeB_retry(lan_key_exch_result_cb cb, const uint8_t *local_key)
{
    if (s_b)
        return lan_key_exch_nodeB_listening();
    return nodeB_start(cb, local_key, true);
}

int lan_key_exch_nodeB_listening(void) { return s_listening.load(); }
