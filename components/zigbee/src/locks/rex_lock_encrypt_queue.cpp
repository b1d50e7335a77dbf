// Rex lock line: the command queue with its resend timer, the base-key / random-A / random-B
// exchange, the lock's reports and results, acknowledgements of password results to the cloud,
// the key records and the temporary-password sync. No key, random number or decrypted payload
// reaches the log.
#include "rex_lock_encrypt.h"

#include "gw_cntl.h"
#include "kora_reliable.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_lock_encrypt.h"
#include "lock_cmd_queue.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "subdev_core.h"
#include "subdev_sto_rcd.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <ctype.h>
#include <mbedtls/base64.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::recursive_mutex s_mu;
std::atomic<TIMER_ID> s_sync_timer{nullptr};
std::atomic<bool> s_sync_armed{false};

uint32_t now_s(void) { return uni_time_get_posix(); }

bool same_dev(const char *a, const char *b) { return lockq_same_dev(a, b); }

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

void wipe(void *p, size_t n)
{
    volatile uint8_t *v = (volatile uint8_t *)p;
    while (n--)
        *v++ = 0;
}

// Under s_mu.
rex_encrypt_key *find_key(rex_encrypt_ctx *ctx, const char *dev_id) { return lockq_find_key(ctx->keys, dev_id); }

void free_node(rex_encrypt_node *n)
{
    wipe(n, sizeof *n);
    free(n);
}

int node_put(rex_encrypt_ctx *ctx, uint16_t seq, const rex_encrypt_node *node)
{
    return lockq_put(s_mu, ctx, seq, node);
}

int node_del(rex_encrypt_ctx *ctx, uint16_t seq) { return lockq_del(s_mu, ctx, seq, free_node); }

int add_node(rex_encrypt_ctx *ctx, rex_encrypt_node *node) { return lockq_add(s_mu, ctx, node, REX_QUEUE_MAX); }

int type_of_state(uint32_t state)
{
    switch (state) {
    case REX_STAT_BASE_SENT:
        return REX_REQ_BASE_KEY;
    case REX_STAT_RAND_A_SENT:
        return REX_REQ_RANDOM_A;
    case REX_STAT_CMD:
        return REX_REQ_CMD;
    default:
        return -1;
    }
}

void upper_addr_key(const char *addr, uint8_t key[16])
{
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)toupper((unsigned char)addr[i]);
}

// The session key of the device's newest key record (valid only): true and the key.
bool session_key_of(rex_encrypt_ctx *ctx, const char *dev_id, uint8_t key[16])
{
    std::lock_guard<std::recursive_mutex> g(s_mu);
    rex_encrypt_key *k = find_key(ctx, dev_id);
    if (!k || k->key_state != REX_KEY_SESSION_VALID)
        return false;
    memcpy(key, k->session_key, 16);
    return true;
}

// Type 5: the lock confirmed the base key; random A is drawn and the random-A request is due.
int base_key_rept(rex_encrypt_ctx *ctx, const char *dev_id, const uint8_t *payload, uint8_t plen)
{
    uint8_t key[16], plain[256];
    upper_addr_key(dev_id, key);
    int n = rex_encrypt_decode(payload, plen, key, plain);
    if (n < 0) {
        PR_ERR("aes128_ecb_decode error:%d", n);
        return -1;
    }
    if (n < 10) {
        PR_ERR("encrypt response error, dec_len:%d", n);
        return -1;
    }
    uint16_t seq = rd16(plain + 4);
    wipe(plain, sizeof plain);
    rex_encrypt_node node;
    if (rex_encrypt_node_get(ctx, seq, &node) != 0 || node.state != REX_STAT_BASE_SENT ||
        !same_dev(node.cmd.dev_addr, dev_id)) {
        PR_ERR("ENCRYPT_OP_GET ret:%d", -6);
        return -6;
    }
    if (uni_random_bytes(node.random_a, 4) != 0) {
        PR_ERR("rex_encrypt_get_random err:%d", -1);
        wipe(&node, sizeof node);
        return -1;
    }
    node.cmd.cmd = REX_CMD_RANDOM_A;
    node.last_send = now_s() - 8;
    node.send_cnt = 0;
    node.state = REX_STAT_RAND_A_SENT;
    int rc = node_put(ctx, seq, &node);
    wipe(&node, sizeof node);
    return rc;
}

// Type 2: random B; the session key is formed, kept and stored.
int gen_key(rex_encrypt_ctx *ctx, const char *dev_id, const uint8_t *payload, uint8_t plen)
{
    uint8_t base[16], plain[256];
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        rex_encrypt_key *k = find_key(ctx, dev_id);
        if (!k)
            return -2;
        memcpy(base, k->base_key, 16);
    }
    int n = rex_encrypt_decode(payload, plen, base, plain);
    wipe(base, sizeof base);
    if (n < 14 || plain[0] != REX_CMD_RANDOM_A || plain[2] != 4) {
        wipe(plain, sizeof plain);
        return -1;
    }
    uint16_t seq = rd16(plain + 4);
    rex_encrypt_node node;
    if (rex_encrypt_node_get(ctx, seq, &node) != 0 || node.state != REX_STAT_RAND_A_SENT ||
        !same_dev(node.cmd.dev_addr, dev_id)) {
        wipe(plain, sizeof plain);
        PR_ERR("ENCRYPT_OP_GET ret:%d", -6);
        return -6;
    }
    memcpy(node.random_b, plain + 10, 4);
    wipe(plain, sizeof plain);
    uint8_t session[16];
    int rc = rex_encrypt_session_key(node.random_a, node.random_b, session);
    wipe(&node, sizeof node);
    if (rc != 0)
        return -1;
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        rex_encrypt_key *k = find_key(ctx, dev_id);
        if (!k) {
            wipe(session, sizeof session);
            return -2;
        }
        memcpy(k->session_key, session, 16);
        k->key_state = REX_KEY_SESSION_VALID;
    }
    node_del(ctx, seq);
    rc = subdev_sto_encrypt_key_write(dev_id, session);
    wipe(session, sizeof session);
    if (rc != 0)
        PR_ERR("subdev_sto_encrypt_key_write err:%d", rc);
    rex_gw_encrypt_sync_restart(10);
    return 0;
}

// Types 3 and 4: a report the lock started or the result of a command.
int get_cmd_result(rex_encrypt_ctx *ctx, const char *dev_id, uint8_t kind, uint8_t type, const uint8_t *payload,
                   uint8_t plen, rex_encrypt_node *out)
{
    uint8_t plain[256];
    int n;
    if (kind == REX_KIND_ENCRYPT) {
        uint8_t key[16];
        if (!session_key_of(ctx, dev_id, key)) {
            PR_ERR("cid:%s don't have key", dev_id);
            return -2;
        }
        n = rex_encrypt_decode(payload, plen, key, plain);
        wipe(key, sizeof key);
        if (n < 0) {
            PR_ERR("decode cmd result error:%d", n);
            return -2;
        }
    } else {
        memcpy(plain, payload, plen);
        n = plen;
    }
    if (n < 10 || n < 10 + plain[2] || plain[2] > REX_RESULT_MAX) {
        wipe(plain, sizeof plain);
        return -2;
    }
    uint16_t seq = rd16(plain + 4);
    rex_encrypt_node node;
    memset(&node, 0, sizeof node);
    if (type == 4) {
        if (rex_encrypt_node_get(ctx, seq, &node) != 0 || !same_dev(node.cmd.dev_addr, dev_id)) {
            PR_ERR("ENCRYPT_OP_GET ret:%d seq:%hu", -6, seq);
            wipe(plain, sizeof plain);
            return -6;
        }
        if (node.state == REX_STAT_RESULT) {
            PR_ERR("seq:%hu already get result", seq);
            wipe(plain, sizeof plain);
            return -2;
        }
        if (node.state != REX_STAT_CMD) { // an exchange step takes no command result
            PR_ERR("ENCRYPT_OP_GET ret:%d seq:%hu", -6, seq);
            wipe(plain, sizeof plain);
            return -6;
        }
    }
    memcpy(node.result, plain + 10, plain[2]);
    node.result_len = plain[2];
    node.result_cmd = plain[0];
    node.result_second = plain[1];
    node.state = REX_STAT_RESULT;
    wipe(plain, sizeof plain);
    int rc = 0;
    if (type == 4) {
        rc = node_put(ctx, seq, &node);
    } else {
        snprintf(node.cmd.dev_addr, sizeof node.cmd.dev_addr, "%.16s", dev_id);
        node.cmd.cmd = node.result_cmd;
        node.cmd.kind = kind;
        if (node.result_cmd == REX_CMD_PWD_RECORD) {
            // Queued so that the timer retries a failed acknowledgement.
            node.cmd.result_kind = REX_RESULT_ACK;
            node.seq = rex_encrypt_next_seq();
            rex_encrypt_node *q = (rex_encrypt_node *)calloc(1, sizeof *q);
            if (!q) {
                wipe(&node, sizeof node);
                return -3;
            }
            *q = node;
            rc = add_node(ctx, q);
            if (rc != 0) {
                PR_ERR("gw_lock_add_cmd err:%d", rc);
                free_node(q);
            }
        } else {
            node.cmd.result_kind = REX_RESULT_DP;
        }
    }
    if (rc == 0) {
        *out = node;
        out->next = nullptr;
        if (node.cmd.result_kind == REX_RESULT_ACK) {
            int a = rex_gw_lock_pwd_ack(ctx, &node); // a failure is retried by the timer
            if (a != 0)
                PR_ERR("rex_gw_lock_pwd_ack error:%d", a);
        } else if (node.cmd.result_kind == REX_RESULT_DP && type == 4) {
            node_del(ctx, seq);
        }
    }
    wipe(&node, sizeof node);
    return rc;
}

lockq_pacer s_cmd_pacer; // the command timer: it runs only while the queue holds nodes

void cmd_work(void *arg) { rex_encrypt_cmd_timer_cb((rex_encrypt_ctx *)arg); }
void sync_work(void *arg) { rex_gw_encrypt_sync_timer_cb((rex_encrypt_ctx *)arg); }
void cmd_timer(TIMER_ID, void *arg)
{
    lockq_pacer_fired(&s_cmd_pacer);
    pal_workq_schedule(WORKQ_SYSTEM, cmd_work, arg);
}
void sync_timer(TIMER_ID, void *arg)
{
    s_sync_armed = false;
    pal_workq_schedule(WORKQ_SYSTEM, sync_work, arg);
}

void sync_start(uint32_t seconds)
{
    TIMER_ID t = s_sync_timer.load();
    if (t && sys_start_timer(t, seconds * 1000, TIMER_ONCE) == 0)
        s_sync_armed = true;
}

int init_one(subdev_dev_if *dev, void *arg)
{
    rex_encrypt_ctx *ctx = (rex_encrypt_ctx *)arg;
    if (dev->tp != 3 || !kora_z3_uddd_is_rex_lock(dev->uddd) || (dev->uddd & (1u << 26)))
        return 0;
    uint8_t key[16];
    if (subdev_sto_encrypt_key_read(dev->id, key) != 0) {
        PR_DEBUG("addr:%s not rex encrypt dev", dev->id);
        return 0;
    }
    rex_encrypt_key *k = (rex_encrypt_key *)calloc(1, sizeof *k);
    if (k) {
        snprintf(k->dev_addr, sizeof k->dev_addr, "%.16s", dev->id);
        memcpy(k->session_key, key, 16);
        k->key_state = REX_KEY_SESSION_VALID;
        std::lock_guard<std::recursive_mutex> g(s_mu);
        k->next = ctx->keys;
        ctx->keys = k;
        PR_DEBUG("add dev addr:%s", dev->id);
    }
    wipe(key, sizeof key);
    return 0;
}

} // namespace

// ---- Context ----

void rex_encrypt_ctx_reset(rex_encrypt_ctx *ctx)
{
    if (!ctx)
        return;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    lockq_release_all(ctx->queue, free_node);
    for (rex_encrypt_key *k = ctx->keys; k;) {
        rex_encrypt_key *next = k->next;
        wipe(k, sizeof *k);
        free(k);
        k = next;
    }
    ctx->queue = nullptr;
    ctx->keys = nullptr;
    ctx->count = 0;
    ctx->sync_normal_time = 0;
}

int rex_lock_encrypt_init(rex_encrypt_ctx *ctx)
{
    if (!ctx)
        return -2;
    rex_encrypt_ctx_reset(ctx);
    memset(ctx, 0, sizeof *ctx);
    int r = pal_sw_timer_create(sync_timer, ctx, &ctx->sync_timer);
    if (r == 0)
        r = pal_sw_timer_create(cmd_timer, ctx, &ctx->cmd_timer);
    if (r != 0) {
        PR_ERR("sys_add_timer smart_lock error");
        return r;
    }
    s_sync_timer = ctx->sync_timer;
    pal_workq_init();
    rex_encrypt_settings_load(REX_SETTINGS_FILE); // unset: the exchange stays off, the rest runs
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        lockq_pacer_start(&s_cmd_pacer, ctx->cmd_timer, REX_CMD_TIMER_MS);
        ctx->pacer = &s_cmd_pacer;
    }
    sync_start(rex_gw_encrypt_sync_time_next(ctx, REX_SYNC_PERIOD_S));
    r = rex_gw_encrypt_init(ctx);
    if (r != 0)
        PR_ERR("rex_gw_encrypt_init err:%d", r);
    return r;
}

int rex_gw_encrypt_init(rex_encrypt_ctx *ctx)
{
    if (!ctx)
        return -2;
    subdev_core_traverse(init_one, ctx);
    return 0;
}

// ---- Exchange ----

int rex_gw_encrypt_add_dev(rex_encrypt_ctx *ctx, const char *dev_id, const QXZ3_GLOBALS_S *nw)
{
    if (!ctx || !dev_id || strlen(dev_id) != 16 || !nw)
        return -2;
    if (!rex_encrypt_session_const_set()) {
        PR_ERR("rex lock exchange off: \"rex_session_const\" is not set in %s", REX_SETTINGS_FILE);
        return -1;
    }
    uint8_t base[16];
    int rc = rex_encrypt_gen_base_key(nw->pan_id, nw->network_key, dev_id, base);
    if (rc != 0) {
        PR_ERR("rex_encrypt_gen_base_key op_ret:%d", rc);
        return rc;
    }
    rex_encrypt_key *k = (rex_encrypt_key *)calloc(1, sizeof *k);
    rex_encrypt_node *node = (rex_encrypt_node *)calloc(1, sizeof *node);
    if (!k || !node) {
        free(k);
        free(node);
        wipe(base, sizeof base);
        return -3;
    }
    snprintf(k->dev_addr, sizeof k->dev_addr, "%.16s", dev_id);
    memcpy(k->base_key, base, 16);
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        k->next = ctx->keys;
        ctx->keys = k;
    }
    snprintf(node->cmd.dev_addr, sizeof node->cmd.dev_addr, "%.16s", dev_id);
    node->cmd.cmd = REX_CMD_BASE_KEY;
    node->cmd.data_len = 16;
    memcpy(node->cmd.data, base, 16);
    node->cmd.kind = REX_KIND_ENCRYPT;
    node->cmd.max_sends = 3;
    node->cmd.result_kind = REX_RESULT_NONE;
    node->cmd.urgent = 1;
    memcpy(node->base_key, base, 16);
    wipe(base, sizeof base);
    node->seq = rex_encrypt_next_seq();
    node->state = REX_STAT_BASE_SENT;
    node->send_cnt = 0;
    node->last_send = now_s() - 8;
    rc = add_node(ctx, node);
    if (rc != 0) {
        PR_ERR("add err:%d", rc);
        free_node(node);
    }
    return rc;
}

// ---- Requests and the queue ----

namespace {
// The air frame of the node's request of the type, with a new sequence number stored in the node:
// its length, or the request's error (logged).
int build_air(rex_encrypt_node *node, int type, uint8_t *buf)
{
    rex_encrypt_cmd *c = &node->cmd;
    uint16_t seq = rex_encrypt_next_seq();
    uint32_t utc = now_s();
    int n;
    if (type == REX_REQ_BASE_KEY)
        n = rex_encrypt_base_key_request(c->dev_addr, node->base_key, seq, utc, buf + 1);
    else if (type == REX_REQ_RANDOM_A)
        n = rex_encrypt_get_request(REX_KIND_ENCRYPT, REX_REQ_RANDOM_A, REX_CMD_RANDOM_A, 0, node->random_a, 4,
                                    node->base_key, seq, utc, buf + 1);
    else if (type == REX_REQ_CMD)
        n = rex_encrypt_get_request((uint8_t)c->kind, REX_REQ_CMD, c->cmd, c->second, c->data, c->data_len,
                                    c->kind == REX_KIND_ENCRYPT ? node->session_key : nullptr, seq, utc, buf + 1);
    else
        n = -2;
    if (n < 0) {
        PR_ERR("rex_encrypt_get_request err:%d", n);
        return n;
    }
    node->seq = seq;
    buf[0] = rex_encrypt_frame_byte(rex_encrypt_frame_counter_next());
    return n + 1;
}

int send_air(const rex_encrypt_node *node, uint8_t *buf, int n)
{
    int rc = kora_z3_DevDataDown_Send(node->cmd.dev_addr, buf, (uint16_t)n, REX_CLUSTER, 0, 3);
    wipe(buf, (size_t)n);
    return rc;
}
} // namespace

int rex_encrypt_send_cmd(rex_encrypt_node *node, int type)
{
    if (!node)
        return -2;
    uint8_t buf[1 + REX_REQUEST_MAX];
    int n = build_air(node, type, buf);
    return n < 0 ? n : send_air(node, buf, n);
}

int rex_encrypt_process_cmd(const rex_encrypt_cmd *cmd, rex_encrypt_ctx *ctx)
{
    if (!cmd || !ctx || cmd->data_len > REX_DATA_MAX)
        return -2;
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        if (lockq_has_equal(ctx, cmd))
            return -1;
    }
    rex_encrypt_node *node = (rex_encrypt_node *)calloc(1, sizeof *node);
    if (!node) {
        PR_ERR("malloc cmd error!");
        return -3;
    }
    node->cmd = *cmd;
    node->cmd.dev_addr[16] = 0;
    if (cmd->kind == REX_KIND_ENCRYPT && !session_key_of(ctx, node->cmd.dev_addr, node->session_key)) {
        PR_ERR("cid:%s don't have key", node->cmd.dev_addr);
        free_node(node);
        return -1;
    }
    node->state = REX_STAT_CMD;
    if (cmd->urgent || !cmd->max_sends) {
        if (cmd->max_sends) {
            // A full queue refuses the command before anything reaches the lock.
            std::lock_guard<std::recursive_mutex> g(s_mu);
            if (ctx->count >= REX_QUEUE_MAX) {
                PR_ERR("cmd num[%d] too many", (int)ctx->count);
                PR_ERR("gw_lock_add_cmd err:%d", -1);
                free_node(node);
                return -1;
            }
        }
        uint8_t buf[1 + REX_REQUEST_MAX];
        int n = build_air(node, REX_REQ_CMD, buf);
        if (n < 0) {
            free_node(node);
            return n;
        }
        int rc = send_air(node, buf, n);
        if (rc != 0)
            PR_ERR("rex_encrypt_send_cmd err:%d", rc);
        if (!cmd->max_sends) {
            free_node(node);
            return rc;
        }
        node->last_send = now_s();
        node->send_cnt = 1;
    } else {
        node->seq = rex_encrypt_next_seq();
        node->last_send = now_s() - 8;
        node->send_cnt = 0;
    }
    int rc = add_node(ctx, node);
    if (rc != 0) {
        PR_ERR("gw_lock_add_cmd err:%d", rc);
        free_node(node);
    }
    return rc;
}

void rex_encrypt_cmd_timer_cb(rex_encrypt_ctx *ctx)
{
    if (!ctx)
        return;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    lockq_tick(
        ctx, now_s(), REX_STAT_RESULT, REX_RESULT_ACK, free_node, [](rex_encrypt_node *) {},
        [](rex_encrypt_node *n) {
            int r = rex_encrypt_send_cmd(n, type_of_state(n->state));
            if (r != 0)
                PR_ERR("rex_encrypt_send_cmd err:%d", r);
        },
        [ctx](rex_encrypt_node *n) {
            int r = rex_gw_lock_pwd_ack(ctx, n); // deletes the node on success
            if (r != 0)
                PR_ERR("rex_gw_lock_pwd_ack error:%d", r);
        });
    lockq_pacer_ticked(ctx->pacer, ctx->queue == nullptr);
}

// ---- Frames from the lock ----

int rex_encrypt_process_rept(const char *dev_id, const uint8_t *frame, uint32_t len, rex_encrypt_ctx *ctx,
                             rex_encrypt_node *out)
{
    if (!dev_id || strlen(dev_id) < 16 || !frame || !ctx || !out)
        return -2;
    if (len <= 2 || len > 1200 || len <= (uint32_t)frame[2] + 2) {
        PR_ERR("length:%d error", (int)len);
        return -2;
    }
    const uint8_t kind = frame[0], type = frame[1], plen = frame[2];
    if (kind == REX_KIND_ENCRYPT) {
        rex_encrypt_key k;
        if (rex_encrypt_key_get(ctx, dev_id, &k) != 0) {
            PR_ERR("address:%p invalid", (const void *)dev_id);
            return -2;
        }
        wipe(&k, sizeof k);
    }
    // Exchange frames hand nothing back.
    memset(out, 0, sizeof *out);
    out->cmd.result_kind = REX_RESULT_NONE;
    int rc;
    switch (type) {
    case 5:
        rc = base_key_rept(ctx, dev_id, frame + 3, plen);
        if (rc != 0)
            PR_ERR("address:%s rex_encrypt_base_key_rept ret:%d", dev_id, rc);
        return rc;
    case 2:
        rc = gen_key(ctx, dev_id, frame + 3, plen);
        if (rc != 0)
            PR_ERR("address:%s rex_encrypt_gen_key ret:%d", dev_id, rc);
        return rc;
    case 3:
    case 4:
        rc = get_cmd_result(ctx, dev_id, kind, type, frame + 3, plen, out);
        if (rc != 0)
            PR_ERR("rex_encrypt_get_cmd_result op_ret:%d", rc);
        return rc;
    default:
        PR_ERR("type:%d error", type);
        return -2;
    }
}

// ---- Acknowledgements ----

int rex_gw_lock_pwd_ack(rex_encrypt_ctx *ctx, rex_encrypt_node *node)
{
    if (!ctx || !node)
        return -2;
    if (get_gw_nw_status() != GW_NW_STAT_CLOUD) {
        PR_ERR("get_gw_nw_status is not wan valid");
        lockq_ack_failed(s_mu, ctx, node->seq, now_s());
        return -1;
    }
    char mac[17];
    snprintf(mac, sizeof mac, "%.16s", node->cmd.dev_addr);
    static_assert(REX_RESULT_MAX <= 65, "a result fits the acknowledgement");
    uint16_t n = node->result_len > REX_RESULT_MAX ? REX_RESULT_MAX : node->result_len;
    return lockq_pwd_ack_post(s_mu, ctx, node->seq, mac, node->cmd.cmd, node->result, n, now_s, free_node);
}

// ---- Removal ----

int rex_gw_encrypt_del_dev(rex_encrypt_ctx *ctx, const char *dev_id)
{
    if (!ctx || !dev_id)
        return -2;
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        lockq_drop_dev(ctx, dev_id, free_node);
        // Every record of the device goes, so that an older one cannot come back.
        for (rex_encrypt_key **pp = &ctx->keys; *pp;) {
            rex_encrypt_key *k = *pp;
            if (same_dev(k->dev_addr, dev_id)) {
                *pp = k->next;
                wipe(k, sizeof *k);
                free(k);
            } else {
                pp = &k->next;
            }
        }
    }
    int rc = subdev_sto_encrypt_key_delete(dev_id);
    PR_DEBUG("wd_encrypt_if_delete:%d", rc);
    return rc;
}

// ---- Temporary-password sync ----

int rex_gw_encrypt_sync_config(rex_encrypt_ctx *ctx)
{
    return lockq_sync_list(s_mu, ctx, REX_ERR_SYNC_CLOUD, REX_DATA_MAX, "raw_dp->len:%d too big",
                           [ctx](int op, const char *mac, uint8_t *val, size_t vl) {
                               rex_encrypt_cmd c;
                               memset(&c, 0, sizeof c);
                               snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", mac);
                               c.cmd = (uint8_t)op;
                               memcpy(c.data, val, vl);
                               c.data_len = (uint16_t)vl;
                               wipe(val, vl);
                               c.kind = REX_KIND_ENCRYPT;
                               c.max_sends = 3;
                               c.result_kind = REX_RESULT_ACK;
                               int r = rex_encrypt_process_cmd(&c, ctx);
                               wipe(&c, sizeof c);
                               if (r != 0)
                                   PR_ERR("rex_encrypt_process_cmd err:%d", r);
                           });
}

uint32_t rex_gw_encrypt_sync_time_next(rex_encrypt_ctx *ctx, uint32_t period_s)
{
    if (!ctx)
        return period_s;
    return lockq_sync_time_next(s_mu, ctx, now_s(), period_s, false);
}

uint32_t rex_gw_encrypt_sync_timer_cb(rex_encrypt_ctx *ctx)
{
    uint32_t next = REX_SYNC_RETRY_S;
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD) {
        int r = rex_gw_encrypt_sync_config(ctx);
        if (r != 0)
            PR_ERR("rex_gw_encrypt_sync_config err:%d", r);
        if (r != REX_ERR_SYNC_CLOUD)
            next = rex_gw_encrypt_sync_time_next(ctx, REX_SYNC_PERIOD_S);
    } else {
        PR_ERR("get_gw_nw_status is not wan valid");
    }
    sync_start(next);
    return next;
}

int rex_gw_encrypt_sync_restart(int seconds)
{
    TIMER_ID t = s_sync_timer.load();
    if (t && s_sync_armed.load()) {
        pal_sw_timer_stop(t);
        sync_start((uint32_t)seconds);
    }
    return 0;
}

// ---- Copies ----

int rex_encrypt_node_get(rex_encrypt_ctx *ctx, uint16_t seq, rex_encrypt_node *out)
{
    return lockq_copy(s_mu, ctx, seq, out);
}

int rex_encrypt_key_get(rex_encrypt_ctx *ctx, const char *dev_id, rex_encrypt_key *out)
{
    if (!ctx || !dev_id || !out)
        return -2;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    rex_encrypt_key *k = find_key(ctx, dev_id);
    if (!k)
        return -1;
    *out = *k;
    out->next = nullptr;
    return 0;
}

int rex_encrypt_cmd_queued(rex_encrypt_ctx *ctx, const char *dev_id, uint8_t cmd, rex_encrypt_node *out)
{
    if (!ctx || !dev_id)
        return -2;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    for (rex_encrypt_node *n = ctx->queue; n; n = n->next)
        if (same_dev(n->cmd.dev_addr, dev_id) && n->cmd.cmd == cmd) {
            if (out) {
                *out = *n;
                out->next = nullptr;
            }
            return 0;
        }
    return -1;
}

uint32_t rex_encrypt_queue_count(rex_encrypt_ctx *ctx) { return lockq_count(s_mu, ctx); }
