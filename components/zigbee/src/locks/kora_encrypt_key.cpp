// Key exchange of self-encrypting locks (base key, random numbers, session key, dynamic key; the
// cloud's authorisation key for locks that prove themselves to the cloud) and the hourly sync of the
// temporary-password commands the cloud holds for the locks. No key, random number, authorisation
// key or cloud answer reaches the log.
#include "kora_encrypt.h"

#include "gw_cntl.h"
#include "kora_encrypt_priv.h"
#include "kora_reliable_mcu.h"
#include "kora_reliable.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_core.h"
#include "lock_cmd_queue.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

std::mutex s_cfg_mu;
bool s_cfg_loaded = false;
bool s_const_set = false, s_tail_set = false;
uint8_t s_const[8], s_tail[2];

bool is_hex(const char *s, size_t n)
{
    if (!s || strlen(s) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isxdigit((unsigned char)s[i]))
            return false;
    return true;
}

int cfg_apply(const char *c, const char *tail)
{
    s_const_set = s_tail_set = false;
    int rc = 0;
    if (c) {
        if (strlen(c) == 8) {
            memcpy(s_const, c, 8);
            s_const_set = true;
        } else {
            rc = -1;
        }
    }
    if (tail) {
        if (is_hex(tail, 4)) {
            uni_hexstr2bytes(s_tail, tail, 4);
            s_tail_set = true;
        } else {
            rc = -1;
        }
    }
    s_cfg_loaded = true;
    return rc;
}

void cfg_load_locked(void)
{
    if (s_cfg_loaded)
        return;
    s_cfg_loaded = true;
    std::string path = pkl_path_s(ENCRYPT_CFG_FILE);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    cJSON *root = cJSON_Parse(buf);
    memset(buf, 0, sizeof buf);
    if (!root) {
        PR_ERR("%s: not JSON", ENCRYPT_CFG_FILE);
        return;
    }
    cJSON *c = cJSON_GetObjectItem(root, "session_const");
    cJSON *t = cJSON_GetObjectItem(root, "dyn_key_tail");
    if (cfg_apply(cJSON_IsString(c) ? c->valuestring : nullptr, cJSON_IsString(t) ? t->valuestring : nullptr) != 0)
        PR_ERR("%s: a setting has the wrong form", ENCRYPT_CFG_FILE);
    cJSON_Delete(root);
}

// The session constant or the dynamic-key tail; false (with a log line naming the setting) when unset.
bool cfg_get(bool tail, uint8_t *out)
{
    std::lock_guard<std::mutex> g(s_cfg_mu);
    cfg_load_locked();
    if (tail ? !s_tail_set : !s_const_set) {
        PR_ERR("lock setting \"%s\" not set in %s", tail ? "dyn_key_tail" : "session_const", ENCRYPT_CFG_FILE);
        return false;
    }
    memcpy(out, tail ? s_tail : s_const, tail ? 2 : 8);
    return true;
}

void md5(const uint8_t *in, size_t n, uint8_t out[16]) { mbedtls_md5_ret(in, n, out); }

void be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// A key-exchange command: the sequence placeholder, then one raw DP entry.
void exchange_cmd(kora_encrypt_cmd *c, const char *dev_id, uint8_t dpid, const uint8_t *val, uint8_t vlen,
                  uint32_t zcl_cmd)
{
    memset(c, 0, sizeof *c);
    snprintf(c->dev_addr, sizeof c->dev_addr, "%.16s", dev_id);
    c->data[2] = dpid;
    c->data[3] = 0;
    be16(c->data + 4, vlen);
    memcpy(c->data + 6, val, vlen);
    c->data_len = (uint16_t)(6 + vlen);
    c->cmd = dpid;
    c->fill_seq = 1;
    c->kind = ENCRYPT_KIND_SESSION;
    c->urgent = 1;
    c->max_sends = 5;
    c->result_kind = 2;
    c->zcl_cmd = zcl_cmd;
}

void hex_upper(const uint8_t *b, uint32_t n, std::string &out)
{
    out.resize(n * 2 + 1);
    uni_bytes2hexstr_case(&out[0], b, n, 1);
    out.resize(n * 2);
}

bool json_hex(const cJSON *o, const char *name, size_t chars)
{
    const cJSON *it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && is_hex(it->valuestring, chars);
}

// A reply to the lock (plain, answering the request's sequence number, sent once).
int plain_reply(kora_encrypt_ctx *ctx, const char *dev_id, const uint8_t *data, uint16_t len, uint8_t cmd)
{
    kora_encrypt_cmd c;
    memset(&c, 0, sizeof c);
    snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", dev_id);
    memcpy(c.data, data, len);
    c.data_len = len;
    c.cmd = cmd;
    c.kind = ENCRYPT_KIND_PLAIN;
    c.reply = 1;
    c.result_kind = ENCRYPT_RESULT_NONE;
    c.zcl_cmd = cmd;
    return gw_process_cmd(&c, ctx);
}

} // namespace

int encrypt_cfg_set(const char *session_const, const char *dyn_key_tail_hex)
{
    std::lock_guard<std::mutex> g(s_cfg_mu);
    return cfg_apply(session_const, dyn_key_tail_hex);
}

void encrypt_cfg_reload(void)
{
    std::lock_guard<std::mutex> g(s_cfg_mu);
    s_cfg_loaded = false;
    s_const_set = s_tail_set = false;
    memset(s_const, 0, sizeof s_const);
    memset(s_tail, 0, sizeof s_tail);
}

int encrypt_gen_base_key(const char *dev_addr, uint16_t pan_id, const uint8_t nwk_key[16], uint8_t out[16])
{
    if (!dev_addr || !nwk_key || !out || strlen(dev_addr) < 16)
        return -2;
    uint8_t in[16];
    char pan[5];
    snprintf(pan, sizeof pan, "%02X%02X", pan_id & 0xFF, pan_id >> 8);
    memcpy(in, pan, 4);
    memcpy(in + 4, nwk_key + 8, 8);
    memcpy(in + 12, dev_addr + 12, 4);
    md5(in, sizeof in, out);
    memset(in, 0, sizeof in);
    return 0;
}

int gw_encrypt_dev_add(kora_encrypt_ctx *ctx, subdev_dev_if *dev, uint32_t uddd)
{
    if (!ctx || !dev)
        return -2;
    uint8_t konst[8];
    if (!cfg_get(false, konst) || !cfg_get(true, konst))
        return -1;
    gw_encrypt_dev_del(ctx, dev->id);
    kora_encrypt_ops ops = encrypt_ops();
    uint16_t pan = 0;
    uint8_t nwk[16], base[16];
    int rc = ops.nwk_info_get ? ops.nwk_info_get(&pan, nwk) : -4;
    if (rc == 0)
        rc = encrypt_gen_base_key(dev->id, pan, nwk, base);
    memset(nwk, 0, sizeof nwk);
    if (rc != 0) {
        PR_ERR("encrypt_gen_base_key op_ret:%d", rc);
        return rc;
    }
    {
        std::lock_guard<std::recursive_mutex> g(encrypt_mutex());
        kora_encrypt_key *k = encrypt_key_add(ctx, dev->id, uddd);
        if (!k)
            return -3;
        memcpy(k->base_key, base, 16);
    }
    kora_encrypt_node *node = (kora_encrypt_node *)calloc(1, sizeof *node);
    if (!node)
        return -3;
    exchange_cmd(&node->cmd, dev->id, 0x56, base, 16, 0x21);
    memcpy(node->base_key, base, 16);
    memset(base, 0, sizeof base);
    node->seq = encrypt_next_seq();
    node->state = ENCRYPT_STAT_BASE_SENT;
    node->send_cnt = 1;
    node->last_send = uni_time_get_posix();
    // Queued before it leaves: the lock's answer can come back before the send returns.
    kora_encrypt_node out = *node;
    rc = gw_lock_add_cmd(ctx, node);
    if (rc != 0) {
        PR_ERR("add err:%d", rc);
        free(node);
        memset(&out, 0, sizeof out);
        return rc;
    }
    int sr = encrypt_send_cmd(&out, ENCRYPT_REQ_ADDR);
    if (sr != 0)
        PR_ERR("encrypt_send_cmd err:%d", sr); // the queue sends it again
    memset(&out, 0, sizeof out);
    return 0;
}

int encrypt_base_key_rept(kora_encrypt_ctx *ctx, const char *dev_id, const uint8_t *data, uint16_t len)
{
    if (!ctx || !dev_id || !data)
        return -2;
    if (len < 2) {
        PR_ERR("encrypt response error, length:%d", len);
        return -1;
    }
    uint16_t seq = rd16(data);
    kora_encrypt_node n;
    if (encrypt_node_get(ctx, seq, &n) != 0 || n.state != ENCRYPT_STAT_BASE_SENT ||
        strncmp(n.cmd.dev_addr, dev_id, 16) != 0) {
        PR_ERR("ENCRYPT_OP_GET seq:%hu ret:%d", seq, -6);
        return -6;
    }
    uint8_t a[4];
    if (uni_random_bytes(a, sizeof a) != 0)
        return -1;
    exchange_cmd(&n.cmd, dev_id, 0x55, a, 4, 0x22);
    memcpy(n.random_a, a, 4);
    memset(a, 0, sizeof a);
    n.seq = encrypt_next_seq();
    n.state = ENCRYPT_STAT_RAND_A_SENT;
    n.send_cnt = 1;
    n.last_send = uni_time_get_posix();
    // The node holds random A before it leaves: the lock's answer can beat the send's return.
    int rc = encrypt_node_put(ctx, seq, &n);
    if (rc == 0) {
        int sr = encrypt_send_cmd(&n, ENCRYPT_REQ_BASE);
        if (sr != 0)
            PR_ERR("encrypt_send_cmd err:%d", sr); // the queue sends it again
    }
    memset(&n, 0, sizeof n);
    return rc;
}

int encrypt_gen_key(kora_encrypt_ctx *ctx, const char *dev_id, const uint8_t *data, uint16_t len)
{
    if (!ctx || !dev_id || !data || len < 10)
        return -2;
    if (data[2] != 0x55 || rd16(data + 4) != 4)
        return -1;
    uint16_t seq = rd16(data);
    kora_encrypt_node n;
    if (encrypt_node_get(ctx, seq, &n) != 0 || n.state != ENCRYPT_STAT_RAND_A_SENT ||
        strncmp(n.cmd.dev_addr, dev_id, 16) != 0) {
        PR_ERR("ENCRYPT_OP_GET seq:%hu ret:%d", seq, -6);
        return -6;
    }
    uint8_t session[16];
    memcpy(session, n.random_a, 4);
    memcpy(session + 4, data + 6, 4);
    if (!cfg_get(false, session + 8)) {
        memset(&n, 0, sizeof n);
        return -1;
    }
    memset(&n, 0, sizeof n);
    kora_encrypt_key key;
    {
        std::lock_guard<std::recursive_mutex> g(encrypt_mutex());
        kora_encrypt_key *k = encrypt_key_find(ctx, dev_id);
        if (!k) {
            memset(session, 0, sizeof session);
            return -6;
        }
        memcpy(k->session_key, session, 16);
        k->key_state = ENCRYPT_KEY_SESSION_VALID;
        key = *k;
        key.auth_answer = nullptr;
        key.next = nullptr;
    }
    encrypt_node_del(ctx, seq);
    int rc = subdev_sto_encrypt_key_write(dev_id, session);
    memset(session, 0, sizeof session);
    if (rc != 0)
        PR_ERR("subdev_sto_encrypt_key_write err:%d", rc);
    rc = gw_lock_send_dynamic_key(ctx, &key);
    memset(&key, 0, sizeof key);
    return rc;
}

int gw_lock_send_dynamic_key(kora_encrypt_ctx *ctx, const kora_encrypt_key *key)
{
    if (!ctx || !key)
        return -2;
    uint8_t in[50], dyn[16];
    if (!cfg_get(true, in + 48))
        return -1;
    GW_CNTL_S *gc = get_gw_cntl();
    const char *act = gc ? gc->gw_base.authkey : nullptr, *lk = get_gw_local_key();
    if (!act || !lk || strlen(act) < 16 || strlen(lk) < 16) {
        PR_ERR("gateway keys not ready");
        return -1;
    }
    uint8_t inner[32];
    memcpy(inner, act, 16);
    memcpy(inner + 16, lk, 16);
    memcpy(in, act, 16);
    memcpy(in + 16, key->dev_addr, 16);
    md5(inner, sizeof inner, in + 32);
    md5(in, sizeof in, dyn);
    memset(inner, 0, sizeof inner);
    memset(in, 0, sizeof in);
    kora_encrypt_cmd c;
    exchange_cmd(&c, key->dev_addr, 0x57, dyn, 16, 0x20);
    memset(dyn, 0, sizeof dyn);
    c.result_kind = ENCRYPT_RESULT_NONE;
    int rc = gw_process_cmd(&c, ctx);
    memset(&c, 0, sizeof c);
    return rc;
}

int encrypt_dev_sync_after_key(kora_encrypt_ctx *ctx, const kora_encrypt_key *key)
{
    if (!ctx || !key)
        return -2;
    kora_encrypt_ops ops = encrypt_ops();
    if (ops.sync_restart)
        ops.sync_restart(30);
    uint32_t u = key->uddd;
    if (!kora_reliable_is_encrypt_lock(u))
        return 0;
    subdev_dev_if *dev = kora_iot_get_dev_if(key->dev_addr);
    if (!dev)
        return -1;
    int rc = kora_reliable_sync_time(u, dev, nullptr, 0);
    if (rc != 0)
        PR_ERR("kora_reliable_sync_time ret:%d", rc);
    rc = kora_send_reliable_net_stat(u, dev, nullptr, 0);
    if (rc != 0)
        PR_ERR("kora_send_reliable_net_stat ret:%d", rc);
    if (u & (1u << 23)) {
        PR_DEBUG("dev need update mcu version uddd: 0x%x", u);
        kora_reliable_mcu_ver_query(key->dev_addr);
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(key->dev_addr, m.eui64);
    return kora_z3_com_pro_send(&m, nullptr, 0, Z3_COM_PRO_CMD_QUERY_ALL);
}

int encrypt_authkey_req(kora_encrypt_ctx *ctx, uint32_t uddd, subdev_dev_if *dev, const uint8_t *data, uint32_t len)
{
    if (!ctx || !dev || !data || len < 4)
        return -2;
    bool have;
    {
        std::lock_guard<std::recursive_mutex> g(encrypt_mutex());
        have = encrypt_key_find(ctx, dev->id) != nullptr;
    }
    if (!have) {
        PR_DEBUG("address:%s not found, add new node", dev->id);
        gw_encrypt_dev_del(ctx, dev->id);
        std::lock_guard<std::recursive_mutex> g(encrypt_mutex());
        if (!encrypt_key_add(ctx, dev->id, uddd)) {
            PR_ERR("address:%s not found, add new node failed", dev->id);
            return -1;
        }
    }
    uint32_t n = data[3];
    if (len != n + 4) {
        PR_ERR("authkey req data lenth err");
        return -2;
    }
    // The two halves must be equal in size and fit the cloud's fields.
    if (n == 0 || (n & 1) || n > 128) {
        PR_ERR("authkey req data lenth err");
        return -2;
    }
    std::string uuid(dev->id, strnlen(dev->id, 16)), ak, hm;
    hex_upper(data + 4, n / 2, ak);
    hex_upper(data + 4 + n / 2, n / 2, hm);
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "uuid", uuid.c_str());
    cJSON_AddStringToObject(body, "encryptedAuthKey", ak.c_str());
    cJSON_AddStringToObject(body, "hmac", hm.c_str());
    char *txt = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!txt)
        return -3;
    cJSON *ans = nullptr;
    int rc = kora_reliable_cloud_post("kora.device.fa.config.get", "1.0", txt, &ans);
    cJSON_free(txt);
    if (rc != 0 || !ans) {
        PR_ERR("kora.device.fa.config.get ret:%d", rc);
        if (ans)
            cJSON_Delete(ans);
        return -2;
    }
    if (!json_hex(ans, "hmacRandomA", 64) || !json_hex(ans, "hmacRandomB", 64) || !json_hex(ans, "aesRandomB", 64) ||
        !json_hex(ans, "sessionKey", 32)) {
        PR_ERR("authkey json check error");
        cJSON_Delete(ans);
        return -2;
    }
    uint8_t reply[68];
    memcpy(reply, data, 2);
    reply[2] = 0;
    reply[3] = 0x40;
    uni_hexstr2bytes(reply + 4, cJSON_GetObjectItem(ans, "hmacRandomA")->valuestring, 64);
    uni_hexstr2bytes(reply + 36, cJSON_GetObjectItem(ans, "aesRandomB")->valuestring, 64);
    {
        std::lock_guard<std::recursive_mutex> g(encrypt_mutex());
        kora_encrypt_key *k = encrypt_key_find(ctx, dev->id);
        if (!k) {
            cJSON_Delete(ans);
            return -1;
        }
        if (k->auth_answer)
            cJSON_Delete(k->auth_answer);
        k->auth_answer = ans;
    }
    rc = plain_reply(ctx, dev->id, reply, sizeof reply, 0x41);
    memset(reply, 0, sizeof reply);
    return rc;
}

int encrypt_authkey_confirm(kora_encrypt_ctx *ctx, uint32_t uddd, subdev_dev_if *dev, const uint8_t *data,
                            uint32_t len)
{
    (void)uddd;
    if (!ctx || !dev || !data)
        return -2;
    if (len != 36 || data[3] != 32) {
        PR_ERR("req lenth err");
        return -2;
    }
    uint8_t status = 1;
    uint8_t session[16];
    bool store = false;
    {
        std::lock_guard<std::recursive_mutex> g(encrypt_mutex());
        kora_encrypt_key *k = encrypt_key_find(ctx, dev->id);
        if (!k || !k->auth_answer) {
            PR_ERR("not found dev authkey obj");
        } else if (!json_hex(k->auth_answer, "hmacRandomB", 64) || !json_hex(k->auth_answer, "sessionKey", 32)) {
            PR_ERR("authkey check failed");
        } else {
            uint8_t hb[32];
            uni_hexstr2bytes(hb, cJSON_GetObjectItem(k->auth_answer, "hmacRandomB")->valuestring, 64);
            if (memcmp(hb, data + 4, 32) != 0) {
                PR_ERR("authkey hamcrb check failed");
            } else {
                uni_hexstr2bytes(session, cJSON_GetObjectItem(k->auth_answer, "sessionKey")->valuestring, 32);
                memcpy(k->session_key, session, 16);
                k->key_state = ENCRYPT_KEY_SESSION_VALID;
                status = 0;
                store = true;
            }
        }
        if (k && k->auth_answer) {
            cJSON_Delete(k->auth_answer);
            k->auth_answer = nullptr;
        }
    }
    if (store) {
        int rc = subdev_sto_encrypt_key_write(dev->id, session);
        memset(session, 0, sizeof session);
        if (rc != 0)
            PR_ERR("subdev_sto_encrypt_key_write err:%d", rc);
    }
    uint8_t reply[5] = {data[0], data[1], 0, 1, status};
    return plain_reply(ctx, dev->id, reply, sizeof reply, 0x42);
}

int encrypt_sync_config(kora_encrypt_ctx *ctx)
{
    return lockq_sync_list(encrypt_mutex(), ctx, ENCRYPT_ERR_SYNC_CLOUD, 122, "len:%d too big",
                           [ctx](int op, const char *mac, const uint8_t *val, size_t vl) {
                               kora_encrypt_cmd c;
                               memset(&c, 0, sizeof c);
                               snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", mac);
                               c.data[2] = (uint8_t)op;
                               c.data[3] = 0;
                               be16(c.data + 4, (uint16_t)vl);
                               memcpy(c.data + 6, val, vl);
                               c.data_len = (uint16_t)(vl + 6);
                               c.cmd = (uint8_t)op;
                               c.fill_seq = 1;
                               c.kind = ENCRYPT_KIND_SESSION;
                               c.max_sends = 3;
                               c.result_kind = ENCRYPT_RESULT_ACK;
                               int r = gw_process_cmd(&c, ctx);
                               memset(&c, 0, sizeof c);
                               if (r != 0)
                                   PR_ERR("gw_process_cmd err:%d", r);
                           });
}

uint32_t kora_encrypt_sync_time_next(kora_encrypt_ctx *ctx, uint32_t period_s)
{
    if (!ctx)
        return period_s;
    return lockq_sync_time_next(encrypt_mutex(), ctx, uni_time_get_posix(), period_s, true);
}
