// Scene switches and scene panels: button bindings written into the devices, and the group
// relation of remote dimmable switches.
#include "kora_z3_sce_switch.h"
#include "uni_utilities.h"

#include "iot_httpc.h"
#include "kora_z3_attr.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_grp_scene.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"
#include "thread_pool_temp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

namespace {

std::mutex s_ops_mu;
z3_sce_switch_ops s_ops = {};

int id_to_eui(const char *dev_id, uint8_t eui[8])
{
    if (!dev_id || strlen(dev_id) != 16)
        return -1;
    for (int i = 0; i < 16; i++)
        if (!strchr("0123456789abcdefABCDEF", dev_id[i]))
            return -1;
    for (int i = 0; i < 8; i++) {
        char b[3] = {dev_id[2 * i], dev_id[2 * i + 1], 0};
        eui[7 - i] = (uint8_t)strtoul(b, nullptr, 16);
    }
    return 0;
}

// A decimal id text of at most max: 0, else -1.
int num_of(const char *text, uint32_t max, uint32_t *out)
{
    if (!text || !*text || strspn(text, "0123456789") != strlen(text))
        return -1;
    unsigned long v = strtoul(text, nullptr, 10);
    if (v > max)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

int relation_send(const char *dev_id, const cJSON *obj)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (id_to_eui(dev_id, m.eui64) != 0)
        return -8;
    uint8_t buf[Z3_GRP_RELATION_MAX] = {0};
    uint32_t len = 0;
    int r = remote_dimmable_scene_get_group_relation(obj, buf, sizeof buf, &len);
    if (r != 0) {
        PR_ERR("remote_dimmable_scene_get_group_relation error: %d", r);
        return -8;
    }
    m.cluster_id = 0x0004;
    m.cmd_type = 2;
    m.cmd_id = 0xF0;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data_len = (uint16_t)len;
    m.data = buf;
    r = kora_z3_zcl_send(&m);
    if (r != 0)
        PR_ERR("Z3 send group relationship error: %d", r);
    return r;
}

struct panel_step {
    const char *dev_id;
    uint16_t gid;
    uint8_t sid;
    const char *name;
    uint8_t ep;
    uint8_t ext[2];
    uint8_t ext_len;
};

int panel_send(void *arg)
{
    const panel_step *s = (const panel_step *)arg;
    return kora_z3_sce_set(s->dev_id, 0x00, s->gid, s->sid, 0, s->name, s->ext_len ? s->ext : nullptr,
                           s->ext_len, s->ep);
}

GW_THREAD_POOL_TEMP_HDL_S *s_fetch_hdl = nullptr;
std::mutex s_fetch_mu;

void fetch_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    char *id = (char *)arg;
    remote_dimmable_scene_group_fetch(id);
    free(id);
}

} // namespace

void kora_z3_sce_switch_set_ops(const z3_sce_switch_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    s_ops = ops ? *ops : z3_sce_switch_ops{};
}

int kora_z3_scene_btn_bind_send(uint32_t uddd2, int kind, const recv_raw_dp_cmd *cmd, z3_zcl_msg *msg)
{
    if (kind != 0 || !cmd || !msg || !kora_z3_uddd2_scene_e000_support(uddd2))
        return -4;
    if (cmd->dpid != Z3_BTN_BIND_DP) {
        PR_ERR("don't support dp.");
        return -4;
    }
    if (cmd->len > Z3_BTN_BIND_MAX) {
        PR_ERR("button bind data of %d bytes is too long", (int)cmd->len);
        return -1;
    }
    PR_DEBUG("Standart DP15 Data Down Send.");
    uint8_t buf[Z3_BTN_BIND_MAX];
    memcpy(buf, cmd->data, cmd->len);
    msg->cluster_id = Z3_CLUSTER_SCENE_SWITCH;
    msg->cmd_id = 0xE1;
    msg->cmd_type = 2;
    msg->dst_endpoint = 1;
    msg->data_len = (uint16_t)cmd->len;
    msg->data = buf;
    int r = kora_z3_zcl_send(msg);
    msg->data = nullptr; // the bytes lived on this call's stack
    return r == 0 ? 0 : -1;
}

int kora_z3_scene_btn_bind_report(const z3_zcl_msg *msg, const char *dev_id, uint16_t len, const uint8_t *payload)
{
    if (!msg || !dev_id || msg->cluster_id != Z3_CLUSTER_SCENE_SWITCH)
        return -4;
    subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
    if (!dev || !kora_z3_uddd2_scene_e000_support(dev->uddd2))
        return -4;
    uint8_t v[32];
    int32_t n = 0;
    if (!payload || kora_z3_GetAttributerVal(payload, len, 0x0001, v, sizeof v, &n, msg->cmd_id) != 0 || n < 1) {
        PR_ERR("KORA_ZCL_COMMON_PRIVATE_CLUSTER_ID Don't support this attr.");
        return -4;
    }
    uint8_t result;
    if (v[0] == 1) {
        PR_DEBUG("button bind group and scene success");
        result = 0;
    } else {
        PR_DEBUG("button bind group and scene fail");
        result = 1;
    }
    int r = kora_z3_dev_dp_report_sync(dev_id, Z3_BTN_BIND_DP, (const void *)&result, 1, 3);
    if (r != 0)
        PR_ERR("report_dev_dp_raw_sync op_ret:%d", r);
    return r;
}

int kora_z3_composite_sce_value(const ENGR_SCE_BIND_S *item, uint8_t out[Z3_COMPOSITE_VAL_LEN])
{
    uint32_t g = 0, s = 0;
    if (!item || num_of(item->gid, 0xFFFFFFFFu, &g) != 0 || num_of(item->sid, 0xFFFFFFFFu, &s) != 0)
        return -1;
    memset(out, 0, Z3_COMPOSITE_VAL_LEN);
    uni_put_be32(out, (uint32_t)item->btn_id);
    uni_put_be32(out + 4, g);
    uni_put_be32(out + 8, s);
    size_t n = strnlen(item->rule_name, sizeof item->rule_name);
    memcpy(out + 12, item->rule_name, n < 5 ? n : 5);
    return 0;
}

int kora_z3_composite_sce_send(const char *dev_id, const ENGR_SCE_BIND_S *items, int num, int dp_id)
{
    PR_DEBUG("kora_engineer_composite_sce_set");
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return -1;
    }
    z3_sce_switch_ops ops;
    {
        std::lock_guard<std::mutex> g(s_ops_mu);
        ops = s_ops;
    }
    if (!ops.composite_dp_send || (!items && num > 0))
        return -1;
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (id_to_eui(dev_id, m.eui64) != 0)
        return -1;
    m.profile_id = 0x0104;
    m.src_endpoint = 1;
    for (int i = 0; i < num; i++) {
        recv_raw_dp_cmd *c = (recv_raw_dp_cmd *)calloc(1, sizeof(recv_raw_dp_cmd) + Z3_COMPOSITE_VAL_LEN);
        if (!c) {
            PR_ERR("Malloc error");
            return -1;
        }
        c->cid = (char *)dev_id;
        c->dpid = (uint8_t)dp_id;
        c->len = Z3_COMPOSITE_VAL_LEN;
        int r = kora_z3_composite_sce_value(&items[i], c->data);
        if (r == 0)
            r = ops.composite_dp_send(dev->uddd, c, 0, &m);
        free(c);
        if (r != 0) {
            PR_ERR("kora_engineer_composite_sce_set error");
            return -1;
        }
    }
    return 0;
}

int kora_z3_sce_panel_bind(const char *dev_id, const ENGR_SCE_BIND_S *items, uint32_t num)
{
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return -1;
    }
    if (!items && num)
        return -1;
    uint32_t uddd = dev->uddd;
    int r = kora_z3_grp_sce_req_begin();
    if (r != 0)
        return r;
    static bool seeded = false;
    if (!seeded) {
        srand((unsigned)time(nullptr));
        seeded = true;
    }
    for (uint32_t i = 0; i < num && r == 0; i++) {
        const ENGR_SCE_BIND_S *it = &items[i];
        uint32_t g = 0, s = 0;
        if (num_of(it->gid, 0xFFFF, &g) != 0 || num_of(it->sid, 0xFF, &s) != 0) {
            PR_ERR("bad group or scene id: %s %s", it->gid, it->sid);
            r = -1;
            break;
        }
        PR_DEBUG("devId:%s,button:%d,grpId:%s,sceId:%s,sceName:%s", dev_id, it->btn_id, it->gid, it->sid,
                 it->rule_name);
        panel_step st = {dev_id, (uint16_t)g, (uint8_t)s, it->rule_name, (uint8_t)it->btn_id, {0, 0}, 0};
        if (uddd & (1u << 4)) {
            uint16_t v = (uint16_t)it->btn_id;
            if (uddd == 0x01000A18)
                v = (uint16_t)((it->btn_id & 0xFF) | (rand() & 0xFF) << 8);
            st.ext[0] = (uint8_t)v;
            st.ext[1] = (uint8_t)(v >> 8);
            st.ext_len = 2;
            st.ep = 1;
        }
        int w = 0;
        r = kora_z3_grp_sce_await(Z3_SYN_PANEL, dev_id, Z3_PANEL_WAIT_MS, panel_send, &st, &w);
        if (r != 0) {
            PR_ERR("WaitSemaphore err:%d", r);
            break;
        }
        r = w;
        PR_DEBUG("sce panel devId:%s,button:%d,grpId:%s,sceId:%s,sceName:%s ret %d", dev_id, it->btn_id, it->gid,
                 it->sid, it->rule_name, r);
        if (r != 0)
            PR_ERR("sce panel err:%d", r);
    }
    kora_z3_grp_sce_req_end();
    return r;
}

int remote_dimmable_scene_get_group_relation(const cJSON *obj, uint8_t *buf, uint32_t size, uint32_t *len)
{
    if (!obj || !buf || !len) {
        PR_ERR("remote_dimmable_scene_get_group_relation params invailed");
        return -2;
    }
    const cJSON *locals = cJSON_GetObjectItem(obj, "locals");
    if (!cJSON_IsArray(locals)) {
        PR_ERR("locals params invailed");
        return -8;
    }
    int cnt = cJSON_GetArraySize(locals);
    if (cnt <= 0) {
        PR_ERR("grp_cnt params invailed");
        return -8;
    }
    if ((uint32_t)cnt * 3 + 1 >= size || cnt > 255) {
        PR_ERR("buffer not have enough space");
        return -2;
    }
    uint8_t tmp[256 * 3 + 1];
    tmp[0] = (uint8_t)cnt;
    for (int i = 0; i < cnt; i++) {
        const cJSON *e = cJSON_GetArrayItem(locals, i);
        if (!cJSON_IsObject(e)) {
            PR_ERR("p_local params invailed");
            return -8;
        }
        const cJSON *id = cJSON_GetObjectItem(e, "localId");
        const cJSON *ord = cJSON_GetObjectItem(e, "order");
        uint32_t v = 0;
        if (!cJSON_IsString(id) || !cJSON_IsNumber(ord) || num_of(id->valuestring, 0xFFFF, &v) != 0) {
            PR_ERR("p_localId  or p_order params invailed");
            return -8;
        }
        tmp[1 + 3 * i] = (uint8_t)v;
        tmp[2 + 3 * i] = (uint8_t)(v >> 8);
        tmp[3 + 3 * i] = (uint8_t)ord->valueint;
    }
    // Nothing is written before the whole array was checked.
    memcpy(buf, tmp, 1 + 3 * (uint32_t)cnt);
    *len += 1 + 3 * (uint32_t)cnt;
    return 0;
}

int kora_z3_local_group_relation_cb(cJSON *req)
{
    const cJSON *node = cJSON_GetObjectItem(req, "nodeId");
    uint8_t eui[8];
    if (!cJSON_IsString(node) || id_to_eui(node->valuestring, eui) != 0) {
        PR_ERR("nodeId params invailed");
        return -8;
    }
    return relation_send(node->valuestring, req);
}

int kora_z3_local_group_relation_reg(void)
{
    return mqc_app_reg_ext_proto(Z3_GRP_RELATION_REQ, kora_z3_local_group_relation_cb);
}

int remote_dimmable_scene_group_fetch(const char *dev_id)
{
    uint8_t eui[8];
    if (id_to_eui(dev_id, eui) != 0)
        return -1;
    char body[128];
    snprintf(body, sizeof body, "{\"nodeId\":\"%s\",\"type\":0}", dev_id);
    cJSON *res = nullptr;
    int r = iot_httpc_gw_common_post(Z3_GRP_RELATION_API, "1.0", body, nullptr, &res);
    if (r != 0 || !res) {
        PR_ERR("remote_dimmable_scene_group_retry error:%d, data:%s", r, body);
        cJSON_Delete(res);
        return -1;
    }
    r = relation_send(dev_id, res);
    cJSON_Delete(res);
    return r;
}

int remote_dimmable_scene_group_retry(const char *dev_id)
{
    uint8_t eui[8];
    if (id_to_eui(dev_id, eui) != 0)
        return -1;
    std::lock_guard<std::mutex> g(s_fetch_mu);
    if (!s_fetch_hdl && gw_thread_pool_temp_get(&s_fetch_hdl) != 0) {
        s_fetch_hdl = nullptr;
        PR_ERR("gw_thread_pool_temp_get fail");
        return -1;
    }
    char *id = strdup(dev_id);
    if (!id)
        return -1;
    if (gw_thread_pool_temp_add(s_fetch_hdl, fetch_job, id) != 0) {
        free(id);
        return -1;
    }
    return 0;
}
