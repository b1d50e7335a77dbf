// Query messages by device class: lights and switches of the standard scheme read their DPs with
// SIG Get messages, everything else with the vendor query.
#include "dp_get.h"

#include "dp_control.h"
#include "pal_log.h"

#include <string.h>

namespace {

struct mesh_dp_get_row {
    uint8_t dp_id;
    uint32_t model_id;
    int (*init)(mesh_model_msg *msg);
};

const mesh_dp_get_row LIGHT_GET[] = {
    {1, MESH_MODEL_ONOFF, dp_get_onoff_msg_init},
    {3, MESH_MODEL_LIGHTNESS, dp_get_lightness_msg_init},
    {4, MESH_MODEL_CTL_TEMP, dp_get_ctl_temp_msg_init},
    {5, MESH_MODEL_HSL, dp_get_hsl_msg_init},
};

const mesh_dp_get_row SWITCH_GET[] = {
    {1, MESH_MODEL_ONOFF, dp_get_onoff_msg_init}, {2, MESH_MODEL_ONOFF, dp_get_onoff_msg_init},
    {3, MESH_MODEL_ONOFF, dp_get_onoff_msg_init}, {4, MESH_MODEL_ONOFF, dp_get_onoff_msg_init},
    {5, MESH_MODEL_ONOFF, dp_get_onoff_msg_init}, {6, MESH_MODEL_ONOFF, dp_get_onoff_msg_init},
};

int get_init(mesh_model_msg *msg, uint32_t opcode)
{
    msg->opcode = opcode;
    msg->len = 0;
    return 0;
}

template <size_t N> const mesh_dp_get_row *find(const mesh_dp_get_row (&t)[N], uint8_t dp)
{
    for (const mesh_dp_get_row &r : t)
        if (r.dp_id == dp)
            return &r;
    return nullptr;
}

} // namespace

int dp_get_onoff_msg_init(mesh_model_msg *msg) { return get_init(msg, 0x8201); }
int dp_get_lightness_msg_init(mesh_model_msg *msg) { return get_init(msg, 0x824B); }
int dp_get_ctl_temp_msg_init(mesh_model_msg *msg) { return get_init(msg, 0x8261); }
int dp_get_hsl_msg_init(mesh_model_msg *msg) { return get_init(msg, 0x826D); }

int dp_get_vendor_msg_init(mesh_model_msg *msg, uint8_t dp_id)
{
    uint8_t id = dp_id;
    return dp_get_vendor_multi_msg_init(msg, 0x01, &id, 1);
}

int dp_get_vendor_multi_msg_init(mesh_model_msg *msg, uint8_t kind, const uint8_t *ids, uint32_t count)
{
    if (!msg || (count && !ids) || count + 2 > 255)
        return -1;
    msg->model_id = MESH_MODEL_VENDOR;
    msg->opcode = MESH_VENDOR_OP(0xCC);
    msg->payload[0] = kind;
    msg->payload[1] = (uint8_t)count;
    if (count)
        memcpy(msg->payload + 2, ids, count);
    msg->len = (uint16_t)(count + 2);
    return 0;
}

int dp_get_attr_msg_init(mesh_model_msg *msg)
{
    msg->model_id = MESH_MODEL_VENDOR;
    msg->opcode = MESH_VENDOR_OP(0xCC);
    msg->payload[0] = 0x80;
    msg->payload[1] = 0x00;
    msg->len = 2;
    return 0;
}

int dp_get_msg_build(uint16_t *addr, uint8_t dp_id, mesh_model_msg *msg)
{
    if (!addr || !msg)
        return 1;
    uint16_t pk = mesh_adapter_pk_type_get(*addr & 0xFFF8, nullptr);
    if (mesh_pk_type_is_std(pk)) {
        const mesh_dp_get_row *r = nullptr;
        int cat = mesh_pk_type_category(pk);
        if (cat == MESH_PK_CAT_LIGHT) {
            PR_DEBUG("light data get dp");
            r = find(LIGHT_GET, dp_id);
        } else if (cat == MESH_PK_CAT_SWITCH) {
            PR_DEBUG("switch data get dp");
            r = find(SWITCH_GET, dp_id);
        } else {
            return 1;
        }
        if (r) {
            msg->model_id = r->model_id;
            if (r->init(msg) != 0) {
                PR_ERR("mesh get dp err:%04x\r\n", *addr);
                return 1;
            }
            if (cat == MESH_PK_CAT_SWITCH)
                *addr = (uint16_t)(*addr + dp_id - 1);
            return 0;
        }
    }
    PR_DEBUG("default2vendor get dp");
    if (dp_get_vendor_msg_init(msg, dp_id) != 0) {
        PR_ERR("mesh get vendor error :%04x\r\n", *addr);
        return 1;
    }
    return 0;
}

// ---- queued queries ----

#include "kora_mesh_utils.h"
#include "mesh_reliable.h"
#include "pal_system.h"
#include "smart_frame.h"

namespace {

struct dp_get_item {
    mesh_model_msg msg;
    uint16_t dst;
    uint16_t pk_type;
};

void dp_get_item_send(void *user)
{
    dp_get_item *it = (dp_get_item *)user;
    mesh_hal_model_msg_send(it->dst, it->dst & 0xFFF8, &it->msg, nullptr, it->pk_type);
}

void dp_get_item_free(void *user) { pal_free(user); }

void query_queue(int prio_flag, dp_get_item *it)
{
    reliable_trans_item req =
        mesh_reliable_req(prio_flag ? 0 : 2, it, dp_get_item_free, dp_get_item_send, 0, 1, MESH_RELIABLE_PAUSE_MS);
    mesh_reliable_add(&req);
}

dp_get_item *item_new()
{
    dp_get_item *it = (dp_get_item *)pal_malloc(sizeof(*it));
    if (!it) {
        PR_DEBUG("malloc error");
        return nullptr;
    }
    memset(it, 0, sizeof(*it));
    return it;
}

void multi_query(int prio_flag, uint16_t addr, uint8_t kind, const uint8_t *ids, uint32_t count, uint16_t pk)
{
    dp_get_item *it = item_new();
    if (!it)
        return;
    if (dp_get_vendor_multi_msg_init(&it->msg, kind, ids, count) != 0) {
        PR_ERR("mesh get vendor error :%04x\r\n", addr);
        pal_free(it);
        return;
    }
    PR_DEBUG("mesh addr %4x comm query dp", addr);
    it->dst = addr;
    it->pk_type = pk;
    query_queue(prio_flag, it);
}

} // namespace

void dp_get_single_query(int prio_flag, uint16_t addr, uint8_t dp_id, uint16_t pk_type)
{
    dp_get_item *it = item_new();
    if (!it)
        return;
    uint16_t dst = addr;
    if (dp_get_msg_build(&dst, dp_id, &it->msg) != 0) {
        pal_free(it);
        return;
    }
    it->dst = dst;
    it->pk_type = pk_type;
    query_queue(prio_flag, it);
}

void dp_get_comm_query(int prio_flag, uint16_t addr, const uint8_t *ids, uint32_t count, uint16_t pk_type)
{
    multi_query(prio_flag, addr, 0x05, ids, count, pk_type);
}

void dp_get_vendor_multi_query(int prio_flag, uint16_t addr, const uint8_t *ids, uint32_t count, uint16_t pk_type)
{
    multi_query(prio_flag, addr, 0x01, ids, count, pk_type);
}

void mesh_adapter_dp_query(const recv_dp_query *q)
{
    if (!q || !q->cid)
        return;
    uint32_t a = 0;
    kora_mesh_hex_str_to_u32(q->cid, (uint32_t)strlen(q->cid), &a);
    uint16_t addr = (uint16_t)a, ext = 0;
    uint16_t pk = mesh_adapter_pk_type_get(addr, &ext);
    PR_DEBUG("dev get dp pk_type = %4x, ext_uddd=%4x", pk, ext);
    int prio = q->cmd_tp == DP_QUERY_KIND_DAEMON;
    if ((ext & 0x0800) || addr == 0xFFFF) {
        int n = ((pk & 0x0800) && pk != MESH_PK_TYPE_NONE) ? 4 : 1;
        for (int i = 0; i < n; i++)
            dp_get_comm_query(prio, addr, q->dpid, q->cnt, pk);
        return;
    }
    for (uint32_t i = 0; i < q->cnt; i++)
        dp_get_single_query(prio, addr, q->dpid[i], pk);
}
