// Encrypted command queue of the reliable private protocol: the queue with its resend timer, the
// request encryption and report decryption, the key records and their lock-record history.
#include "kora_encrypt.h"

#include "kora_encrypt_priv.h"
#include "kora_reliable.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_lock_encrypt.h"
#include "lock_cmd_queue.h"
#include "pal_log.h"
#include "subdev_sto_rcd.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

kora_encrypt_ctx s_ctx;
std::recursive_mutex s_mu;
std::atomic<uint16_t> s_seq{1}, s_suffix{1};
std::mutex s_ops_mu;
kora_encrypt_ops s_ops = {};

uint16_t step(std::atomic<uint16_t> &c)
{
    uint16_t cur = c.load(), next;
    do {
        next = cur > 64999 ? 1 : (uint16_t)(cur + 1);
    } while (!c.compare_exchange_weak(cur, next));
    return next;
}

void release_node(kora_encrypt_node *n) { free(n); }

kora_encrypt_node *find_node(kora_encrypt_ctx *ctx, uint16_t seq) { return lockq_find(ctx->queue, seq); }

uint32_t now_s(void) { return uni_time_get_posix(); }

int type_of_state(uint32_t state)
{
    switch (state) {
    case ENCRYPT_STAT_BASE_SENT:
        return ENCRYPT_REQ_ADDR;
    case ENCRYPT_STAT_RAND_A_SENT:
        return ENCRYPT_REQ_BASE;
    case ENCRYPT_STAT_CMD:
        return ENCRYPT_REQ_SESSION;
    default:
        return -1;
    }
}

} // namespace

// ---- Crypto helpers shared with the key exchange ----

int encrypt_aes_ecb(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out, uint32_t out_max,
                    uint32_t *out_len, int enc)
{
    uint32_t total = enc ? (len / 16 + 1) * 16 : len;
    if (!enc && (len == 0 || len % 16))
        return -1;
    if (total > out_max)
        return -2;
    if (enc) {
        memcpy(out, in, len);
        uint8_t pad = (uint8_t)(total - len);
        memset(out + len, pad, pad);
    } else {
        memcpy(out, in, len);
    }
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = enc ? mbedtls_aes_setkey_enc(&aes, key, 128) : mbedtls_aes_setkey_dec(&aes, key, 128);
    for (uint32_t i = 0; rc == 0 && i < total; i += 16)
        rc = mbedtls_aes_crypt_ecb(&aes, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, out + i, out + i);
    mbedtls_aes_free(&aes);
    if (rc != 0)
        return rc;
    *out_len = total;
    return 0;
}

std::recursive_mutex &encrypt_mutex(void) { return s_mu; }

kora_encrypt_key *encrypt_key_find(kora_encrypt_ctx *ctx, const char *dev_id)
{
    return lockq_find_key(ctx->keys, dev_id);
}

kora_encrypt_key *encrypt_key_add(kora_encrypt_ctx *ctx, const char *dev_id, uint32_t uddd)
{
    kora_encrypt_key *k = (kora_encrypt_key *)calloc(1, sizeof *k);
    if (!k)
        return nullptr;
    snprintf(k->dev_addr, sizeof k->dev_addr, "%.16s", dev_id);
    k->uddd = uddd;
    k->next = ctx->keys;
    ctx->keys = k;
    return k;
}

int encrypt_node_put(kora_encrypt_ctx *ctx, uint16_t seq, const kora_encrypt_node *node)
{
    return lockq_put(s_mu, ctx, seq, node);
}

int encrypt_node_del(kora_encrypt_ctx *ctx, uint16_t seq) { return lockq_del(s_mu, ctx, seq, release_node); }

int gw_lock_add_cmd(kora_encrypt_ctx *ctx, kora_encrypt_node *node)
{
    return lockq_add(s_mu, ctx, node, ENCRYPT_QUEUE_MAX);
}

kora_encrypt_ops encrypt_ops(void)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

void kora_encrypt_set_ops(const kora_encrypt_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    if (ops)
        s_ops = *ops;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

// ---- Context and counters ----

kora_encrypt_ctx *kora_encrypt_ctx_get(void) { return &s_ctx; }

void kora_encrypt_ctx_reset(kora_encrypt_ctx *ctx)
{
    if (!ctx)
        return;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    lockq_release_all(ctx->queue, release_node);
    for (kora_encrypt_key *k = ctx->keys; k;) {
        kora_encrypt_key *next = k->next;
        if (k->auth_answer)
            cJSON_Delete(k->auth_answer);
        free(k);
        k = next;
    }
    lockq_pacer *pacer = ctx->pacer; // the timer stays the line's
    memset(ctx, 0, sizeof *ctx);
    ctx->pacer = pacer;
}

void kora_encrypt_pacer_set(kora_encrypt_ctx *ctx, lockq_pacer *pacer)
{
    if (!ctx)
        return;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    ctx->pacer = pacer;
}

uint16_t encrypt_next_seq(void) { return step(s_seq); }
uint16_t encrypt_next_suffix(void) { return step(s_suffix); }
void encrypt_counters_reset(void)
{
    s_seq = 1;
    s_suffix = 1;
}

// ---- Requests ----

int encrypt_get_request(kora_encrypt_node *node, uint8_t *out, uint16_t *out_len, int type)
{
    if (!node || !out || !out_len)
        return -2;
    kora_encrypt_cmd *c = &node->cmd;
    if (c->data_len > ENCRYPT_CMD_SEND_MAX)
        return -2;
    uint8_t plain[ENCRYPT_CMD_DATA_MAX + 8];
    memcpy(plain, c->data, c->data_len);
    uint32_t n = c->data_len;
    if (!c->reply && c->fill_seq && n >= 2 && plain[0] == 0 && plain[1] == 0) {
        if (!node->seq)
            node->seq = encrypt_next_seq();
        uni_put_be16(plain, node->seq);
    }
    const uint8_t *key = nullptr;
    if (type == ENCRYPT_REQ_ADDR)
        key = (const uint8_t *)c->dev_addr;
    else if (type == ENCRYPT_REQ_BASE)
        key = node->base_key;
    else if (type == ENCRYPT_REQ_SESSION)
        key = c->kind == ENCRYPT_KIND_SESSION ? node->session_key : nullptr;
    else {
        PR_ERR("not support request type:%d", type);
        return -1;
    }
    if (!key) {
        memcpy(out, plain, n);
        *out_len = (uint16_t)n;
        return 0;
    }
    if (c->kind == ENCRYPT_KIND_SESSION) {
        uni_put_be32(plain + n, now_s());
        uni_put_be16(plain + n + 4, encrypt_next_suffix());
        n += 6;
    }
    uint32_t elen = 0;
    int rc = encrypt_aes_ecb(key, plain, n, out, ENCRYPT_REQ_MAX, &elen, 1);
    memset(plain, 0, sizeof plain);
    if (rc != 0) {
        PR_ERR("aes128_ecb_encode error:%d", rc);
        return -1;
    }
    *out_len = (uint16_t)elen;
    return 0;
}

int encrypt_send_cmd(kora_encrypt_node *node, int type)
{
    if (!node)
        return -2;
    uint8_t *buf = (uint8_t *)malloc(1200);
    if (!buf) {
        PR_ERR("encrypt_send_cmd Malloc failed");
        return -3;
    }
    uint16_t len = 0;
    int rc = encrypt_get_request(node, buf, &len, type);
    if (rc != 0) {
        PR_ERR("encrypt_get_request err:%d", rc);
    } else {
        rc = kora_z3_DevDataDown_Send(node->cmd.dev_addr, buf, len, Z3_COM_PRO_CLUSTER, (uint8_t)node->cmd.zcl_cmd, 2);
        if (rc != 0)
            PR_ERR("kora_z3_DevDataDown_Send err:%d", rc);
    }
    free(buf);
    return rc;
}

int gw_process_cmd(const kora_encrypt_cmd *cmd, kora_encrypt_ctx *ctx)
{
    // Data that no request could carry is refused rather than queued unsendable.
    if (!cmd || !ctx || cmd->data_len > ENCRYPT_CMD_SEND_MAX)
        return -2;
    if (cmd->max_sends) {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        if (lockq_has_equal(ctx, cmd))
            return -1;
    }
    kora_encrypt_node *node = (kora_encrypt_node *)calloc(1, sizeof *node);
    if (!node) {
        PR_ERR("malloc cmd error!");
        return -3;
    }
    node->cmd = *cmd;
    node->cmd.dev_addr[16] = 0;
    if (cmd->kind == ENCRYPT_KIND_SESSION) {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        kora_encrypt_key *k = encrypt_key_find(ctx, cmd->dev_addr);
        if (!k || k->key_state != ENCRYPT_KEY_SESSION_VALID) {
            PR_ERR("addr:%s don't have key", node->cmd.dev_addr);
            free(node);
            return -1;
        }
        memcpy(node->session_key, k->session_key, 16);
    }
    node->seq = encrypt_next_seq();
    if (!cmd->max_sends) {
        int rc = encrypt_send_cmd(node, ENCRYPT_REQ_SESSION);
        if (rc != 0)
            PR_ERR("encrypt_send_cmd err:%d", rc);
        memset(node, 0, sizeof *node);
        free(node);
        return rc;
    }
    const bool now = cmd->urgent != 0;
    node->last_send = now ? now_s() : now_s() - 8;
    node->send_cnt = now ? 1 : 0;
    node->state = ENCRYPT_STAT_CMD;
    // Queued before it leaves: the lock's answer can come back before the send returns.
    kora_encrypt_node out = *node;
    int rc = gw_lock_add_cmd(ctx, node);
    if (rc != 0) {
        PR_ERR("gw_lock_add_cmd err:%d", rc);
        free(node);
    } else if (now) {
        int sr = encrypt_send_cmd(&out, ENCRYPT_REQ_SESSION);
        if (sr != 0)
            PR_ERR("encrypt_send_cmd err:%d", sr); // the queue sends it again
    }
    memset(&out, 0, sizeof out);
    return rc;
}

void encrypt_cmd_timer_cb(kora_encrypt_ctx *ctx)
{
    if (!ctx)
        return;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    lockq_tick(
        ctx, now_s(), ENCRYPT_STAT_RESULT, ENCRYPT_RESULT_ACK, release_node,
        [](kora_encrypt_node *n) {
            PR_DEBUG("seq:%d type:%d stat:%d", n->seq, type_of_state(n->state), (int)n->state);
        },
        [](kora_encrypt_node *n) { encrypt_send_cmd(n, type_of_state(n->state)); },
        [ctx](kora_encrypt_node *n) { gw_lock_pwd_ack(ctx, n, 0); }); // deletes the node on success
    lockq_pacer_ticked(ctx->pacer, ctx->queue == nullptr);
}

// ---- Reports ----

int encrypt_decode(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t len,
                   kora_encrypt_ctx *ctx, uint8_t **out, uint32_t *out_len)
{
    if (!msg || !dev_id || !data || !ctx || !out || !out_len)
        return -2;
    uint8_t key[16];
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        kora_encrypt_key *k = encrypt_key_find(ctx, dev_id);
        if (!k) {
            PR_ERR("address:%s not found", dev_id);
            return -6;
        }
        if (msg->cmd_id == 0x21)
            memcpy(key, k->dev_addr, 16);
        else if (msg->cmd_id == 0x22)
            memcpy(key, k->base_key, 16);
        else
            memcpy(key, k->session_key, 16);
    }
    uint8_t *buf = (uint8_t *)malloc(len ? len : 1);
    if (!buf)
        return -3;
    uint32_t n = 0;
    int rc = encrypt_aes_ecb(key, data, len, buf, len, &n, 0);
    memset(key, 0, sizeof key);
    if (rc != 0) {
        PR_ERR("aes128_ecb_decode error:%d", rc);
        free(buf);
        return -1;
    }
    uint8_t pad = buf[n - 1];
    bool ok = pad <= 16 && pad <= n;
    for (uint32_t i = 0; ok && i < pad; i++)
        ok = buf[n - 1 - i] == pad;
    if (!ok) {
        PR_ERR("encrypt_decode_data_verify error:%d", -1);
        free(buf);
        return -1;
    }
    n -= pad;
    if (n == 0) {
        PR_ERR("out_len error.");
        free(buf);
        return -1;
    }
    *out = buf;
    *out_len = n;
    return 0;
}

int encrypt_get_cmd_result(kora_encrypt_ctx *ctx, const uint8_t *data, uint16_t len, kora_encrypt_node *out)
{
    if (len < 2)
        return -2;
    uint16_t seq = (uint16_t)(data[0] << 8 | data[1]);
    std::lock_guard<std::recursive_mutex> g(s_mu);
    kora_encrypt_node *n = find_node(ctx, seq);
    if (!n) {
        PR_ERR("ENCRYPT_OP_GET seq:%hu ret:%d", seq, -6);
        return -6;
    }
    if (n->state == ENCRYPT_STAT_RESULT) {
        PR_ERR("seq:%hu already get result", seq);
        return -2;
    }
    // A result that does not fit the node's result area is refused; the node waits for a resend.
    if (len - 2 > ENCRYPT_RESULT_MAX) {
        PR_ERR("seq:%hu result len:%d too long", seq, len - 2);
        return -2;
    }
    memcpy(n->result, data + 2, len - 2);
    n->result_len = (uint16_t)(len - 2);
    n->state = ENCRYPT_STAT_RESULT;
    *out = *n;
    return 0;
}

int encrypt_rept_process(subdev_dev_if *dev, uint8_t cmd, const uint8_t *data, uint16_t len, kora_encrypt_ctx *ctx,
                         kora_encrypt_node *out)
{
    if (!dev || !data || !ctx || !out)
        return -2;
    kora_encrypt_key key;
    bool have_key = encrypt_key_get(ctx, dev->id, &key) == 0;
    if ((cmd == 0x20 || cmd == 0x21 || cmd == 0x22 || cmd == 0x43) && !have_key) {
        PR_ERR("address:%p not found", (void *)dev);
        return -6;
    }
    if (cmd == 0x43) {
        int rc = gw_lock_send_dynamic_key(ctx, &key);
        if (rc != 0)
            PR_ERR("gw_lock_send_dynamic_key error:%d", rc);
        return rc;
    }
    if (cmd == 0x21) {
        int rc = encrypt_base_key_rept(ctx, dev->id, data, len);
        if (rc != 0)
            PR_ERR("address:%s encrypt_base_key_rept ret:%d", dev->id, rc);
        return rc;
    }
    if (cmd == 0x22) {
        int rc = encrypt_gen_key(ctx, dev->id, data, len);
        if (rc != 0)
            PR_ERR("address:%s encrypt_gen_key ret:%d", dev->id, rc);
        return rc;
    }
    kora_encrypt_node n;
    int rc = encrypt_get_cmd_result(ctx, data, len, &n);
    if (rc != 0) {
        PR_ERR("encrypt_get_cmd_result op_ret:%d", rc);
        return rc;
    }
    if (n.cmd.result_kind == ENCRYPT_RESULT_ACK) {
        rc = gw_lock_pwd_ack(ctx, &n, 1);
        if (rc != 0) {
            PR_ERR("gw_lock_pwd_ack error:%d", rc);
            return rc;
        }
    } else if (n.cmd.result_kind == ENCRYPT_RESULT_DP) {
        *out = n;
        out->next = nullptr;
        encrypt_node_del(ctx, n.seq);
        return ENCRYPT_NOT_CONSUMED;
    }
    if (cmd == 0x20 && have_key)
        encrypt_dev_sync_after_key(ctx, &key);
    return 0;
}

int gw_encrypt_dev_del(kora_encrypt_ctx *ctx, const char *dev_id)
{
    if (!ctx || !dev_id)
        return -2;
    PR_DEBUG("delete start ...");
    {
        std::lock_guard<std::recursive_mutex> g(s_mu);
        lockq_drop_dev(ctx, dev_id, release_node);
        for (kora_encrypt_key **pp = &ctx->keys; *pp; pp = &(*pp)->next)
            if (lockq_same_dev((*pp)->dev_addr, dev_id)) {
                kora_encrypt_key *k = *pp;
                *pp = k->next;
                if (k->auth_answer)
                    cJSON_Delete(k->auth_answer);
                memset(k, 0, sizeof *k);
                free(k);
                break;
            }
    }
    int rc = subdev_sto_encrypt_key_delete(dev_id);
    PR_DEBUG("wd_encrypt_if_delete:%d", rc);
    return rc;
}

namespace {
int init_one(subdev_dev_if *dev, void *arg)
{
    kora_encrypt_ctx *ctx = (kora_encrypt_ctx *)arg;
    if (dev->tp != 3)
        return 0;
    uint8_t key[16];
    if (!(dev->uddd & (1u << 26)) || subdev_sto_encrypt_key_read(dev->id, key) != 0) {
        PR_DEBUG("addr:%s not self encrypt dev", dev->id);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(s_mu);
    kora_encrypt_key *k = encrypt_key_add(ctx, dev->id, dev->uddd);
    if (k) {
        memcpy(k->session_key, key, 16);
        k->key_state = ENCRYPT_KEY_SESSION_VALID;
        PR_DEBUG("add encrypt dev addr:%s", dev->id);
    }
    memset(key, 0, sizeof key);
    return 0;
}
} // namespace

int gw_encrypt_init(kora_encrypt_ctx *ctx)
{
    if (!ctx)
        return -2;
    subdev_core_traverse(init_one, ctx);
    return 0;
}

int encrypt_record_op(kora_encrypt_ctx *ctx, const char *dev_id, uint16_t record, uint32_t time, int op)
{
    if (!ctx || !dev_id)
        return -2;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    kora_encrypt_key *k = encrypt_key_find(ctx, dev_id);
    if (!k)
        return -6;
    if (op == ENCRYPT_RECORD_CHECK) {
        for (const kora_encrypt_history &h : k->history)
            if (h.record == record && h.time == time) {
                PR_DEBUG("record repeat");
                return -1;
            }
        return 0;
    }
    k->history[k->history_idx] = {record, time};
    k->history_idx = (uint8_t)((k->history_idx + 1) % ENCRYPT_HISTORY_NUM);
    return 0;
}

void kora_encrypt_hex_dump(const uint8_t *data, uint32_t len, const char *label)
{
    if (!data || !label)
        return;
    if (len > 128) {
        PR_ERR("%s(len:%u) too long", label, len);
        return;
    }
    char buf[64 + 2 * 128 + 1];
    int pos = snprintf(buf, sizeof buf, "%.60s(len:%u): ", label, len);
    for (uint32_t i = 0; i < len && pos + 3 <= (int)sizeof buf; i++)
        pos += snprintf(buf + pos, sizeof buf - pos, "%02x", data[i]);
    PR_DEBUG("buffer:%s", buf);
}

int encrypt_node_get(kora_encrypt_ctx *ctx, uint16_t seq, kora_encrypt_node *out)
{
    return lockq_copy(s_mu, ctx, seq, out);
}

int encrypt_key_get(kora_encrypt_ctx *ctx, const char *dev_id, kora_encrypt_key *out)
{
    if (!ctx || !dev_id || !out)
        return -2;
    std::lock_guard<std::recursive_mutex> g(s_mu);
    kora_encrypt_key *k = encrypt_key_find(ctx, dev_id);
    if (!k)
        return -1;
    *out = *k;
    out->auth_answer = nullptr;
    out->next = nullptr;
    return 0;
}

uint32_t encrypt_queue_count(kora_encrypt_ctx *ctx) { return lockq_count(s_mu, ctx); }

int gw_lock_pwd_ack(kora_encrypt_ctx *ctx, kora_encrypt_node *node, int lock)
{
    (void)lock; // the context's mutex is recursive: a caller holding it may call in either way
    if (!ctx || !node)
        return -2;
    uint32_t st = kora_z3_get_nw_stat();
    if (st != 1) {
        PR_ERR("nw_stat error:%d", (int)st);
        lockq_ack_failed(s_mu, ctx, node->seq, now_s());
        return -1;
    }
    if (node->result_len < 4 || (uint32_t)(node->result[2] << 8 | node->result[3]) + 4 > node->result_len) {
        PR_ERR("result_len:%d error", node->result_len);
        return -2;
    }
    uint16_t n = (uint16_t)(node->result[2] << 8 | node->result[3]);
    return lockq_pwd_ack_post(s_mu, ctx, node->seq, node->cmd.dev_addr, node->cmd.cmd, node->result + 4, n, now_s,
                              release_node);
}
