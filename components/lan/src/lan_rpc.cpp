// LAN RPC service: the RPC service on UDP 6608 with its receive thread, the node table upkeep, the
// link binding and the trust rule applied to every datagram before it is read.
#include "lan_rpc.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_svc_lan_priv.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_crypto.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "uni_time.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#define LAN_RPC_BIND_ANY "0.0.0.0:6608"
#define LAN_RPC_EVENT_DESC "lan.rpc"
#define LAN_RPC_IP_TEXT 48
#define LAN_RPC_RECV_WAIT_MS 200 // bounds a receive the socket's readiness announced (it does not block)

namespace {

struct lan_rpc_ctx {
    svc_rpc_ctx svc;
    MUTEX_HANDLE mutex; // the node table operations and the keys
    uint8_t session_key[LAN_RPC_KEY_LEN];
    uint8_t also_key[LAN_RPC_KEY_LEN]; // accepted from the master beside the session key; zero: none
    // The session key the second key replaced, while the second key's acceptance has not ended;
    // zero: none.
    uint8_t kept_key[LAN_RPC_KEY_LEN];
    std::atomic<uint32_t> last_peer{0};
    lan_rpc_params params;
    std::atomic<int> closed{0};
    std::atomic<int> run{0};
    char bound_ip[LAN_RPC_IP_TEXT]; // the address of the last successful bind, "" for none
    THREAD_HANDLE thread;
    SEM_HANDLE done;
    // Ends the receive thread's wait on the socket: a new socket, a close, a stop (a wait on a
    // descriptor closed by another thread would not end).
    PAL_WAKE_S *wake;
};

lan_rpc_ctx *s_ctx = nullptr;
std::atomic<uint32_t> s_node_timeout{LAN_RPC_NODE_TIMEOUT_DEFAULT};
const char *const kLinkEvents[] = {"link.switch", "lan.linkage", "link.up"};

uint32_t now_sec(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

bool key_is_zero(const uint8_t *key)
{
    uint8_t acc = 0;
    for (int i = 0; i < LAN_RPC_KEY_LEN; i++)
        acc |= key[i];
    return acc == 0;
}

bool is_reserved(const rpc_node *n) { return strcmp(n->id, LAN_RPC_MASTER_ID) == 0; }

void info_of(const rpc_node *n, rpc_node_info *info)
{
    memset(info, 0, sizeof(*info));
    info->address = n->addr;
    info->lan_seq = n->lan_seq;
    info->lan_cap = n->lan_cap;
    memcpy(info->id, n->id, sizeof(info->id));
    memcpy(info->key, n->key, sizeof(info->key));
}

// The node with the id, outside the reserved one; the caller holds both mutexes.
rpc_node *find_node(lan_rpc_ctx *c, const char *id)
{
    rpc_node *n = rpc_node_find_by_id(&c->svc, id);
    return n && !is_reserved(n) ? n : nullptr;
}

int master_query(lan_rpc_ctx *c, lan_rpc_master_info *mi)
{
    memset(mi, 0, sizeof(*mi));
    if (!c->params.master_query_cb || c->params.master_query_cb(mi) != 0)
        return -1;
    mi->id[LAN_RPC_ID_LEN] = 0;
    return 0;
}

// After a failed key exchange the master may use either key: a frame that checks only under the
// second one makes it the session key, in which the answers and the next calls go.
void master_key_follow(lan_rpc_ctx *c, uint32_t len, uint8_t key[LAN_RPC_KEY_LEN])
{
    pal_mutex_lock(c->mutex);
    if (!key_is_zero(c->also_key) && !rpc_base_frame_key_ok(c->svc.buf, len, c->session_key) &&
        rpc_base_frame_key_ok(c->svc.buf, len, c->also_key)) {
        PR_NOTICE("the master uses the second key: it is the session key now");
        if (key_is_zero(c->kept_key))
            memcpy(c->kept_key, c->session_key, LAN_RPC_KEY_LEN);
        memcpy(c->session_key, c->also_key, LAN_RPC_KEY_LEN);
        memset(c->also_key, 0, LAN_RPC_KEY_LEN);
        memcpy(key, c->session_key, LAN_RPC_KEY_LEN);
    }
    pal_mutex_unlock(c->mutex);
}

void lan_rpc_recv(lan_rpc_ctx *c)
{
    int fd = c->svc.fd;
    if (fd < 0) {
        pal_wake_wait(c->wake, PAL_WAKE_FOREVER, nullptr, 0); // until a socket is made or a stop
        return;
    }
    // The thread sleeps until a datagram comes or the socket or the run state changes (the event):
    // an idle service makes no pass. A datagram then costs one wait and one receive.
    if (!(pal_wake_wait(c->wake, PAL_WAKE_FOREVER, &fd, 1) & PAL_WAKE_FD_READY) || fd != c->svc.fd)
        return;
    uint32_t addr = 0;
    uint16_t port = 0;
    int len = kora_hal_net_recvfrom(fd, c->svc.buf, c->svc.buf_size, &addr, &port);
    if (len <= 0) {
        if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return; // taken already, or a datagram dropped for a bad checksum
        PR_DEBUG("kora_hal_net_recvfrom ret=%d fd %d errno:%d", len, fd, errno);
        return;
    }
    PR_INFO("lan_rpc_recv result %d, ip -> %x, port %d", len, addr, port);
    uint8_t key[LAN_RPC_KEY_LEN];
    pal_mutex_lock(c->mutex);
    memcpy(key, c->session_key, sizeof(key));
    pal_mutex_unlock(c->mutex);
    if (c->params.master_check) {
        lan_rpc_master_info mi;
        if (master_query(c, &mi) != 0) {
            PR_ERR("lan rpc master get error");
            return;
        }
        if (!mi.is_master) {
            if (!mi.master_known || addr != mi.address) {
                PR_DEBUG("rpc msg from not master. omit. ip:%x Master:%x", addr, mi.address);
                return;
            }
            master_key_follow(c, (uint32_t)len, key);
        } else {
            bool found = false;
            pal_mutex_lock(c->mutex);
            pal_mutex_lock(c->svc.node_mutex);
            rpc_node *n = rpc_node_find_by_ip_port(&c->svc, addr, LAN_RPC_PORT);
            if (n && !is_reserved(n)) {
                found = true;
                memcpy(key, n->key, sizeof(key));
            }
            pal_mutex_unlock(c->svc.node_mutex);
            pal_mutex_unlock(c->mutex);
            if (!found) {
                PR_DEBUG("ip -> %x is not find", addr);
                return;
            }
        }
    }
    // Every frame is checked under a key: a node without one (heard, not yet admitted) and a
    // gateway without a session key are not listened to.
    if (key_is_zero(key)) {
        PR_DEBUG("ip -> %x has no key. omit", addr);
        return;
    }
    svc_rpc_key_set(&c->svc, key);
    memset(key, 0, sizeof(key));
    c->last_peer = addr;
    svc_rpc_recv_frame(&c->svc, addr, port, (uint32_t)len);
}

void lan_rpc_task(void *arg)
{
    lan_rpc_ctx *c = (lan_rpc_ctx *)arg;
    while (c->run.load() && pal_thread_get_state(c->thread) != THREAD_STATE_STOP)
        lan_rpc_recv(c);
    kora_hal_semaphore_post(c->done);
}

// The LAN address text of the link: option 7 of LAN control, else the active link.
int link_ip(char ip[LAN_RPC_IP_TEXT])
{
    netmgr_link *l = g_lan_opt.link ? g_lan_opt.link : netmgr_linkage_get(0);
    if (!l || !l->get) {
        PR_WARN("Get dft netmgr_linkage Fails");
        return -6;
    }
    char info[LAN_RPC_IP_TEXT] = {0};
    int rc = l->get(NETMGR_PROP_IP, info);
    if (rc != 0) {
        PR_WARN("Get IP Fails %d", rc);
        return rc;
    }
    info[15] = 0; // the address field of the record
    memcpy(ip, info, LAN_RPC_IP_TEXT);
    return 0;
}

void release(lan_rpc_ctx *c)
{
    pal_wake_release(c->wake);
    if (c->done)
        pal_semaphore_release(c->done);
    if (c->mutex)
        pal_mutex_release(c->mutex);
    memset(c->session_key, 0, sizeof(c->session_key));
    memset(c->also_key, 0, sizeof(c->also_key));
    memset(c->kept_key, 0, sizeof(c->kept_key));
    c->~lan_rpc_ctx();
    pal_free(c);
}

// Fills the reserved master node for a call to the master: 0, -1 no master or no key.
int aim_at_master(lan_rpc_ctx *c)
{
    lan_rpc_master_info mi;
    if (master_query(c, &mi) != 0 || !mi.master_known) {
        PR_NOTICE("lan rpc find master node failed");
        return -1;
    }
    int rc = 0;
    pal_mutex_lock(c->mutex);
    if (key_is_zero(c->session_key)) {
        rc = -1;
    } else {
        pal_mutex_lock(c->svc.node_mutex);
        rpc_node *m = rpc_node_find_by_id(&c->svc, LAN_RPC_MASTER_ID);
        if (m) {
            m->addr = mi.address;
            m->port = LAN_RPC_PORT;
            m->expiry = now_sec() + s_node_timeout.load();
            memcpy(m->key, c->session_key, LAN_RPC_KEY_LEN);
        } else {
            rc = -1;
        }
        pal_mutex_unlock(c->svc.node_mutex);
    }
    pal_mutex_unlock(c->mutex);
    if (rc != 0)
        PR_NOTICE("lan rpc no session key, call omitted");
    return rc;
}

} // namespace

int lan_rpc_crypt_cb(uint8_t **data, uint32_t *len, const uint8_t *key, int op)
{
    if (op == SVC_RPC_CRYPT_FREE) {
        if (data && *data)
            pal_free(*data);
        return 0;
    }
    if (!data || !len || !key || (op != SVC_RPC_ENCRYPT && op != SVC_RPC_DECRYPT))
        return -1;
    uint32_t n = *len;
    if (op == SVC_RPC_ENCRYPT) {
        uint32_t total = lan_ecb_padded_len(n); // the cipher adds the PKCS#7 padding
        uint8_t *out = (uint8_t *)pal_malloc(total);
        if (!out)
            return -3;
        int rc = lan_ecb_encrypt(key, *data, n, out);
        if (rc != 0) {
            pal_free(out);
            return rc;
        }
        *data = out;
        *len = total;
        return 0;
    }
    if (n == 0 || n % 16)
        return -1;
    uint8_t *out = (uint8_t *)pal_malloc(n + 1);
    if (!out)
        return -3;
    int rc = lan_ecb_decrypt(key, *data, n, out);
    if (rc != 0) {
        pal_free(out);
        return rc;
    }
    out[n] = 0; // the padding stays: the JSON reader skips it as white space
    *data = out;
    return 0;
}

int lan_rpc_init(const lan_rpc_params *params)
{
    if (!params)
        return -2;
    if (s_ctx)
        return 0;
    lan_rpc_ctx *c = (lan_rpc_ctx *)pal_calloc(1, sizeof(lan_rpc_ctx));
    if (!c)
        return -3;
    new (c) lan_rpc_ctx();
    int rc = pal_mutex_create_init(&c->mutex);
    if (rc == 0)
        rc = kora_hal_semaphore_create_init(&c->done, 0, 1);
    c->wake = pal_wake_make(); // none: the waits end every few milliseconds
    if (rc != 0) {
        release(c);
        return rc;
    }
    c->params = *params;
    // The session key starts as the first 16 characters of the gateway's local key.
    const char *lk = get_gw_local_key();
    if (lk && strlen(lk) >= LAN_RPC_KEY_LEN)
        memcpy(c->session_key, lk, LAN_RPC_KEY_LEN);
    rc = kora_rpc_init(&c->svc, get_gw_cntl()->gw_base.uuid, LAN_RPC_BIND_ANY);
    if (rc != 0) {
        PR_ERR("kora_rpc_init error %d", rc);
        release(c);
        return rc;
    }
    svc_rpc_buf_size_set(&c->svc, 0, LAN_RPC_BUF_SIZE);
    pal_net_set_timeout(c->svc.fd, LAN_RPC_RECV_WAIT_MS, 0);
    svc_rpc_crypt_set(&c->svc, lan_rpc_crypt_cb, c->session_key);
    rpc_node *m = (rpc_node *)pal_calloc(1, sizeof(rpc_node));
    if (!m) {
        kora_rpc_deinit(&c->svc);
        release(c);
        return -3;
    }
    strcpy(m->id, LAN_RPC_MASTER_ID);
    m->port = LAN_RPC_PORT;
    rpc_node_add(&c->svc, m);
    PR_DEBUG("lan rpc init udp fd");
    s_ctx = c;
    lan_rpc_event_lan_link(nullptr);
    for (const char *ev : kLinkEvents)
        qx_subscribe_event(ev, LAN_RPC_EVENT_DESC, lan_rpc_event_lan_link, SUBSCRIBE_TYPE_NORMAL);
    c->run = 1;
    THREAD_CFG_T cfg = {4096, 4, "lan_rpc"};
    rc = pal_thread_create_and_start(&c->thread, nullptr, nullptr, lan_rpc_task, c, &cfg);
    if (rc != 0) {
        PR_ERR("pal_thread_create_and_start error %d", rc);
        c->run = 0;
        for (const char *ev : kLinkEvents)
            qx_unsubscribe_event(ev, LAN_RPC_EVENT_DESC, lan_rpc_event_lan_link);
        s_ctx = nullptr;
        kora_rpc_deinit(&c->svc);
        release(c);
        return rc;
    }
    return 0;
}

void lan_rpc_deinit(void)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return;
    for (const char *ev : kLinkEvents)
        qx_unsubscribe_event(ev, LAN_RPC_EVENT_DESC, lan_rpc_event_lan_link);
    c->run = 0;
    pal_wake_signal(c->wake);
    kora_hal_semaphore_wait(c->done, PAL_SEM_WAIT_FOREVER);
    pal_thread_delete(c->thread);
    s_ctx = nullptr;
    kora_rpc_deinit(&c->svc); // pending calls are dropped with the frame base
    release(c);
}

void lan_rpc_node_timeout_set(uint32_t seconds)
{
    PR_INFO("lan_rpc_node_timeout_set %u", seconds);
    s_node_timeout = seconds;
}

uint32_t lan_rpc_node_timeout_get(void) { return s_node_timeout.load(); }

int lan_rpc_session_key_set(const uint8_t key[LAN_RPC_KEY_LEN])
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !key)
        return -2;
    pal_mutex_lock(c->mutex);
    memcpy(c->session_key, key, LAN_RPC_KEY_LEN);
    memset(c->also_key, 0, LAN_RPC_KEY_LEN);
    memset(c->kept_key, 0, LAN_RPC_KEY_LEN);
    svc_rpc_key_set(&c->svc, key);
    pal_mutex_unlock(c->mutex);
    return 0;
}

int lan_rpc_session_key_also(const uint8_t key[LAN_RPC_KEY_LEN])
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !key)
        return -2;
    pal_mutex_lock(c->mutex);
    memcpy(c->also_key, key, LAN_RPC_KEY_LEN);
    memset(c->kept_key, 0, LAN_RPC_KEY_LEN);
    pal_mutex_unlock(c->mutex);
    return 0;
}

int lan_rpc_session_key_also_end(void)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return -2;
    pal_mutex_lock(c->mutex);
    int back = key_is_zero(c->kept_key) ? 0 : 1;
    if (back) {
        memcpy(c->session_key, c->kept_key, LAN_RPC_KEY_LEN);
        svc_rpc_key_set(&c->svc, c->session_key);
    }
    memset(c->also_key, 0, LAN_RPC_KEY_LEN);
    memset(c->kept_key, 0, LAN_RPC_KEY_LEN);
    pal_mutex_unlock(c->mutex);
    return back;
}

int lan_rpc_node_key_set(const char *id, const uint8_t key[LAN_RPC_KEY_LEN])
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !id || !key)
        return -2;
    pal_mutex_lock(c->mutex);
    pal_mutex_lock(c->svc.node_mutex);
    rpc_node *n = find_node(c, id);
    if (n)
        memcpy(n->key, key, LAN_RPC_KEY_LEN);
    pal_mutex_unlock(c->svc.node_mutex);
    pal_mutex_unlock(c->mutex);
    return n ? 0 : -1;
}

int lan_rpc_node_update(const rpc_node_info *info)
{
    lan_rpc_ctx *c = s_ctx;
    if (!info || !c)
        return -2;
    size_t id_len = strnlen(info->id, sizeof(info->id));
    // The reserved id names the master's entry: a peer announcing it would move the master.
    if (id_len == 0 || id_len > LAN_RPC_ID_LEN || !strcmp(info->id, LAN_RPC_MASTER_ID))
        return -2;
    uint32_t expiry = now_sec() + s_node_timeout.load();
    int rc = 0;
    pal_mutex_lock(c->mutex);
    pal_mutex_lock(c->svc.node_mutex);
    rpc_node *n = find_node(c, info->id);
    if (n) {
        n->addr = info->address;
        n->expiry = expiry;
        bool changed = n->lan_seq != info->lan_seq;
        n->lan_seq = info->lan_seq;
        pal_mutex_unlock(c->svc.node_mutex);
        if (changed && c->params.node_event_cb)
            c->params.node_event_cb(LAN_RPC_NODE_SEQ_CHANGE, info);
    } else {
        n = (rpc_node *)pal_calloc(1, sizeof(rpc_node));
        if (!n) {
            pal_mutex_unlock(c->svc.node_mutex);
            pal_mutex_unlock(c->mutex);
            return -3;
        }
        n->addr = info->address;
        n->port = LAN_RPC_PORT;
        n->lan_seq = info->lan_seq;
        n->lan_cap = info->lan_cap;
        n->expiry = expiry;
        memcpy(n->key, info->key, LAN_RPC_KEY_LEN);
        memcpy(n->id, info->id, id_len);
        pal_mutex_unlock(c->svc.node_mutex);
        rpc_node_add(&c->svc, n);
        if (c->params.node_event_cb)
            c->params.node_event_cb(LAN_RPC_NODE_ADD, info);
    }
    pal_mutex_unlock(c->mutex);
    return rc;
}

void lan_rpc_node_refresh(const char *id)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !id)
        return;
    pal_mutex_lock(c->mutex);
    pal_mutex_lock(c->svc.node_mutex);
    rpc_node *n = find_node(c, id);
    if (n)
        n->expiry = now_sec() + s_node_timeout.load();
    pal_mutex_unlock(c->svc.node_mutex);
    pal_mutex_unlock(c->mutex);
}

void lan_rpc_node_timeout_check(void)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return;
    pal_mutex_lock(c->mutex);
    uint32_t now = now_sec();
    for (;;) {
        rpc_node *gone = nullptr;
        pal_mutex_lock(c->svc.node_mutex);
        for (rpc_node *n = c->svc.nodes; n; n = n->next) {
            if (!is_reserved(n) && n->expiry < now) {
                gone = n;
                break;
            }
        }
        pal_mutex_unlock(c->svc.node_mutex);
        if (!gone)
            break;
        rpc_node_info info;
        info_of(gone, &info);
        rpc_node_del(&c->svc, gone);
        memset(gone, 0, sizeof(*gone));
        pal_free(gone);
        PR_DEBUG("lan rpc node %s timeout", info.id);
        if (c->params.node_event_cb)
            c->params.node_event_cb(LAN_RPC_NODE_EXPIRED, &info);
        memset(info.key, 0, sizeof(info.key));
    }
    pal_mutex_unlock(c->mutex);
}

int lan_rpc_node_info_get(const char *id, rpc_node_info *out)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !id || !out)
        return 0;
    pal_mutex_lock(c->mutex);
    pal_mutex_lock(c->svc.node_mutex);
    rpc_node *n = find_node(c, id);
    if (n)
        info_of(n, out);
    pal_mutex_unlock(c->svc.node_mutex);
    pal_mutex_unlock(c->mutex);
    return n ? 1 : 0;
}

int lan_rpc_node_find_by_ip(uint32_t address, rpc_node_info *out)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !out)
        return 0;
    pal_mutex_lock(c->mutex);
    pal_mutex_lock(c->svc.node_mutex);
    rpc_node *n = rpc_node_find_by_ip_port(&c->svc, address, LAN_RPC_PORT);
    bool found = n && !is_reserved(n);
    if (found)
        info_of(n, out);
    pal_mutex_unlock(c->svc.node_mutex);
    pal_mutex_unlock(c->mutex);
    return found ? 1 : 0;
}

int lan_rpc_node_ip_get(const char *id, uint32_t *address)
{
    rpc_node_info info;
    if (!address || !lan_rpc_node_info_get(id, &info))
        return 0;
    *address = info.address;
    memset(info.key, 0, sizeof(info.key));
    return 1;
}

void lan_rpc_node_foreach(LAN_RPC_NODE_WALK_CB cb, void *user)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || !cb)
        return;
    // Copied first: the callback runs outside every lock and may call this module.
    pal_mutex_lock(c->svc.node_mutex);
    int cnt = 0;
    for (rpc_node *n = c->svc.nodes; n; n = n->next)
        cnt += !is_reserved(n);
    rpc_node_info *all = cnt ? (rpc_node_info *)pal_calloc((size_t)cnt, sizeof(rpc_node_info)) : nullptr;
    int i = 0;
    if (all) {
        for (rpc_node *n = c->svc.nodes; n; n = n->next)
            if (!is_reserved(n))
                info_of(n, &all[i++]);
    }
    pal_mutex_unlock(c->svc.node_mutex);
    for (int k = 0; k < i; k++)
        cb(&all[k], 1, user);
    if (all) {
        memset(all, 0, sizeof(rpc_node_info) * (size_t)cnt);
        pal_free(all);
    }
}

int lan_rpc_master_query(lan_rpc_master_info *info)
{
    lan_rpc_ctx *c = s_ctx;
    if (!info)
        return -1;
    if (!c) {
        memset(info, 0, sizeof(*info));
        return -1;
    }
    return master_query(c, info);
}

int lan_rpc_call_sync(jrpc_msg *req, jrpc_msg *answer, uint16_t timeout)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c || aim_at_master(c) != 0)
        return -1;
    return svc_rpc_call_sync(&c->svc, LAN_RPC_MASTER_ID, req, answer, timeout);
}

int lan_rpc_call_async(const char *id, jrpc_msg *req, SVC_RPC_ASYNC_CB cb, void *user, uint16_t timeout)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return -1;
    lan_rpc_master_info mi;
    if (master_query(c, &mi) != 0) {
        PR_NOTICE("lan rpc find master node failed");
        return -1;
    }
    if (!mi.is_master) {
        if (aim_at_master(c) != 0)
            return -1;
        return svc_rpc_call_async(&c->svc, LAN_RPC_MASTER_ID, req, cb, user, timeout);
    }
    if (!id)
        return -1;
    // The master sends nothing to a node that has no key yet.
    pal_mutex_lock(c->mutex);
    pal_mutex_lock(c->svc.node_mutex);
    rpc_node *n = find_node(c, id);
    bool keyed = n && !key_is_zero(n->key);
    pal_mutex_unlock(c->svc.node_mutex);
    pal_mutex_unlock(c->mutex);
    if (!keyed) {
        PR_NOTICE("lan rpc node %s unknown or without key, call omitted", id);
        return -1;
    }
    return svc_rpc_call_async(&c->svc, id, req, cb, user, timeout);
}

int kora_rpc_method_register(const char *name, SVC_RPC_METHOD handler, void *user)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return -1;
    return svc_rpc_method_declare(&c->svc, name, handler, user);
}

int kora_rpc_method_unregister(const char *name)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return -1;
    return svc_rpc_method_undeclare(&c->svc, name);
}

int lan_rpc_last_peer_ip_get(uint32_t *address)
{
    if (!address)
        return -2;
    *address = s_ctx ? s_ctx->last_peer.load() : 0;
    return 0;
}

int lan_rpc_event_lan_link(void *data)
{
    (void)data;
    lan_rpc_ctx *c = s_ctx;
    if (!c || c->closed.load())
        return 0;
    PR_DEBUG("lan_rpc_event_lan_link");
    char ip[LAN_RPC_IP_TEXT] = {0};
    int rc = link_ip(ip);
    if (rc != 0)
        return rc;
    if (!strncmp(ip, "0.0.0.0", 7) || !ip[0]) {
        PR_WARN("IP is 0, omit");
        return -6;
    }
    if (!strcmp(ip, c->bound_ip)) {
        PR_DEBUG("same bind IP %s, omit", ip);
        return 0;
    }
    uint32_t addr = pal_net_str2addr(ip);
    if (addr == 0xFFFFFFFFu) {
        PR_WARN("Get IP Fails %d", -9);
        return -9;
    }
    int fd = kora_hal_net_socket_create(1);
    if (fd < 0) {
        PR_ERR("create socket errno:%d", errno);
        return -5;
    }
    int old = c->svc.fd;
    c->svc.fd = -1;
    if (old >= 0)
        pal_net_close(old);
    if (pal_net_set_reuse(fd) != 0)
        PR_WARN("pal_net_set_reuse errno:%d", errno);
    pal_net_set_timeout(fd, LAN_RPC_RECV_WAIT_MS, 0);
    if (pal_net_bind(fd, addr, LAN_RPC_PORT) == 0) {
        snprintf(c->bound_ip, sizeof(c->bound_ip), "%s", ip);
        PR_DEBUG("lan_rpc bind at %s fd %d", ip, fd);
    } else {
        PR_WARN("pal_net_bind at %s errno:%d", ip, errno);
        uint32_t prev = c->bound_ip[0] ? pal_net_str2addr(c->bound_ip) : 0;
        pal_net_bind(fd, prev, LAN_RPC_PORT);
    }
    c->svc.fd = fd;
    pal_wake_signal(c->wake); // the receive thread waits on the new socket
    return 0;
}

int lan_rpc_fd_get(void)
{
    return s_ctx ? s_ctx->svc.fd : -1;
}

void lan_rpc_close(void)
{
    lan_rpc_ctx *c = s_ctx;
    if (!c)
        return;
    c->closed = 1;
    int fd = c->svc.fd;
    c->svc.fd = -1;
    pal_wake_signal(c->wake);
    if (fd >= 0)
        pal_net_close(fd);
}
