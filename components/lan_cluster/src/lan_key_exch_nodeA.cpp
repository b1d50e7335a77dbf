// The key exchange initiator: a list of peers (newest first), one select loop on the thread
// "lan_key_exch". Records are freed only by the preparation pass, so the loop's descriptor table
// stays valid between passes; the mutex guards the list, the counters and the table.
#include "lan_key_exch.h"

#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "uni_time.h"

#include <errno.h>
#include <string.h>

namespace {

#define IDLE_MS 3000
#define RETRY_MAX 3

struct peer {
    peer *next;
    uint8_t state;
    char id[26];
    uint8_t key[LAN_KEY_EXCH_KEY_LEN];
    int sock;
    lan_key_exch_result_cb cb;
    uint32_t start_s;
    lan_key_exch_session *session;
    uint8_t retry_cnt;
    uint8_t retry_delay;
    // The peer's keep-alive already started this record's line over once after it was given up
    // (see lan_key_exch_nodeA_retry_failed); cleared by an add or a retry from outside.
    uint8_t follow_retried;
};

struct nodeA {
    int inited;
    peer *list;
    int num;
    int changed;
    MUTEX_HANDLE mu;
    SEM_HANDLE wake;
    THREAD_HANDLE thread;
};
nodeA s_a;

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

peer *find_live(const char *id)
{
    for (peer *p = s_a.list; p; p = p->next)
        if (p->state != LAN_KEY_EXCH_PEER_DELETE && !strcmp(p->id, id))
            return p;
    return nullptr;
}

int new_peer(const char *id, const uint8_t *key, lan_key_exch_result_cb cb, uint8_t retry_cnt, peer **out)
{
    peer *p = (peer *)pal_malloc(sizeof(peer));
    if (!p)
        return -3;
    memset(p, 0, sizeof *p);
    p->state = LAN_KEY_EXCH_PEER_NEW;
    p->sock = -1;
    snprintf(p->id, sizeof p->id, "%s", id);
    memcpy(p->key, key, LAN_KEY_EXCH_KEY_LEN);
    p->cb = cb;
    p->retry_cnt = retry_cnt;
    p->next = s_a.list;
    s_a.list = p;
    s_a.num++;
    s_a.changed = 1;
    *out = p;
    return 0;
}

void close_conn(peer *p)
{
    lan_key_exch_session_free(p->session);
    p->session = nullptr;
    if (p->sock >= 0)
        pal_net_close(p->sock);
    p->sock = -1;
}

void finish(peer *p, int err, const uint8_t *key)
{
    uint8_t old = p->state;
    p->cb(p->id, LAN_KEY_EXCH_KIND_DONE, err, key, 0);
    close_conn(p);
    if (err == 0) {
        p->state = LAN_KEY_EXCH_PEER_DONE;
        p->retry_cnt = p->retry_delay = 0;
    } else if (p->retry_cnt >= RETRY_MAX) {
        p->state = LAN_KEY_EXCH_PEER_GIVEN_UP;
        p->retry_cnt = p->retry_delay = 0;
    } else {
        p->state = LAN_KEY_EXCH_PEER_RETRY;
        p->retry_cnt++;
        p->retry_delay = (uint8_t)(p->retry_cnt + 1);
    }
    PR_NOTICE("id %s exch finish ret:%d old_st:%d new_st:%d", p->id, err, old, p->state);
}

// The retry of a peer (mutex held): a new record in its place with the same retry count.
int peer_retry(peer *p, uint8_t follow_retried)
{
    if (p->state == LAN_KEY_EXCH_PEER_CONNECTING || p->state == LAN_KEY_EXCH_PEER_EXCHANGING) {
        PR_DEBUG("id:%s is exching", p->id);
        return 0;
    }
    if (p->retry_cnt > RETRY_MAX) {
        PR_ERR("id:%s retry num max.", p->id);
        return -1;
    }
    peer *n = nullptr;
    int r = new_peer(p->id, p->key, p->cb, p->retry_cnt, &n);
    if (r != 0) {
        PR_ERR("__lan_key_exch_new_peer err:%d", r);
        return r;
    }
    n->follow_retried = follow_retried;
    p->state = LAN_KEY_EXCH_PEER_DELETE;
    n->cb(n->id, LAN_KEY_EXCH_KIND_INIT, 0, n->key, 0); // the local key while it runs again
    return 0;
}

int connect_to(uint32_t addr, int *out)
{
    int fd = kora_hal_net_socket_create(0);
    if (fd < 0)
        return -11;
    if (pal_net_set_reuse(fd) != 0 || kora_hal_net_disable_nagle(fd) != 0 || kora_hal_net_set_block(fd, 0) != 0) {
        pal_net_close(fd);
        return -12;
    }
    // A connection still in progress counts as started: the write set tells when it is made.
    if (kora_hal_net_connect(fd, addr, LAN_KEY_EXCH_PORT) != 0 && errno != EINPROGRESS) {
        pal_net_close(fd);
        return -13;
    }
    *out = fd;
    return 0;
}

void start_one(peer *p, int *doing)
{
    uint32_t ip = 0;
    if (!lan_rpc_node_ip_get(p->id, &ip)) {
        PR_WARN("id:%s not find", p->id);
        finish(p, LAN_KEY_EXCH_ERR_ADDR, p->key);
        p->state = LAN_KEY_EXCH_PEER_DELETE; // no address: dropped, not retried
        s_a.changed = 1;
        return;
    }
    int fd = -1;
    int r = connect_to(ip, &fd);
    if (r != 0) {
        PR_ERR("__lan_key_exch_connect err:%x", r);
        finish(p, r, p->key);
        return;
    }
    p->sock = fd;
    r = lan_key_exch_session_alloc(LAN_KEY_EXCH_ROLE_A, fd, p->key, &p->session);
    if (r != 0) {
        PR_ERR("lan_key_exch_session_alloc err:%s %d", p->id, r);
        finish(p, r, p->key);
        return;
    }
    p->start_s = now_s();
    p->state = LAN_KEY_EXCH_PEER_CONNECTING;
    (*doing)++;
    PR_DEBUG("key_exch_connecting :%s", p->id);
}

// The preparation pass (mutex held): frees deleted records, starts new ones within the limit
// and chooses one pending retry.
void prepare(void)
{
    s_a.changed = 0;
    int doing = 0;
    for (peer **pp = &s_a.list; *pp;) {
        peer *p = *pp;
        if (p->state == LAN_KEY_EXCH_PEER_DELETE) {
            PR_DEBUG("id %s del", p->id);
            close_conn(p);
            *pp = p->next;
            memset(p, 0, sizeof *p);
            pal_free(p);
            s_a.num--;
            continue;
        }
        if (p->state == LAN_KEY_EXCH_PEER_CONNECTING || p->state == LAN_KEY_EXCH_PEER_EXCHANGING)
            doing++;
        pp = &p->next;
    }
    if (doing < LAN_KEY_EXCH_DOING_MAX) {
        PR_DEBUG("doing num:%d", doing);
        for (peer *p = s_a.list; p; p = p->next) {
            if (p->state != LAN_KEY_EXCH_PEER_NEW)
                continue;
            if (doing >= LAN_KEY_EXCH_DOING_MAX) {
                PR_DEBUG("delay connecting");
                s_a.changed = 1;
                break;
            }
            start_one(p, &doing);
        }
    }
    peer *chosen = nullptr;
    for (peer *p = s_a.list; p; p = p->next) {
        if (p->state != LAN_KEY_EXCH_PEER_RETRY)
            continue;
        s_a.changed = 1;
        PR_DEBUG("id %s retry cnt:%d delay times:%d", p->id, p->retry_cnt, p->retry_delay);
        if (p->retry_delay == 0) {
            chosen = p;
            break;
        }
        p->retry_delay--;
    }
    if (chosen)
        peer_retry(chosen, chosen->follow_retried);
}

// The sets are rebuilt in every iteration from the records' states.
int build_sets(PAL_FDS_T *r, PAL_FDS_T *w)
{
    pal_net_fd_zero(r);
    pal_net_fd_zero(w);
    int max = -1;
    for (peer *p = s_a.list; p; p = p->next) {
        if (p->sock < 0)
            continue;
        if (p->state == LAN_KEY_EXCH_PEER_CONNECTING)
            pal_net_fd_set(p->sock, w);
        else if (p->state == LAN_KEY_EXCH_PEER_EXCHANGING)
            pal_net_fd_set(p->sock, r);
        else
            continue;
        if (p->sock > max)
            max = p->sock;
    }
    return max;
}

void on_ready(PAL_FDS_T *r, PAL_FDS_T *w)
{
    for (peer *p = s_a.list; p; p = p->next) {
        if (p->sock < 0)
            continue;
        if (p->state == LAN_KEY_EXCH_PEER_CONNECTING && pal_net_fd_isset(p->sock, w)) {
            s_a.changed = 1;
            int e = lan_key_exch_send_randA_msg(p->session);
            if (e != 0) {
                PR_ERR("lan_key_exch_send_randA_msg id %s err:%d", p->id, e);
                finish(p, e, p->key);
            } else {
                p->state = LAN_KEY_EXCH_PEER_EXCHANGING;
            }
        } else if (p->state == LAN_KEY_EXCH_PEER_EXCHANGING && pal_net_fd_isset(p->sock, r)) {
            uint8_t key[LAN_KEY_EXCH_KEY_LEN];
            int e = lan_key_exch_on_data_recv(p->session);
            if (e != 0) {
                s_a.changed = 1;
                PR_ERR("lan_key_exch_on_data_recv id %s err:%d", p->id, e);
                finish(p, e, p->key);
            } else if (lan_key_exch_get_session_key(p->session, key) == 0) {
                s_a.changed = 1;
                finish(p, 0, key);
            }
            memset(key, 0, sizeof key);
        }
    }
}

// Exchanges past their 30 s fail; run in every iteration, so a busy loop cannot keep a silent
// peer alive.
void check_timeout(void)
{
    uint32_t now = now_s();
    for (peer *p = s_a.list; p; p = p->next)
        if ((p->state == LAN_KEY_EXCH_PEER_CONNECTING || p->state == LAN_KEY_EXCH_PEER_EXCHANGING) &&
            now - p->start_s > LAN_KEY_EXCH_TIMEOUT_S) {
            finish(p, LAN_KEY_EXCH_ERR_TIMEOUT, p->key);
            s_a.changed = 1;
        }
}

void task(void *)
{
    PAL_FDS_T r, w;
    while (pal_thread_get_state(s_a.thread) == THREAD_STATE_RUNNING) {
        pal_mutex_lock(s_a.mu);
        if (s_a.num > 0 && s_a.changed)
            prepare();
        check_timeout();
        bool peers = s_a.num > 0;
        int max = peers ? build_sets(&r, &w) : -1;
        pal_mutex_unlock(s_a.mu);
        if (max < 0) {
            // Nothing to watch: wait for a change (an add, delete or retry posts the semaphore).
            // Records without a socket still count their passes every 3 s; without any record
            // there is nothing to count and only a change can give work.
            kora_hal_semaphore_wait(s_a.wake, peers ? IDLE_MS : PAL_SEM_WAIT_FOREVER);
            continue;
        }
        int n = pal_net_select(max + 1, &r, &w, nullptr, IDLE_MS);
        if (n < 0) {
            PR_ERR("Select failed: %d,errno:%d", n, pal_net_get_errno());
            pal_system_sleep(100);
            continue;
        }
        if (n > 0) {
            pal_mutex_lock(s_a.mu);
            on_ready(&r, &w);
            pal_mutex_unlock(s_a.mu);
        }
    }
}

void wake(void) { kora_hal_semaphore_post(s_a.wake); }

} // namespace

int lan_key_exch_nodeA_init(void)
{
    if (s_a.inited) {
        PR_DEBUG("alread inited");
        return 0;
    }
    int r = pal_mutex_create_init(&s_a.mu);
    if (r == 0)
        r = kora_hal_semaphore_create_init(&s_a.wake, 0, 1);
    if (r != 0)
        return r;
    THREAD_CFG_T cfg = {4096, 4, "lan_key_exch"};
    r = pal_thread_create_and_start(&s_a.thread, nullptr, nullptr, task, nullptr, &cfg);
    if (r != 0) {
        PR_ERR("CreateAndStart error:%d", r);
        return r;
    }
    s_a.inited = 1;
    return 0;
}

int lan_key_exch_add_peer_node(const char *id, const uint8_t *key, lan_key_exch_result_cb cb)
{
    if (!id || !key || !cb || !s_a.inited)
        return -2;
    pal_mutex_lock(s_a.mu);
    peer *old = find_live(id);
    if (old && !memcmp(old->key, key, LAN_KEY_EXCH_KEY_LEN)) {
        pal_mutex_unlock(s_a.mu);
        return 0;
    }
    if (old) {
        PR_NOTICE("id:%s key changed", id);
        old->state = LAN_KEY_EXCH_PEER_DELETE;
    }
    peer *p = nullptr;
    int r = new_peer(id, key, cb, 0, &p);
    // The local key is reported before the loop can see the record: a result of the exchange
    // always comes after it and is never overwritten by it.
    if (r == 0)
        cb(id, LAN_KEY_EXCH_KIND_INIT, 0, key, 0);
    pal_mutex_unlock(s_a.mu);
    if (r != 0) {
        PR_ERR("__lan_key_exch_new_peer err:%d", r);
        return r;
    }
    wake();
    return 0;
}

int lan_key_exch_nodeA_del_peer_node(const char *id)
{
    if (!id || !s_a.inited)
        return 0;
    pal_mutex_lock(s_a.mu);
    peer *p = find_live(id);
    if (p) {
        p->state = LAN_KEY_EXCH_PEER_DELETE;
        s_a.changed = 1;
    } else {
        PR_DEBUG("id %s not exist", id);
    }
    pal_mutex_unlock(s_a.mu);
    wake();
    return 0;
}

int lan_key_exch_nodeA_del_all_peer_node(void)
{
    if (!s_a.inited)
        return 0;
    pal_mutex_lock(s_a.mu);
    for (peer *p = s_a.list; p; p = p->next)
        p->state = LAN_KEY_EXCH_PEER_DELETE;
    s_a.changed = 1;
    pal_mutex_unlock(s_a.mu);
    wake();
    return 0;
}

int lan_key_exch_nodeA_retry_peer(const char *id)
{
    if (!id || !s_a.inited)
        return -2;
    pal_mutex_lock(s_a.mu);
    peer *p = find_live(id);
    int r;
    if (!p) {
        PR_DEBUG("id:%s not find", id);
        r = -2;
    } else if (p->state == LAN_KEY_EXCH_PEER_RETRY) {
        PR_DEBUG("id:%s is retrying", id);
        r = 0;
    } else {
        r = peer_retry(p, 0);
    }
    pal_mutex_unlock(s_a.mu);
    wake();
    return r;
}

int lan_key_exch_nodeA_retry_failed(const char *id)
{
    if (!id || !s_a.inited)
        return -2;
    pal_mutex_lock(s_a.mu);
    peer *p = find_live(id);
    int r = 1;
    if (p && p->state == LAN_KEY_EXCH_PEER_RETRY) {
        // The pending retry now, instead of after its delay of passes.
        PR_NOTICE("id:%s follows this master: exchange again now", id);
        r = peer_retry(p, p->follow_retried);
    } else if (p && p->state == LAN_KEY_EXCH_PEER_GIVEN_UP && !p->follow_retried) {
        PR_NOTICE("id:%s follows this master: exchange again", id);
        r = peer_retry(p, 1);
    } else if (p && p->state == LAN_KEY_EXCH_PEER_NEW) {
        // A retry chosen by the last pass waits for the next one to connect: the pass now.
        s_a.changed = 1;
        r = 0;
    }
    pal_mutex_unlock(s_a.mu);
    if (r == 0)
        wake();
    return r;
}

int lan_key_exch_nodeA_restart_peer(const char *id)
{
    if (!id || !s_a.inited)
        return -2;
    pal_mutex_lock(s_a.mu);
    peer *p = find_live(id);
    int r = -2;
    if (!p) {
        PR_DEBUG("id:%s not find", id);
    } else {
        // A new record in place of whatever the old one was doing: an exchange with the node's
        // previous run is closed unreported at the next pass; the retries start from 0.
        PR_NOTICE("id:%s started again: a fresh exchange, old st:%d retry cnt:%d", id, p->state, p->retry_cnt);
        peer *n = nullptr;
        r = new_peer(p->id, p->key, p->cb, 0, &n);
        if (r != 0) {
            PR_ERR("__lan_key_exch_new_peer err:%d", r);
        } else {
            p->state = LAN_KEY_EXCH_PEER_DELETE;
            n->cb(n->id, LAN_KEY_EXCH_KIND_INIT, 0, n->key, 0); // the local key while it runs
        }
    }
    pal_mutex_unlock(s_a.mu);
    if (r == 0)
        wake();
    return r;
}

int lan_key_exch_nodeA_peer_is_done(const char *id)
{
    return lan_key_exch_nodeA_peer_state(id) == LAN_KEY_EXCH_PEER_DONE ? 0 : -2;
}

int lan_key_exch_nodeA_get_peer_key(const char *id, uint8_t *key)
{
    if (!id || !key || !s_a.inited)
        return -2;
    pal_mutex_lock(s_a.mu);
    peer *p = find_live(id);
    if (p)
        memcpy(key, p->key, LAN_KEY_EXCH_KEY_LEN);
    pal_mutex_unlock(s_a.mu);
    return p ? 0 : -2;
}

int lan_key_exch_nodeA_peer_state(const char *id)
{
    if (!id || !s_a.inited)
        return -2;
    pal_mutex_lock(s_a.mu);
    peer *p = find_live(id);
    int st = p ? p->state : -2;
    pal_mutex_unlock(s_a.mu);
    return st;
}
