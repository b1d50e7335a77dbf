// LAN simple MQ over reliable LAN messaging and the LAN RPC: a message is a request whose method
// is the service name, with params "param" (the text) and "seq" (the sender's send sequence for
// this gateway); the answer {"param": code} acknowledges it whatever the code. The sender is the
// LAN RPC's authenticated peer, found by the address the frame came from, so the accept checks
// rest on the frame's HMAC.
#include "lan_simple_mq.h"

#include "json_rpc.h"
#include "lan_cluster_base.h"
#include "lan_dp_report.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

struct send_entry {
    send_entry *next;
    char name[LAN_MQ_NAME_MAX + 1];
    uint8_t direction;
    lan_msg_reli_type *type;
};

struct recv_entry {
    recv_entry *next;
    char name[LAN_MQ_NAME_MAX + 1];
    uint8_t mode;
    LAN_MQ_RECV_CB handler;
    void *user;
};

struct mq_mag {
    send_entry *sends;
    recv_entry *recvs;
};

std::mutex s_mu; // both lists
mq_mag *s_mag = nullptr;
std::atomic<int> s_req_id{0};

bool name_ok(const char *name)
{
    return name[0] && strnlen(name, LAN_MQ_NAME_MAX + 1) <= LAN_MQ_NAME_MAX;
}

bool side_ok(uint8_t v)
{
    return v == LAN_MQ_NODE_TO_MASTER || v == LAN_MQ_MASTER_TO_NODE;
}

// The handling of one received message: the handler's code, or the refusal's.
int handle(recv_entry *e, jrpc_msg *req)
{
    uint32_t addr = 0;
    lan_rpc_last_peer_ip_get(&addr);
    const char *method = nullptr;
    const char *text = nullptr;
    int seq = 0;
    int rc = jrpc_read_method(req, &method);
    if (rc != 0) {
        PR_ERR("jrpc_read_method error:%d", rc);
        return rc;
    }
    rc = jrpc_read_string(req, JRPC_PARAMS, RPC_FIELD_PARAM, &text);
    if (rc != 0) {
        PR_ERR("jrpc_read_string RPC_FIELD_PARAM error:%d", rc);
        return rc;
    }
    // Written as an integer by every sender: read as one.
    rc = jrpc_read_int(req, JRPC_PARAMS, RPC_FIELD_SEQ, &seq);
    if (rc != 0) {
        PR_ERR("jrpc_read_string RPC_FIELD_SEQ error:%d", rc);
        return rc;
    }
    if (strcmp(method, e->name) != 0) {
        PR_ERR("recv rpc:%s need:%s", method, e->name);
        return -2;
    }
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_node master;
    memset(&master, 0, sizeof(master));
    lan_cluster_base_master_get(&role, &master);
    PR_INFO("recv rpc name=[%s] param=[%s] seq[%d] ip[%x] st[%d]", method, text, seq, addr, role);
    uint32_t cur = 0;
    if (role == LAN_CLUSTER_ROLE_NORMAL && e->mode == LAN_MQ_MASTER_TO_NODE) {
        if (addr != master.ip) {
            PR_WARN("not from master, omit. master:[%x] msg node[%x]", master.ip, addr);
            return -1;
        }
        rc = lan_msg_get_recv_seq(master.id, &cur);
        if (rc != 0) {
            PR_WARN("master [%s] is not stable", master.id);
            return rc;
        }
        if (seq <= 0 || (uint32_t)seq <= cur) {
            PR_INFO("msg from master already handled. seq_cur[%d] ", (int)cur);
            return 0;
        }
        lan_msg_set_recv_seq(master.id, (uint32_t)seq);
        lan_rpc_node_refresh(master.id);
        return e->handler(master.id, text, e->user);
    }
    if (role == LAN_CLUSTER_ROLE_MASTER && e->mode == LAN_MQ_NODE_TO_MASTER) {
        rpc_node_info n;
        if (!lan_rpc_node_find_by_ip(addr, &n)) {
            PR_ERR("lan_rpc_node_find_by_ip %x, not found", addr);
            return 0;
        }
        bool keyed = false;
        for (uint8_t b : n.key)
            keyed |= b != 0;
        memset(n.key, 0, sizeof(n.key));
        if (!keyed) {
            PR_ERR("lan_rpc_node_find_by_ip %x, not found", addr);
            return 0;
        }
        rc = lan_msg_get_recv_seq(n.id, &cur);
        if (rc != 0) {
            PR_WARN("id [%s] not found", n.id);
            return rc;
        }
        if (seq <= 0 || (uint32_t)seq <= cur) {
            PR_INFO("msg from normal node already handled. seq_cur[%d] ", (int)cur);
            return 0;
        }
        lan_msg_set_recv_seq(n.id, (uint32_t)seq);
        lan_rpc_node_refresh(n.id);
        return e->handler(n.id, text, e->user);
    }
    PR_DEBUG("recv rpc but omit");
    return 0;
}

} // namespace

// The LAN RPC method of every receive service, on the LAN RPC's receive thread.
void lan_simple_mq_recv_cb(jrpc_msg *req, void *user, jrpc_msg *answer)
{
    int code;
    if (!req || !user || !answer) {
        PR_ERR("Invalid Param");
        code = -2;
    } else {
        code = handle((recv_entry *)user, req);
    }
    if (code != 0)
        PR_WARN(" rpc hanlde [%d]", code);
    if (!answer)
        return;
    int rc = jrpc_create_response(answer, 0);
    if (rc != 0) {
        PR_ERR("jrpc_create_response error:%d", rc);
        return;
    }
    jrpc_write_int(answer, JRPC_RESULT, RPC_FIELD_PARAM, code);
}

int lan_simple_mq_msg2json(void *data, uint32_t seq, void *entry, jrpc_msg *req)
{
    send_entry *e = (send_entry *)entry;
    if (!e) {
        PR_ERR("handle is NULL");
        return -2;
    }
    int rc = jrpc_create_request(req, e->name, s_req_id++);
    if (rc != 0) {
        PR_ERR("jrpc_create_request error. [%d] ", rc);
        return rc;
    }
    rc = jrpc_write_string(req, JRPC_PARAMS, RPC_FIELD_PARAM, (const char *)data);
    if (rc != 0) {
        PR_ERR("jrpc_write_string error. [%d] ", rc);
        jrpc_free(req);
        return rc;
    }
    rc = jrpc_write_int(req, JRPC_PARAMS, RPC_FIELD_SEQ, (int)seq);
    if (rc != 0) {
        PR_ERR("jrpc_write_int error. [%d] ", rc);
        jrpc_free(req);
        return rc;
    }
    return 0;
}

int lan_simple_mq_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        return 0;
    s_mag = (mq_mag *)pal_calloc(1, sizeof(mq_mag));
    if (!s_mag) {
        PR_ERR("Malloc error");
        return -3;
    }
    return 0;
}

int lan_simple_mq_add_recv_service(const lan_mq_recv_service *svc)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag) {
        PR_ERR("module is Uninit ");
        return -2;
    }
    if (!svc || !name_ok(svc->name) || !svc->handler || !side_ok(svc->mode)) {
        PR_ERR("Invalid Param");
        return -2;
    }
    recv_entry *e = (recv_entry *)pal_calloc(1, sizeof(recv_entry));
    if (!e) {
        PR_ERR("Malloc error");
        return -3;
    }
    memcpy(e->name, svc->name, LAN_MQ_NAME_MAX);
    e->mode = svc->mode;
    e->handler = svc->handler;
    e->user = svc->user;
    int rc = kora_rpc_method_register(e->name, lan_simple_mq_recv_cb, e);
    if (rc != 0) {
        PR_ERR("kora_rpc_method_register error:%d", rc);
        pal_free(e);
        return rc;
    }
    e->next = s_mag->recvs;
    s_mag->recvs = e;
    PR_DEBUG("lan_simple_mq_add_recv_service: %s", e->name);
    return 0;
}

int lan_simple_mq_add_send_service(const lan_mq_send_service *svc, void **handle)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag) {
        PR_ERR("module is Uninit ");
        return -2;
    }
    if (!svc || !handle || !name_ok(svc->name) || !side_ok(svc->direction)) {
        PR_ERR("Invalid Param");
        return -2;
    }
    send_entry *e = (send_entry *)pal_calloc(1, sizeof(send_entry));
    if (!e) {
        PR_ERR("Malloc error");
        return -3;
    }
    memcpy(e->name, svc->name, LAN_MQ_NAME_MAX);
    e->direction = svc->direction;
    lan_msg_type_desc d;
    memset(&d, 0, sizeof(d));
    d.to_jrpc = lan_simple_mq_msg2json;
    d.to_jrpc_user = e;
    d.merge = svc->merge;
    d.merge_user = svc->merge_user;
    d.result = svc->result;
    d.free_cb = svc->free_cb;
    d.try_failed = svc->try_failed;
    int rc = lan_msg_reli_trans_add_type(&d, &e->type);
    if (rc != 0) {
        PR_ERR("lan_msg_reli_trans_add_type err:%d", rc);
        pal_free(e);
        return rc;
    }
    e->next = s_mag->sends;
    s_mag->sends = e;
    *handle = e;
    PR_DEBUG("lan_simple_mq_add_send_service: %s", e->name);
    return 0;
}

int lan_simple_mq_send(void *handle, const char *peer_id, char *text, void *arg)
{
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_mag) {
            PR_ERR("module is Uninit ");
            return -2;
        }
    }
    if (!peer_id || !text) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (!handle) {
        PR_ERR("handle is NULL");
        return -2;
    }
    send_entry *e = (send_entry *)handle;
    const char *to = peer_id;
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_node master;
    memset(&master, 0, sizeof(master));
    lan_cluster_base_master_get(&role, &master);
    if (e->direction == LAN_MQ_NODE_TO_MASTER)
        to = master.id;
    int rc;
    if (e->direction == LAN_MQ_MASTER_TO_NODE && role == LAN_CLUSTER_ROLE_MASTER && strcmp(to, master.id) != 0)
        rc = lan_msg_reli_send_or_wait(e->type, to, text, arg); // a gateway not yet a member waits for it
    else
        rc = lan_msg_reli_send(e->type, to, text, arg);
    if (rc != 0)
        PR_ERR("lan_msg_reli_send err:%d", rc);
    return rc;
}

void lan_simple_mq_deinit(void)
{
    lan_dp_report_deinit(); // its modules hold service handles
    lan_msg_reli_trans_deinit(); // its queues refer to the services' types
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_mag)
        return;
    while (s_mag->sends) {
        send_entry *e = s_mag->sends;
        s_mag->sends = e->next;
        lan_msg_reli_trans_free_type(e->type);
        pal_free(e);
    }
    while (s_mag->recvs) {
        recv_entry *e = s_mag->recvs;
        s_mag->recvs = e->next;
        kora_rpc_method_unregister(e->name);
        pal_free(e);
    }
    pal_free(s_mag);
    s_mag = nullptr;
    s_req_id = 0;
}
