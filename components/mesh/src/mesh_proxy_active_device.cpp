// Fittings activation: the node's request posted to the cloud on the reliable report queue, and
// the cloud's outcome answered to the node.
#include "mesh_proxy_active_device.h"

#include "dp_control.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "mesh_attr_proc.h"
#include "mesh_reliable.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

namespace {

constexpr const char *API_REPORT = "kora.device.fittings.active.report";
constexpr const char *API_CHECK = "kora.device.fittings.active.check";
constexpr const char *API_VER = "2.0";
constexpr uint8_t REQ_FIRST = 0x90, KIND_REPORT = 1, KIND_CHECK = 3;
constexpr uint32_t OP_ANSWER = 0xCAD007;
constexpr int ERR_BUSINESS_LOW = -2318, ERR_BUSINESS_HIGH = -2048;
constexpr uint32_t BODY_MAX = 128;

struct mesh_fittings_req {
    uint16_t node;
    uint8_t kind;
    uint8_t s1[2];
    uint8_t group;
    uint8_t mac[6];
    const char *api;
};

void mesh_fittings_ctx_free(void *p) { pal_free(p); }

int queue(uint16_t node, const uint8_t mac[6], uint8_t group, const uint8_t s1[2], uint8_t kind, const char *api)
{
    mesh_fittings_req *r = (mesh_fittings_req *)pal_malloc(sizeof(mesh_fittings_req));
    if (!r)
        return -3;
    r->node = node;
    r->kind = kind;
    memcpy(r->s1, s1, 2);
    r->group = group;
    memcpy(r->mac, mac, 6);
    r->api = api;
    int rt = gw_reli_http_report_data(mesh_fittings_active_post, mesh_fittings_ctx_free, r, 1);
    if (rt != 0) {
        PR_ERR("fittings report queue err:%d", rt);
        pal_free(r);
    }
    return rt;
}

} // namespace

int mesh_fittings_active_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return -2;
    if (msg->len < 1 || msg->payload[0] != REQ_FIRST)
        return -4;
    char id[8];
    snprintf(id, sizeof id, "%04x", src);
    if (msg->len < MESH_FITTINGS_REQ_LEN) {
        PR_ERR("fittings req drop, src:0x%04x len:%u", src, msg->len);
        return -1;
    }
    if (!kora_iot_is_subdev_exist(id))
        return -1;
    const uint8_t *p = msg->payload;
    if (p[2] == 0)
        mesh_fittings_active_report(src, p + 3, p[9], p + 10);
    else if (p[2] == 2)
        mesh_fittings_active_check(src, p + 3, p[9], p + 10);
    return -4;
}

int mesh_fittings_active_report(uint16_t node, const uint8_t mac[6], uint8_t group, const uint8_t s1[2])
{
    return queue(node, mac, group, s1, KIND_REPORT, API_REPORT);
}

int mesh_fittings_active_check(uint16_t node, const uint8_t mac[6], uint8_t group, const uint8_t s1[2])
{
    return queue(node, mac, group, s1, KIND_CHECK, API_CHECK);
}

int mesh_fittings_active_post(void *data, uint32_t)
{
    const mesh_fittings_req *r = (const mesh_fittings_req *)data;
    mesh_model_msg *m = (mesh_model_msg *)pal_malloc(sizeof(mesh_model_msg));
    if (!m)
        return -3;
    memset(m, 0, sizeof(*m));
    char *body = (char *)m->payload;
    snprintf(body, BODY_MAX,
             "{\"nodeId\":\"%04x\",\"type\":5,\"relation\":{\"mac\":\"%02x%02x%02x%02x%02x%02x\",\"s1\":\"%02x%02x\","
             "\"group\":%d}}",
             r->node, r->mac[0], r->mac[1], r->mac[2], r->mac[3], r->mac[4], r->mac[5], r->s1[0], r->s1[1], r->group);
    PR_DEBUG("post proxy:%s", body);
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(r->api, API_VER, body, &res);
    cJSON_Delete(res);
    if (rt >= ERR_BUSINESS_LOW && rt <= ERR_BUSINESS_HIGH) {
        pal_free(m);
        return rt;
    }
    memset(m->payload, 0, BODY_MAX);
    uint8_t *a = m->payload;
    a[0] = REQ_FIRST;
    a[1] = 0x09;
    a[2] = r->kind;
    a[3] = rt == 0 ? 1 : 0;
    memcpy(a + 4, r->mac, 6);
    a[10] = r->group;
    uint16_t node = (uint16_t)(r->node & ~7u);
    uint16_t pk_type = mesh_adapter_pk_type_get(node, nullptr);
    uint8_t key[16];
    mesh_adapter_dev_key_get(node, key);
    m->model_id = MESH_MODEL_VENDOR;
    m->opcode = OP_ANSWER;
    m->len = 11;
    mesh_reliable_send_async(r->node, node, m, key, pk_type, 2, MESH_HAL_PATH_MODEL);
    memset(key, 0, sizeof(key));
    pal_free(m);
    return rt;
}
