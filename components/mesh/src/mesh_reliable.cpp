// The mesh reliable send queue and its plain single send.
#include "mesh_reliable.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#include <atomic>

namespace {

std::atomic<reliable_trans_queue *> s_queue{nullptr};

struct mesh_reliable_send_ctx {
    uint16_t dst;
    uint16_t addr; // the destination's primary address, handed on unchanged
    mesh_model_msg msg;
    uint8_t key[16];
    uint16_t pk_type;
};

void mesh_reliable_ctx_free(void *user)
{
    mesh_reliable_send_ctx *c = (mesh_reliable_send_ctx *)user;
    if (c)
        memset(c->key, 0, sizeof(c->key));
    pal_free(c);
}

void send_on(void *user, uint8_t path)
{
    mesh_reliable_send_ctx *c = (mesh_reliable_send_ctx *)user;
    mesh_hal_msg_send(c->dst, c->addr, &c->msg, c->key, c->pk_type, path);
}

void mesh_reliable_cfg_path_send(void *user) { send_on(user, MESH_HAL_PATH_CFG); }
void mesh_reliable_model_path_send(void *user) { send_on(user, MESH_HAL_PATH_MODEL); }

int mesh_reliable_send(uint16_t dst, uint16_t addr, const mesh_model_msg *msg, const uint8_t *key,
                       uint16_t pk_type, uint32_t priority, uint8_t path, bool sync)
{
    mesh_reliable_send_ctx *c = (mesh_reliable_send_ctx *)pal_malloc(sizeof(*c));
    if (!c) {
        mesh_hal_msg_send(dst, addr, msg, key, pk_type, path);
        return 0;
    }
    memset(c, 0, sizeof(*c));
    c->dst = dst;
    c->addr = addr;
    if (msg)
        c->msg = *msg;
    if (key)
        memcpy(c->key, key, sizeof(c->key));
    c->pk_type = pk_type;

    void (*send)(void *) = nullptr;
    if (path == MESH_HAL_PATH_CFG) {
        send = mesh_reliable_cfg_path_send;
    } else if (path == MESH_HAL_PATH_MODEL) {
        send = mesh_reliable_model_path_send;
    } else {
        mesh_reliable_ctx_free(c);
        return -1;
    }
    reliable_trans_item req = mesh_reliable_req(priority, c, mesh_reliable_ctx_free, send, 0, 1, MESH_RELIABLE_PAUSE_MS);
    reliable_trans_queue *q = s_queue.load();
    if (!q || !sync)
        return mesh_reliable_add(&req);
    return reliable_trans_add_sync(q, &req);
}

} // namespace

reliable_trans_item mesh_reliable_req(uint32_t priority, void *user, void (*free)(void *user), void (*send)(void *user),
                                      uint32_t resend_interval, int32_t sends, uint16_t pause_ms)
{
    reliable_trans_item req;
    memset(&req, 0, sizeof(req));
    req.priority = priority;
    req.user = user;
    req.free = free;
    req.resend_interval = resend_interval;
    req.resend_times = sends;
    req.send = send;
    req.pause_ms = pause_ms;
    return req;
}

int mesh_reliable_add(const reliable_trans_item *req)
{
    reliable_trans_queue *q = s_queue.load();
    if (!q) { // the queue frees nothing it never took
        if (req && req->free)
            req->free(req->user);
        return -2;
    }
    return reliable_trans_add(q, req);
}

int mesh_reliable_queue_create(void)
{
    reliable_trans_queue *q = nullptr;
    int rt = reliable_trans_queue_create(MESH_RELIABLE_QUEUE_MAX, &q);
    if (rt == 0)
        s_queue = q;
    else
        PR_ERR("ret:%d", rt);
    return rt;
}

reliable_trans_queue *mesh_reliable_queue_get(void) { return s_queue.load(); }

void mesh_reliable_queue_use(reliable_trans_queue *q) { s_queue = q; }

int mesh_reliable_send_async(uint16_t dst, uint16_t addr, const mesh_model_msg *msg, const uint8_t *key,
                             uint16_t pk_type, uint32_t priority, uint8_t path)
{
    return mesh_reliable_send(dst, addr, msg, key, pk_type, priority, path, false);
}

int mesh_reliable_send_sync(uint16_t dst, uint16_t addr, const mesh_model_msg *msg, const uint8_t *key,
                            uint16_t pk_type, uint32_t priority, uint8_t path)
{
    return mesh_reliable_send(dst, addr, msg, key, pk_type, priority, path, true);
}

void mesh_local_id_set_send(uint16_t node, uint16_t local_id)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(0xC9);
    m.payload[0] = 0x86;
    m.payload[1] = 0x02;
    m.payload[2] = (uint8_t)(local_id >> 8);
    m.payload[3] = (uint8_t)local_id;
    m.len = 4;
    mesh_hal_model_msg_send(node, node & 0xFFF8, &m, nullptr, 0);
}

namespace {

struct local_id_req {
    uint16_t node, local_id;
    int result;
};

void local_id_req_send(void *user)
{
    const local_id_req *r = (const local_id_req *)user;
    mesh_local_id_set_send(r->node, r->local_id);
}

bool local_id_req_match(void *user, void *msg)
{
    const local_id_req *r = (const local_id_req *)user;
    const mesh_rsp_msg *m = (const mesh_rsp_msg *)msg;
    return m && m->kind == MESH_RSP_VENDOR && m->msg && m->src == r->node;
}

bool local_id_req_rsp(void *user, void *msg)
{
    const mesh_model_msg *m = ((const mesh_rsp_msg *)msg)->msg;
    if (m->len < 3 || m->payload[0] != 0x86 || m->payload[2] != 0)
        return false;
    ((local_id_req *)user)->result = 1;
    return true;
}

} // namespace

int mesh_local_id_set_sync(uint16_t node, uint16_t local_id)
{
    reliable_trans_queue *q = s_queue.load();
    if (!q)
        return 0;
    local_id_req r = {node, local_id, 0};
    reliable_trans_item req = mesh_reliable_req(RELIABLE_TRANS_SYNC_PRIORITY, &r, nullptr, local_id_req_send, 1, 2,
                                                MESH_RELIABLE_PAUSE_MS);
    req.match = local_id_req_match;
    req.response = local_id_req_rsp;
    int rt = reliable_trans_add_sync(q, &req);
    if (rt != 0)
        PR_ERR("local id set err:%d", rt);
    return rt == 0 && r.result == 1;
}

int kora_gw_mesh_reliable_rsp_offer(uint16_t src, const mesh_model_msg *msg)
{
    mesh_rsp_msg r = {MESH_RSP_VENDOR, src, msg};
    return reliable_trans_rsp_handle(s_queue.load(), &r);
}
