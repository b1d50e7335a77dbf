// LAN RPC: node table, node upkeep and authenticated datagrams to and from the home's gateways.
#include "lan_rpc.h"
#include "uni_utilities.h"

#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "uni_time.h"

#include "lan_crypto.h"
#include <string.h>

#include <mutex>

#define LAN_RPC_METHOD_MAX 16
#define LAN_RPC_METHOD_NAME 32
#define LAN_RPC_DGRAM_MAX 4096

typedef struct {
    char name[LAN_RPC_METHOD_NAME + 1];
    LAN_RPC_METHOD_CB cb;
    void *ctx;
} lan_rpc_method;

struct lan_rpc_ctx {
    MUTEX_HANDLE table_lock; // held for every node-table operation, taken before list_mutex
    MUTEX_HANDLE list_mutex;
    lan_rpc_node *nodes;
    uint32_t timeout;
    LAN_RPC_NODE_CHANGE_CB node_change_cb;
    LAN_RPC_FIND_MASTER_CB find_master_cb;
    int fd;
    uint16_t port;
    uint16_t frame_seq;
    char self_id[LAN_RPC_GWID_LEN + 1];
    uint8_t self_key[LAN_RPC_KEY_LEN];
    int self_key_set;
    uint8_t session_key[LAN_RPC_KEY_LEN];
    int session_key_set;
};

namespace {

lan_rpc_ctx *s_ctx = nullptr;
// Methods outlive a restart of the RPC, so services may register before it starts.
std::mutex s_method_mu;
lan_rpc_method s_methods[LAN_RPC_METHOD_MAX];
uint32_t s_timeout = LAN_RPC_TIMEOUT_DEFAULT; // kept across a restart of the RPC

uint32_t now_sec(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

void info_of(const lan_rpc_node *n, lan_rpc_node_info *info)
{
    memset(info, 0, sizeof(*info));
    info->ip = n->ip;
    info->lan_seq = n->lan_seq;
    info->lan_cap = n->lan_cap;
    memcpy(info->gw_id, n->gw_id, sizeof(info->gw_id));
    memcpy(info->key, n->key, sizeof(info->key));
}

int key_is_empty(const uint8_t *key)
{
    for (int i = 0; i < LAN_RPC_KEY_LEN; i++)
        if (key[i])
            return 0;
    return 1;
}

uint16_t frame_sum(const uint8_t *p, uint32_t len)
{
    uint32_t s = 0;
    for (uint32_t i = 0; i < len; i++)
        s += p[i];
    return (uint16_t)s;
}

uint32_t get_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int hmac_sha256(const uint8_t *key, const uint8_t *data, uint32_t len, uint8_t out[LAN_RPC_HMAC_LEN])
{
    return lan_hmac_sha256(key, LAN_RPC_KEY_LEN, data, len, out);
}

// Constant-time comparison, so that a forger learns nothing from the time a refusal takes.
int mem_equal(const uint8_t *a, const uint8_t *b, uint32_t len) { return lan_mem_equal(a, b, len); }

void free_nodes(lan_rpc_node *n)
{
    while (n) {
        lan_rpc_node *next = n->next;
        pal_free(n);
        n = next;
    }
}

lan_rpc_node *find_by_addr(lan_rpc_ctx *ctx, uint32_t ip, uint16_t port)
{
    lan_rpc_node *hit = nullptr;
    pal_mutex_lock(ctx->list_mutex);
    for (lan_rpc_node *n = ctx->nodes; n; n = n->next) {
        if (strcmp(n->gw_id, LAN_RPC_MASTER_ID) && n->ip == ip && n->port == port) {
            hit = n;
            break;
        }
    }
    pal_mutex_unlock(ctx->list_mutex);
    return hit;
}

// The current master, refreshed into the "lan_rpc_master" node; 0 with its id, -6 without one.
int master_fill(lan_rpc_ctx *ctx, char *id, uint32_t *ip, uint16_t *port)
{
    char mid[LAN_RPC_GWID_LEN + 1] = {0};
    uint32_t mip = 0;
    uint16_t mport = 0;
    if (!ctx->find_master_cb || ctx->find_master_cb(mid, &mip, &mport) != 0 || !mid[0])
        return -6;
    lan_rpc_node *m = rpc_node_find_by_id(ctx, LAN_RPC_MASTER_ID);
    if (m) {
        m->ip = mip;
        m->port = mport ? mport : LAN_RPC_PORT;
    }
    if (id)
        memcpy(id, mid, sizeof(mid));
    if (ip)
        *ip = mip;
    if (port)
        *port = mport ? mport : LAN_RPC_PORT;
    return 0;
}

} // namespace

lan_rpc_ctx *lan_rpc_ctx_get(void)
{
    return s_ctx;
}

uint16_t lan_rpc_local_port(void)
{
    return s_ctx ? s_ctx->port : 0;
}

int lan_rpc_init(const lan_rpc_init_param *param)
{
    if (!param || param->enable != 1) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (s_ctx)
        return 0;
    lan_rpc_ctx *ctx = (lan_rpc_ctx *)pal_calloc(1, sizeof(lan_rpc_ctx));
    lan_rpc_node *master = (lan_rpc_node *)pal_calloc(1, sizeof(lan_rpc_node));
    if (!ctx || !master) {
        pal_free(ctx);
        pal_free(master);
        return -3;
    }
    ctx->fd = -1;
    if (pal_mutex_create_init(&ctx->table_lock) != 0 || pal_mutex_create_init(&ctx->list_mutex) != 0) {
        if (ctx->table_lock)
            pal_mutex_release(ctx->table_lock);
        pal_free(ctx);
        pal_free(master);
        return -3;
    }
    ctx->node_change_cb = param->node_change_cb;
    ctx->find_master_cb = param->find_master_cb;
    ctx->timeout = s_timeout;
    strcpy(master->gw_id, LAN_RPC_MASTER_ID);
    master->port = LAN_RPC_PORT;
    master->expiry = 0xFFFFFFFFu;
    ctx->nodes = master;

    int fd = kora_hal_net_socket_create(1);
    uint16_t want = param->port ? param->port : LAN_RPC_PORT;
    if (fd < 0 || pal_net_bind_addr(fd, param->bind_ip, want) != 0) {
        PR_ERR("lan rpc bind port %u fail", want);
        if (fd >= 0)
            pal_net_close(fd);
        pal_mutex_release(ctx->list_mutex);
        pal_mutex_release(ctx->table_lock);
        pal_free(master);
        pal_free(ctx);
        return -1;
    }
    ctx->fd = fd;
    ctx->port = want;
    s_ctx = ctx;
    PR_DEBUG("lan rpc init port %u", want);
    return 0;
}

void lan_rpc_deinit(void)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx)
        return;
    s_ctx = nullptr;
    if (ctx->fd >= 0)
        pal_net_close(ctx->fd);
    free_nodes(ctx->nodes);
    pal_mutex_release(ctx->list_mutex);
    pal_mutex_release(ctx->table_lock);
    memset(ctx, 0, sizeof(*ctx)); // the keys do not outlive the context
    pal_free(ctx);
}

lan_rpc_node *rpc_node_find_by_id(lan_rpc_ctx *ctx, const char *gw_id)
{
    if (!ctx || !gw_id)
        return nullptr;
    lan_rpc_node *hit = nullptr;
    pal_mutex_lock(ctx->list_mutex);
    for (lan_rpc_node *n = ctx->nodes; n; n = n->next) {
        if (!strcmp(n->gw_id, gw_id)) {
            hit = n;
            break;
        }
    }
    pal_mutex_unlock(ctx->list_mutex);
    return hit;
}

int rpc_node_add(lan_rpc_ctx *ctx, lan_rpc_node *node)
{
    if (!ctx || !node)
        return -1;
    pal_mutex_lock(ctx->list_mutex);
    node->next = ctx->nodes;
    ctx->nodes = node;
    pal_mutex_unlock(ctx->list_mutex);
    return 0;
}

int32_t lan_rpc_node_update(const lan_rpc_node_info *info)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!info || !ctx)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    lan_rpc_node *n = rpc_node_find_by_id(ctx, info->gw_id);
    if (n) {
        n->ip = info->ip;
        n->expiry = now_sec() + ctx->timeout;
        if (n->lan_seq != info->lan_seq) {
            if (ctx->node_change_cb)
                ctx->node_change_cb(LAN_RPC_NODE_SEQ_CHANGE, info);
            n->lan_seq = info->lan_seq;
        }
        pal_mutex_unlock(ctx->table_lock);
        return 0;
    }
    n = (lan_rpc_node *)pal_calloc(1, sizeof(lan_rpc_node));
    if (!n) {
        pal_mutex_unlock(ctx->table_lock);
        return -3;
    }
    n->ip = info->ip;
    n->port = LAN_RPC_PORT;
    n->lan_cap = info->lan_cap;
    n->lan_seq = info->lan_seq;
    n->expiry = now_sec() + ctx->timeout;
    memcpy(n->key, info->key, LAN_RPC_KEY_LEN);
    memcpy(n->gw_id, info->gw_id, strnlen(info->gw_id, LAN_RPC_GWID_LEN)); // the zero fill ends it
    rpc_node_add(ctx, n);
    if (ctx->node_change_cb)
        ctx->node_change_cb(LAN_RPC_NODE_ADD, info);
    pal_mutex_unlock(ctx->table_lock);
    return 0;
}

void lan_rpc_node_refresh(const char *gw_id)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!gw_id || !ctx)
        return;
    pal_mutex_lock(ctx->table_lock);
    lan_rpc_node *n = rpc_node_find_by_id(ctx, gw_id);
    if (n && strcmp(n->gw_id, LAN_RPC_MASTER_ID))
        n->expiry = now_sec() + ctx->timeout;
    pal_mutex_unlock(ctx->table_lock);
}

int lan_rpc_node_key_set(const char *gw_id, const uint8_t key[LAN_RPC_KEY_LEN])
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !gw_id || !key)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    lan_rpc_node *n = rpc_node_find_by_id(ctx, gw_id);
    if (n)
        memcpy(n->key, key, LAN_RPC_KEY_LEN);
    pal_mutex_unlock(ctx->table_lock);
    return n ? 0 : -1;
}

int lan_rpc_node_port_set(const char *gw_id, uint16_t port)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !gw_id)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    lan_rpc_node *n = rpc_node_find_by_id(ctx, gw_id);
    if (n)
        n->port = port;
    pal_mutex_unlock(ctx->table_lock);
    return n ? 0 : -1;
}

void lan_rpc_node_timeout_set(uint32_t seconds)
{
    PR_DEBUG("lan_rpc_node_timeout_set %u", seconds);
    s_timeout = seconds;
    if (s_ctx) {
        pal_mutex_lock(s_ctx->table_lock);
        s_ctx->timeout = seconds;
        pal_mutex_unlock(s_ctx->table_lock);
    }
}

void lan_rpc_node_timeout_check(void)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx)
        return;
    pal_mutex_lock(ctx->table_lock);
    uint32_t now = now_sec();
    for (;;) {
        lan_rpc_node *gone = nullptr;
        pal_mutex_lock(ctx->list_mutex);
        for (lan_rpc_node **pp = &ctx->nodes; *pp; pp = &(*pp)->next) {
            if (strcmp((*pp)->gw_id, LAN_RPC_MASTER_ID) && (*pp)->expiry < now) {
                gone = *pp;
                *pp = gone->next;
                break;
            }
        }
        pal_mutex_unlock(ctx->list_mutex);
        if (!gone)
            break;
        lan_rpc_node_info info;
        info_of(gone, &info);
        PR_DEBUG("lan rpc node %s timeout", gone->gw_id);
        if (ctx->node_change_cb)
            ctx->node_change_cb(LAN_RPC_NODE_TIMEOUT, &info);
        memset(&info, 0, sizeof(info));
        pal_free(gone);
    }
    pal_mutex_unlock(ctx->table_lock);
}

int lan_rpc_node_get(const char *gw_id, lan_rpc_node *out)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !gw_id || !out)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    lan_rpc_node *n = rpc_node_find_by_id(ctx, gw_id);
    if (n) {
        *out = *n;
        out->next = nullptr;
    }
    pal_mutex_unlock(ctx->table_lock);
    return n ? 0 : -1;
}

int lan_rpc_self_set(const char *gw_id, const uint8_t key[LAN_RPC_KEY_LEN])
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !gw_id || !key || strlen(gw_id) > LAN_RPC_GWID_LEN)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    strcpy(ctx->self_id, gw_id);
    memcpy(ctx->self_key, key, LAN_RPC_KEY_LEN);
    ctx->self_key_set = !key_is_empty(key);
    pal_mutex_unlock(ctx->table_lock);
    return 0;
}

int lan_rpc_session_key_set(const uint8_t key[LAN_RPC_KEY_LEN])
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !key)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    memcpy(ctx->session_key, key, LAN_RPC_KEY_LEN);
    ctx->session_key_set = !key_is_empty(key);
    pal_mutex_unlock(ctx->table_lock);
    return 0;
}

int lan_rpc_self_is_master(void)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx)
        return 0;
    char mid[LAN_RPC_GWID_LEN + 1] = {0};
    pal_mutex_lock(ctx->table_lock);
    int is = master_fill(ctx, mid, nullptr, nullptr) == 0 && ctx->self_id[0] && !strcmp(mid, ctx->self_id);
    pal_mutex_unlock(ctx->table_lock);
    return is;
}

int lan_rpc_master_id_get(char *buf)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !buf)
        return -2;
    pal_mutex_lock(ctx->table_lock);
    int rc = master_fill(ctx, buf, nullptr, nullptr);
    pal_mutex_unlock(ctx->table_lock);
    return rc;
}

int lan_rpc_method_register(const char *method, LAN_RPC_METHOD_CB cb, void *cb_ctx)
{
    if (!method || !method[0] || strlen(method) > LAN_RPC_METHOD_NAME || !cb)
        return -2;
    std::lock_guard<std::mutex> l(s_method_mu);
    lan_rpc_method *slot = nullptr;
    for (int i = 0; i < LAN_RPC_METHOD_MAX; i++) {
        lan_rpc_method *m = &s_methods[i];
        if (m->cb && !strcmp(m->name, method)) {
            slot = m;
            break;
        }
        if (!m->cb && !slot)
            slot = m;
    }
    if (!slot)
        return -4;
    strcpy(slot->name, method);
    slot->cb = cb;
    slot->ctx = cb_ctx;
    return 0;
}

void lan_rpc_method_unregister(const char *method)
{
    if (!method)
        return;
    std::lock_guard<std::mutex> l(s_method_mu);
    for (int i = 0; i < LAN_RPC_METHOD_MAX; i++)
        if (s_methods[i].cb && !strcmp(s_methods[i].name, method))
            memset(&s_methods[i], 0, sizeof(s_methods[i]));
}

int lan_rpc_frame_build(uint16_t seq, const uint8_t *body, uint32_t len, const uint8_t *key, uint8_t **out)
{
    if ((!body && len) || !out)
        return -2;
    uint32_t total = len + LAN_RPC_FRAME_EXTRA;
    uint8_t *f = (uint8_t *)pal_calloc(1, total);
    if (!f)
        return -3;
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = 0;
    uni_put_be32(f + 3, 23 + len);
    f[7] = (uint8_t)(seq >> 8);
    f[8] = (uint8_t)seq;
    f[9] = 2;
    if (len)
        memcpy(f + LAN_RPC_FRAME_HEAD, body, len);
    uint32_t covered = LAN_RPC_FRAME_HEAD + len;
    uint16_t sum = frame_sum(f, covered);
    f[covered + LAN_RPC_HMAC_LEN] = (uint8_t)(sum >> 8);
    f[covered + LAN_RPC_HMAC_LEN + 1] = (uint8_t)sum;
    if (key && hmac_sha256(key, f, covered, f + covered) != 0) {
        pal_free(f);
        return -3;
    }
    *out = f;
    return (int)total;
}

int lan_rpc_frame_check(const uint8_t *f, uint32_t len, const uint8_t *key, uint32_t *body_len)
{
    if (!f || !key || !body_len)
        return -2;
    if (len < LAN_RPC_FRAME_EXTRA) {
        PR_ERR("rpc frame data too samll");
        return -1;
    }
    if (f[0] != 0x55 || f[1] != 0xAA) {
        PR_ERR("rpc frame error magic %04x", (f[0] << 8) | f[1]);
        return -1;
    }
    if (f[2] != 0) {
        PR_ERR("rpc frame error version %d", f[2]);
        return -1;
    }
    if (f[9] > 5) {
        PR_ERR("rpc frame error command %d", f[9]);
        return -1;
    }
    uint32_t flen = get_be32(f + 3);
    if (flen < 23 || flen + 41 != len) {
        PR_ERR("rpc frame error length %u, frame length %u", flen + 41, len);
        return -1;
    }
    uint32_t covered = flen + 7;
    uint16_t sum = frame_sum(f, covered);
    uint16_t got = (uint16_t)((f[covered + LAN_RPC_HMAC_LEN] << 8) | f[covered + LAN_RPC_HMAC_LEN + 1]);
    if (sum != got) {
        PR_ERR("rpc frame error hash %04x, frame hash %04x", sum, got);
        return -1;
    }
    uint8_t mac[LAN_RPC_HMAC_LEN];
    if (hmac_sha256(key, f, covered, mac) != 0 || !mem_equal(mac, f + covered, LAN_RPC_HMAC_LEN)) {
        PR_ERR("hmac check error"); // neither value is logged: the expected one would forge a frame
        return -1;
    }
    *body_len = flen - 23;
    return 0;
}

// Body: the message's sequence number (u32 big-endian), the method name with its zero, the text
// with its zero.
int lan_rpc_send(const char *gw_id, const char *method, uint32_t seq, const char *text)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !gw_id || !method || !text || strlen(method) > LAN_RPC_METHOD_NAME)
        return -2;
    size_t mlen = strlen(method) + 1;
    size_t tlen = strlen(text) + 1;
    if (4 + mlen + tlen + LAN_RPC_FRAME_EXTRA > LAN_RPC_DGRAM_MAX) {
        PR_ERR("lan rpc msg too long %u", (unsigned)tlen);
        return -2;
    }
    uint8_t key[LAN_RPC_KEY_LEN];
    uint32_t ip = 0;
    uint16_t port = 0;
    char mid[LAN_RPC_GWID_LEN + 1] = {0};
    int rc = 0;
    pal_mutex_lock(ctx->table_lock);
    int has_master = master_fill(ctx, mid, &ip, &port) == 0;
    int self_master = has_master && ctx->self_id[0] && !strcmp(mid, ctx->self_id);
    if (has_master && !self_master && (!strcmp(gw_id, mid) || !strcmp(gw_id, LAN_RPC_MASTER_ID))) {
        // To the master: this gateway's own key.
        if (!ctx->self_key_set)
            rc = -7;
        memcpy(key, ctx->self_key, sizeof(key));
    } else {
        lan_rpc_node *n = rpc_node_find_by_id(ctx, gw_id);
        if (!n || !strcmp(gw_id, LAN_RPC_MASTER_ID)) {
            rc = -6;
        } else {
            ip = n->ip;
            port = n->port;
            // The master speaks with the session key; without a master role a node's key is used.
            if (self_master) {
                if (!ctx->session_key_set)
                    rc = -7;
                memcpy(key, ctx->session_key, sizeof(key));
            } else {
                if (key_is_empty(n->key))
                    rc = -7;
                memcpy(key, n->key, sizeof(key));
            }
        }
    }
    uint16_t fseq = ++ctx->frame_seq;
    pal_mutex_unlock(ctx->table_lock);
    if (rc) {
        PR_ERR("lan rpc send to %s refused %d", gw_id, rc);
        memset(key, 0, sizeof(key));
        return rc;
    }
    uint32_t blen = (uint32_t)(4 + mlen + tlen);
    uint8_t *body = (uint8_t *)pal_malloc(blen);
    if (!body)
        return -3;
    uni_put_be32(body, seq);
    memcpy(body + 4, method, mlen);
    memcpy(body + 4 + mlen, text, tlen);
    uint8_t *frame = nullptr;
    int flen = lan_rpc_frame_build(fseq, body, blen, key, &frame);
    memset(key, 0, sizeof(key));
    pal_free(body);
    if (flen < 0)
        return flen;
    int sent = pal_net_send_to(ctx->fd, frame, (uint32_t)flen, ip, port);
    pal_free(frame);
    if (sent != flen) {
        PR_ERR("lan rpc send to %s fail %d", gw_id, sent);
        return -1;
    }
    return 0;
}

int lan_rpc_poll(int ms)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx)
        return -2;
    int ready = pal_net_wait_readable(ctx->fd, ms);
    if (ready <= 0)
        return 0;
    uint8_t buf[LAN_RPC_DGRAM_MAX];
    uint32_t ip = 0;
    uint16_t port = 0;
    int len = kora_hal_net_recvfrom(ctx->fd, buf, sizeof(buf), &ip, &port);
    if (len <= 0)
        return 0;

    // The sender and its key come from the address alone, before the body is looked at.
    uint8_t key[LAN_RPC_KEY_LEN];
    char sender[LAN_RPC_GWID_LEN + 1] = {0};
    int known = 0;
    pal_mutex_lock(ctx->table_lock);
    uint32_t mip = 0;
    uint16_t mport = 0;
    char mid[LAN_RPC_GWID_LEN + 1] = {0};
    if (master_fill(ctx, mid, &mip, &mport) == 0 && strcmp(mid, ctx->self_id) && mip == ip && mport == port) {
        if (ctx->session_key_set) {
            memcpy(key, ctx->session_key, sizeof(key));
            memcpy(sender, mid, sizeof(sender));
            known = 1;
        }
    } else {
        lan_rpc_node *n = find_by_addr(ctx, ip, port);
        if (n && !key_is_empty(n->key)) {
            memcpy(key, n->key, sizeof(key));
            memcpy(sender, n->gw_id, sizeof(sender));
            known = 1;
        }
    }
    pal_mutex_unlock(ctx->table_lock);
    if (!known) {
        PR_ERR("lan rpc drop frame of unknown node %s:%u", pal_net_addr2str(ip), port);
        return -1;
    }
    uint32_t blen = 0;
    int rc = lan_rpc_frame_check(buf, (uint32_t)len, key, &blen);
    memset(key, 0, sizeof(key));
    if (rc != 0) {
        PR_ERR("lan rpc drop frame of %s", sender);
        return -1;
    }
    const uint8_t *body = buf + LAN_RPC_FRAME_HEAD;
    if (blen < 6 || body[blen - 1] != 0) {
        PR_ERR("lan rpc body of %s malformed", sender);
        return -1;
    }
    const char *method = (const char *)body + 4;
    size_t mlen = strnlen(method, blen - 4);
    if (4 + mlen + 1 >= blen) {
        PR_ERR("lan rpc body of %s malformed", sender);
        return -1;
    }
    const char *text = method + mlen + 1;
    uint32_t seq = get_be32(body);
    LAN_RPC_METHOD_CB cb = nullptr;
    void *cb_ctx = nullptr;
    {
        std::lock_guard<std::mutex> l(s_method_mu);
        for (int i = 0; i < LAN_RPC_METHOD_MAX; i++) {
            if (s_methods[i].cb && !strcmp(s_methods[i].name, method)) {
                cb = s_methods[i].cb;
                cb_ctx = s_methods[i].ctx;
                break;
            }
        }
    }
    if (!cb) {
        PR_ERR("lan rpc method %s of %s unknown", method, sender);
        return -1;
    }
    rc = cb(sender, seq, text, cb_ctx);
    return rc < 0 ? rc : 1;
}

int lan_rpc_send_to_all(const char *method, uint32_t seq, const char *text)
{
    lan_rpc_ctx *ctx = s_ctx;
    if (!ctx || !method || !text)
        return -2;
    if (!lan_rpc_self_is_master()) {
        char mid[LAN_RPC_GWID_LEN + 1] = {0};
        if (lan_rpc_master_id_get(mid) != 0)
            return 0;
        return lan_rpc_send(mid, method, seq, text) == 0 ? 1 : 0;
    }
    // The ids are copied first: a send takes the table lock itself.
    char ids[32][LAN_RPC_GWID_LEN + 1];
    int cnt = 0;
    pal_mutex_lock(ctx->table_lock);
    pal_mutex_lock(ctx->list_mutex);
    for (lan_rpc_node *n = ctx->nodes; n && cnt < 32; n = n->next)
        if (strcmp(n->gw_id, LAN_RPC_MASTER_ID) && strcmp(n->gw_id, ctx->self_id))
            memcpy(ids[cnt++], n->gw_id, LAN_RPC_GWID_LEN + 1);
    pal_mutex_unlock(ctx->list_mutex);
    pal_mutex_unlock(ctx->table_lock);
    int reached = 0;
    for (int i = 0; i < cnt; i++)
        reached += lan_rpc_send(ids[i], method, seq, text) == 0;
    return reached;
}
