// The cloud's node configuration ("mesh_dev_config"): a node's proxy or relay feature switched
// through the mesh reliable queue, one request at a time, answered within 5 s with the request's
// message id and a result (0 as asked, 1 other values, 2 no answer); and the timed proxy command.
#include "rapid_prov.h"

#include "rapid_prov_priv.h"

#include "dp_control.h"
#include "mesh_attr_proc.h"
#include "mesh_reliable.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_sw_timer.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

constexpr uint32_t JOB_TIMEOUT_MS = 5000;
constexpr uint32_t PRIO = 4, RESEND_S = 1, SENDS = 3;
constexpr uint8_t PROXY_FIRST = 0x07;
constexpr uint32_t OP_RELAY_SET = 0x8027, OP_RELAY_STATUS = 0x8028;

struct mesh_dev_config_job {
    GW_TM_MSG_S *tm;
    uint32_t msg_id;
};

std::mutex s_job_mu;
mesh_dev_config_job *s_job = nullptr;

struct mesh_dev_config_cmd {
    mesh_model_msg msg;
    uint16_t node;
    uint16_t pk_type;
    uint8_t key[16];
    uint32_t msg_id;
    bool relay;
};

void cmd_free(void *user)
{
    if (user)
        memset(user, 0, sizeof(mesh_dev_config_cmd));
    pal_free(user);
}

uint16_t primary(uint16_t node) { return (uint16_t)(node & ~7u); }

void cmd_send(void *user)
{
    mesh_dev_config_cmd *c = (mesh_dev_config_cmd *)user;
    if (c->relay)
        mesh_hal_cfg_msg_send(c->node, primary(c->node), &c->msg, c->key, c->pk_type);
    else
        mesh_hal_model_msg_send(c->node, primary(c->node), &c->msg, nullptr, c->pk_type);
}

bool cmd_match(void *user, void *msg)
{
    const mesh_dev_config_cmd *c = (const mesh_dev_config_cmd *)user;
    const mesh_rsp_msg *r = (const mesh_rsp_msg *)msg;
    if (!r || !r->msg || r->src != c->node)
        return false;
    if (c->relay)
        return r->kind == MESH_RSP_RELAY && r->msg->opcode == OP_RELAY_STATUS;
    return r->kind == MESH_RSP_VENDOR && r->msg->len >= 1 && r->msg->payload[0] == PROXY_FIRST;
}

// The pending job taken out under the mutex; its timer released outside it (a time-out that
// fires meanwhile waits for the mutex and then finds no job of its own).
mesh_dev_config_job *job_take(GW_TM_MSG_S *only)
{
    std::lock_guard<std::mutex> g(s_job_mu);
    mesh_dev_config_job *j = s_job;
    if (!j || (only && j->tm != only))
        return nullptr;
    s_job = nullptr;
    return j;
}

void job_end(mesh_dev_config_job *j)
{
    if (!j)
        return;
    GW_THREAD_POOL_HDL_S *pool = rapid_prov_pool_get();
    if (j->tm && pool) {
        gw_thread_pool_stop_tm_msg(pool, j->tm);
        gw_thread_pool_release_tm_msg(pool, j->tm);
    }
    pal_free(j);
}

bool cmd_response(void *user, void *msg)
{
    const mesh_dev_config_cmd *c = (const mesh_dev_config_cmd *)user;
    const mesh_model_msg *m = ((const mesh_rsp_msg *)msg)->msg;
    bool same = c->relay ? m->len >= 2 && !memcmp(m->payload, c->msg.payload, 2)
                         : m->len >= 3 && !memcmp(m->payload + 1, c->msg.payload + 1, 2);
    if (same)
        job_end(job_take(nullptr));
    return mesh_set_reply(c->msg_id, same ? 0 : 1) == 0;
}

void mesh_dev_config_timeout(GW_TM_MSG_S *tm)
{
    mesh_dev_config_job *j = job_take(tm);
    if (!j)
        return;
    mesh_set_reply(j->msg_id, 2);
    j->tm = nullptr; // released here, on its own thread
    gw_thread_pool_release_tm_msg(rapid_prov_pool_get(), tm);
    pal_free(j);
}

int cmd_queue(uint32_t msg_id, uint16_t node, int on, bool relay)
{
    mesh_dev_config_cmd *c = (mesh_dev_config_cmd *)pal_malloc(sizeof(mesh_dev_config_cmd));
    if (!c) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    memset(c, 0, sizeof(*c));
    c->node = node;
    c->pk_type = mesh_adapter_pk_type_get(primary(node), nullptr);
    c->msg_id = msg_id;
    c->relay = relay;
    if (relay) {
        mesh_adapter_dev_key_get(primary(node), c->key);
        c->msg.opcode = OP_RELAY_SET;
        c->msg.payload[0] = on ? 1 : 0;
        c->msg.payload[1] = on ? 0x04 : 0x00;
        c->msg.len = 2;
        PR_NOTICE("mesh_set_dev_relay: nodeid=%04x, enable=%d", node, on);
    } else {
        c->msg.model_id = MESH_MODEL_VENDOR;
        c->msg.opcode = MESH_VENDOR_OP(0xC9);
        c->msg.payload[0] = PROXY_FIRST;
        c->msg.payload[1] = 0x00;
        c->msg.payload[2] = on ? 1 : 0;
        c->msg.len = 3;
        PR_NOTICE("mesh_set_dev_proxy: nodeid=%04x, enable=%d", node, on);
    }
    reliable_trans_item req = mesh_reliable_req(PRIO, c, cmd_free, cmd_send, RESEND_S, SENDS, MESH_RELIABLE_PAUSE_MS);
    req.match = cmd_match;
    req.response = cmd_response;
    return mesh_reliable_add(&req);
}

bool number_of(const cJSON *req, const char *key, double *out)
{
    const cJSON *v = cJSON_GetObjectItem(req, key);
    if (!cJSON_IsNumber(v))
        return false;
    *out = v->valuedouble;
    return true;
}

} // namespace

int mesh_dev_config_handle(cJSON *req)
{
    if (!req)
        return -2;
    double msg_id = 0, node_id = 0;
    if (!number_of(req, "msgId", &msg_id) || !number_of(req, "nodeId", &node_id))
        return -8;
    uint16_t node = (uint16_t)node_id;
    char id[8];
    snprintf(id, sizeof id, "%04x", node);
    if (node_id < 0 || node_id > 0xFFFF || !kora_iot_get_dev_if(id)) {
        PR_ERR("dev_id:%s not found", id);
        return -6;
    }
    const cJSON *proxy = cJSON_GetObjectItem(req, "proxy"), *relay = cJSON_GetObjectItem(req, "relay");
    bool is_relay;
    int on;
    if (cJSON_IsBool(proxy)) {
        is_relay = false;
        on = cJSON_IsTrue(proxy);
    } else if (cJSON_IsBool(relay)) {
        is_relay = true;
        on = cJSON_IsTrue(relay);
    } else {
        return 0;
    }
    GW_THREAD_POOL_HDL_S *pool = rapid_prov_pool_get();
    std::lock_guard<std::mutex> g(s_job_mu);
    if (s_job) {
        PR_ERR("job is running, please wait!");
        return -1;
    }
    mesh_dev_config_job *j = (mesh_dev_config_job *)pal_malloc(sizeof(mesh_dev_config_job));
    if (!j) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    j->tm = nullptr;
    j->msg_id = (uint32_t)msg_id;
    int rt = pool ? gw_thread_pool_cr_tm_msg_hand(pool, mesh_dev_config_timeout, nullptr, &j->tm) : -2;
    if (rt == 0)
        rt = gw_thread_pool_start_tm_msg(pool, j->tm, JOB_TIMEOUT_MS, TIMER_ONCE);
    if (rt != 0) {
        PR_ERR("mesh dev config timer err:%d", rt);
        if (j->tm)
            gw_thread_pool_release_tm_msg(pool, j->tm);
        pal_free(j);
        return rt;
    }
    s_job = j;
    if (is_relay)
        mesh_set_dev_relay(j->msg_id, node, on);
    else
        mesh_set_dev_proxy(j->msg_id, node, on);
    return 0;
}

int mesh_set_dev_proxy(uint32_t msg_id, uint16_t node, int on) { return cmd_queue(msg_id, node, on, false); }

int mesh_set_dev_relay(uint32_t msg_id, uint16_t node, int on) { return cmd_queue(msg_id, node, on, true); }

int mesh_set_reply(uint32_t msg_id, int code)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        PR_ERR("qx_cJSON_CreateObject Fail");
        return -7;
    }
    cJSON_AddStringToObject(o, "reqType", "mesh_dev_config");
    cJSON_AddNumberToObject(o, "msgId", msg_id);
    cJSON_AddNumberToObject(o, "ret", code);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text) {
        PR_ERR("qx_cJSON_PrintUnformatted Fail");
        return -7;
    }
    int rt = mqc_app_ext_proto_data_rept(text, 1);
    if (rt != 0)
        PR_ERR("mqc_app_ext_proto_data_rept Fail, rt=%d", rt);
    PR_NOTICE("mesh_set_reply:%s", text);
    cJSON_free(text);
    return rt;
}

void mesh_relay_status_recv(uint16_t src, const mesh_model_msg *msg)
{
    mesh_rsp_msg r = {MESH_RSP_RELAY, src, msg};
    reliable_trans_rsp_handle(mesh_reliable_queue_get(), &r);
}

int mesh_set_dev_proxy_timed(uint16_t addr, uint16_t value)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(0xC9);
    m.payload[0] = PROXY_FIRST;
    m.payload[1] = 0x01;
    m.payload[2] = (uint8_t)value;
    m.payload[3] = (uint8_t)(value >> 8);
    m.len = 4;
    uint8_t key[16];
    mesh_adapter_dev_key_get(addr, key);
    int rt = mesh_reliable_send_async(addr, addr, &m, key, mesh_adapter_pk_type_get(addr, nullptr), PRIO,
                                      MESH_HAL_PATH_MODEL);
    memset(key, 0, sizeof key);
    return rt;
}

void mesh_dev_config_sample_run(void)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    cJSON_AddStringToObject(o, "reqType", "mesh_dev_config");
    cJSON_AddNumberToObject(o, "msgId", 1);
    cJSON_AddNumberToObject(o, "nodeId", 568);
    cJSON_AddTrueToObject(o, "proxy");
    cJSON_AddTrueToObject(o, "relay");
    mesh_dev_config_handle(o);
    cJSON_Delete(o);
}

void mesh_dev_config_reset(void) { job_end(job_take(nullptr)); }

GW_TM_MSG_S *mesh_dev_config_tm_get(void)
{
    std::lock_guard<std::mutex> g(s_job_mu);
    return s_job ? s_job->tm : nullptr;
}
