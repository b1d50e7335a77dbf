// DP commands to mesh devices: each DP one message on the reliable queue, resent until the device
// reports the DP back, superseded by a newer command to the same DP; long vendor writes to
// devices that support it as sequenced writes acknowledged by the device. A command that finds
// the NCP taking no commands (restarting, its line closed) is held, its sends uncounted, until the
// NCP takes commands again; one that cannot go out within DP_HOLD_MS fails with a warning.
#include "dp_control.h"

#include "kora_mesh_utils.h"
#include "mesh_reliable.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "subdev_inner_api.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

constexpr uint16_t PK_STRONG_TX = 0x0800;
constexpr uint16_t EXT_SEQ_WRITE = 0x0800;
// A vendor DP payload carries 0x01, id, type and length before the bytes.
constexpr uint32_t DP_BYTES_MAX = PAL_MESH_PAYLOAD_MAX - 4;

// As long as the Zigbee host holds a send through its NCP's restart.
constexpr uint64_t DP_HOLD_MS = 30000;

std::atomic<uint8_t> s_seq{0};

// When a command was first refused by an NCP that takes no commands (0: never).
struct dp_hold {
    uint64_t since_ms;
};

struct dp_cmd_ctx {
    uint8_t dp_id;
    uint8_t sent;
    uint16_t dst;
    mesh_model_msg *msg;
    uint16_t pk_type;
    dp_hold hold;
};

struct dp_seq_ctx {
    uint16_t dst;
    mesh_model_msg *msg;
    uint16_t pk_type;
    uint8_t seq;
    mesh_dp_item item;
    uint8_t *bytes; // raw and string DPs
    dp_hold hold;
};

struct supersede_key {
    uint16_t dst;
    uint8_t dp_id;
};

bool is_group(uint16_t a) { return (a & 0xC000) == 0xC000; }
bool has_bytes(uint8_t type) { return type != MESH_DP_BOOL && type != MESH_DP_VALUE && type != MESH_DP_ENUM && type != MESH_DP_BITMAP; }

void dp_flag_clear(uint16_t dst, uint8_t dp_id)
{
    char id[8];
    snprintf(id, sizeof(id), "%04x", dst & 0xFFF8);
    gw_subdev_dp_clear_flag(id, dp_id);
}

// One try of a queued command: a refusal by an NCP that takes no commands holds it (the queue
// tries again a second later) until DP_HOLD_MS after the first refusal; any other result counts
// as a send.
int dp_send_or_hold(uint16_t dst, const mesh_model_msg *msg, uint16_t pk_type, dp_hold *hold)
{
    int rt = mesh_hal_model_msg_send(dst, dst & 0xFFF8, msg, nullptr, pk_type);
    if (rt != MESH_HAL_NOT_READY) {
        if (hold->since_ms)
            PR_NOTICE("held mesh send to 0x%04x opcode 0x%x sent after %u ms", dst, msg->opcode,
                      (unsigned)(uni_time_get_uptime_ms() - hold->since_ms));
        hold->since_ms = 0;
        return RELIABLE_TRANS_SENT;
    }
    uint64_t now = uni_time_get_uptime_ms();
    if (!hold->since_ms) {
        hold->since_ms = now ? now : 1;
        PR_NOTICE("mesh send to 0x%04x opcode 0x%x held until the NCP takes commands", dst, msg->opcode);
        return RELIABLE_TRANS_HELD;
    }
    if (now - hold->since_ms < DP_HOLD_MS)
        return RELIABLE_TRANS_HELD;
    PR_WARN("held mesh send to 0x%04x opcode 0x%x not sent within %u ms, the command fails", dst, msg->opcode,
            (unsigned)DP_HOLD_MS);
    return RELIABLE_TRANS_GIVE_UP;
}

// ---- plain commands ----

int dp_control_item_send(void *user)
{
    dp_cmd_ctx *c = (dp_cmd_ctx *)user;
    int st = dp_send_or_hold(c->dst, c->msg, c->pk_type, &c->hold);
    if (st == RELIABLE_TRANS_SENT)
        c->sent = 1;
    return st;
}

bool dp_control_item_match(void *user, void *rsp)
{
    const dp_cmd_ctx *c = (const dp_cmd_ctx *)user;
    const mesh_rsp_dp_report *r = (const mesh_rsp_dp_report *)rsp;
    return r->kind == MESH_RSP_DP_REPORT && c->sent && (c->dst & 0xFFF8) == r->node && c->dp_id == r->dp_id;
}

void dp_control_item_free(void *user)
{
    dp_cmd_ctx *c = (dp_cmd_ctx *)user;
    if (!c)
        return;
    pal_free(c->msg);
    pal_free(c);
}

// A queued command to the same DP: gone once it was sent, else sent only once more.
bool dp_control_item_supersede(const reliable_trans_item *item, void *arg)
{
    if (item->free != dp_control_item_free)
        return false;
    const dp_cmd_ctx *c = (const dp_cmd_ctx *)item->user;
    const supersede_key *k = (const supersede_key *)arg;
    if (c->dst != k->dst || c->dp_id != k->dp_id)
        return false;
    if (c->sent)
        return true;
    // The queue hands its own item: cutting its sends is how a delete-by-item visit changes it.
    const_cast<reliable_trans_item *>(item)->resend_times = 1;
    return false;
}

// ---- sequenced writes ----

int dp_control_seq_item_send(void *user)
{
    dp_seq_ctx *c = (dp_seq_ctx *)user;
    return dp_send_or_hold(c->dst, c->msg, c->pk_type, &c->hold);
}

bool dp_control_seq_item_match(void *user, void *rsp)
{
    const dp_seq_ctx *c = (const dp_seq_ctx *)user;
    const mesh_rsp_seq_ack *r = (const mesh_rsp_seq_ack *)rsp;
    return r->kind == MESH_RSP_SEQ_ACK && r->msg && r->msg->opcode == MESH_VENDOR_OP(0xCB) && r->src == c->dst;
}

bool dp_control_seq_item_rsp(void *user, void *rsp)
{
    const dp_seq_ctx *c = (const dp_seq_ctx *)user;
    mesh_rsp_seq_ack *r = (mesh_rsp_seq_ack *)rsp;
    if (r->msg->len < 2 || r->msg->payload[0] != c->seq || r->msg->payload[1] != 0)
        return false;
    r->dp = c->item;
    r->dp.value.p = nullptr;
    if (has_bytes(c->item.type)) {
        uint8_t *copy = (uint8_t *)pal_malloc((size_t)c->item.len + 1);
        if (!copy) {
            PR_ERR("malloc fail");
            return false;
        }
        if (c->item.len)
            memcpy(copy, c->bytes, c->item.len);
        copy[c->item.len] = 0;
        r->dp.value.p = copy;
    } else {
        r->dp.value.u = c->item.value.u;
    }
    r->found = 1;
    return true;
}

void dp_control_seq_item_free(void *user)
{
    dp_seq_ctx *c = (dp_seq_ctx *)user;
    if (!c)
        return;
    pal_free(c->bytes);
    pal_free(c->msg);
    pal_free(c);
}

// 0 queued; the message is the context's from then on.
int seq_write_queue(uint16_t dst, uint16_t pk, const mesh_dp_item *item, mesh_model_msg *msg)
{
    if (msg->len + 1 > PAL_MESH_PAYLOAD_MAX) {
        PR_ERR("dp %u too long for a sequenced write, len:%u", item->dp_id, item->len);
        return -1;
    }
    dp_seq_ctx *c = (dp_seq_ctx *)pal_malloc(sizeof(*c));
    if (!c) {
        PR_DEBUG("malloc error");
        return -3;
    }
    memset(c, 0, sizeof(*c));
    if (has_bytes(item->type)) {
        c->bytes = (uint8_t *)pal_malloc((size_t)item->len + 1);
        if (!c->bytes) {
            PR_DEBUG("malloc error");
            pal_free(c);
            return -3;
        }
        if (item->len)
            memcpy(c->bytes, item->value.p, item->len);
        c->bytes[item->len] = 0;
        PR_DEBUG("cache dp:%s", (const char *)c->bytes);
    }
    memmove(msg->payload + 1, msg->payload, msg->len);
    msg->payload[0] = s_seq.fetch_add(1);
    msg->len++;
    msg->opcode = MESH_VENDOR_OP(0xC8);
    c->dst = dst;
    c->msg = msg;
    c->pk_type = pk;
    c->seq = msg->payload[0];
    c->item = *item;
    c->item.value.p = nullptr;
    if (!has_bytes(item->type))
        c->item.value.u = item->value.u;

    reliable_trans_item req =
        mesh_reliable_req(DP_CONTROL_PRIORITY, c, dp_control_seq_item_free, nullptr, 1, 3, MESH_RELIABLE_PAUSE_MS);
    req.try_send = dp_control_seq_item_send;
    req.match = dp_control_seq_item_match;
    req.response = dp_control_seq_item_rsp;
    mesh_reliable_add(&req); // the item owns the message from here on
    dp_flag_clear(dst, item->dp_id);
    return 0;
}

int plain_queue(uint16_t dst, uint16_t pk, const mesh_dp_item *item, mesh_model_msg *msg)
{
    dp_cmd_ctx *c = (dp_cmd_ctx *)pal_malloc(sizeof(*c));
    if (!c) {
        PR_DEBUG("malloc error");
        return -3;
    }
    memset(c, 0, sizeof(*c));
    c->dp_id = item->dp_id;
    c->dst = dst;
    c->msg = msg;
    c->pk_type = pk;
    uint16_t pause = MESH_RELIABLE_PAUSE_MS;
    if ((pk & PK_STRONG_TX) && pk != MESH_PK_TYPE_NONE)
        pause = is_group(dst) ? 500 : 330;
    int32_t times = 5;
    uint32_t interval = 1;
    if (is_group(dst)) {
        times = 1;
        interval = 0;
    } else if (mesh_pk_type_category(pk) != MESH_PK_CAT_SWITCH) {
        times = 3;
    }
    if (mesh_pk_type_category(pk) == MESH_PK_CAT_LIGHT && item->dp_id == 6 && msg->len > 11)
        pause = 1000;
    dp_flag_clear(dst, item->dp_id);
    supersede_key k = {dst, item->dp_id};
    reliable_trans_queue *q = mesh_reliable_queue_get();
    if (q)
        reliable_trans_del_by_item(q, &k);
    reliable_trans_item req =
        mesh_reliable_req(DP_CONTROL_PRIORITY, c, dp_control_item_free, nullptr, interval, times, pause);
    req.try_send = dp_control_item_send;
    req.match = dp_control_item_match;
    req.item_match = dp_control_item_supersede;
    mesh_reliable_add(&req); // the item owns the message from here on
    return 0;
}

uint32_t hex_addr(const char *text)
{
    uint32_t a = 0;
    if (text)
        kora_mesh_hex_str_to_u32(text, (uint32_t)strlen(text), &a);
    return a & 0xFFFF;
}

} // namespace

void dp_control_dp_send(uint16_t dst, uint16_t dev_addr, const mesh_dp_item *item)
{
    if (!item)
        return;
    mesh_model_msg *msg = (mesh_model_msg *)pal_malloc(sizeof(*msg));
    if (!msg) {
        PR_DEBUG("malloc error");
        return;
    }
    memset(msg, 0, sizeof(*msg));
    uint16_t ext = 0;
    uint16_t pk = mesh_adapter_pk_type_get(dev_addr, &ext);
    if (dp_control_dp2mesh_convert(&dst, pk, item, msg) != 0) {
        pal_free(msg);
        return;
    }
    PR_DEBUG("model_id:%x opcode:%x data_len:%d, pk_type = 0x%4x, uddd_ext:0x%04X", msg->model_id, msg->opcode,
             msg->len, pk, ext);
    int rt;
    if ((ext & EXT_SEQ_WRITE) && msg->opcode == MESH_VENDOR_OP(0xC9) && msg->len > DP_CONTROL_SEQ_MIN_LEN)
        rt = seq_write_queue(dst, pk, item, msg);
    else
        rt = plain_queue(dst, pk, item, msg);
    if (rt != 0)
        pal_free(msg);
}

void mesh_adapter_dp_send(int kind, void *cmd)
{
    if (!cmd)
        return;
    if (kind == 0) {
        PR_DEBUG("DP_TYPE: OBJ_TYPE");
        const recv_obj_dp_cmd *c = (const recv_obj_dp_cmd *)cmd;
        uint16_t dev = (uint16_t)hex_addr(c->cid);
        uint16_t dst = c->dtt_tp == DTT_SCT_MNC ? (uint16_t)hex_addr(c->mb_id) : dev;
        for (uint32_t i = 0; i < c->dps_cnt; i++) {
            const obj_dp_data &d = c->dps[i];
            uint16_t pk = mesh_adapter_pk_type_get(dev, nullptr);
            if (c->dps_cnt == 2 && mesh_pk_type_is_std(pk) && mesh_pk_type_category(pk) == MESH_PK_CAT_LIGHT &&
                d.dpid == 2)
                continue; // the work mode follows from the other DP
            mesh_dp_item it;
            memset(&it, 0, sizeof(it));
            it.dp_id = d.dpid;
            switch (d.type) {
            case PROP_BOOL:
                it.type = MESH_DP_BOOL;
                it.len = 1;
                it.value.u = (uint8_t)d.value.dp_bool;
                break;
            case PROP_VALUE:
                it.type = MESH_DP_VALUE;
                it.len = 4;
                it.value.u = (uint32_t)d.value.dp_value;
                break;
            case PROP_STR: {
                size_t n = d.value.dp_str ? strlen(d.value.dp_str) : 0;
                if (n > DP_BYTES_MAX) {
                    PR_ERR("dp %u too long for a mesh message, len:%u", d.dpid, (unsigned)n);
                    continue;
                }
                it.type = MESH_DP_STRING;
                it.len = (uint8_t)n;
                it.value.p = (const uint8_t *)d.value.dp_str;
                break;
            }
            case PROP_ENUM:
                it.type = MESH_DP_ENUM;
                it.len = 1;
                it.value.u = (uint8_t)d.value.dp_enum;
                break;
            default:
                PR_WARN("unsupported dp type");
                return;
            }
            dp_control_dp_send(dst, dev, &it);
        }
        return;
    }
    PR_DEBUG("DP_TYPE: RAW_TYPE");
    const recv_raw_dp_cmd *c = (const recv_raw_dp_cmd *)cmd;
    uint16_t dev = (uint16_t)hex_addr(c->cid);
    uint16_t dst = c->dtt_tp == DTT_SCT_MNC ? (uint16_t)hex_addr(c->mb_id) : dev;
    if (c->len > DP_BYTES_MAX) {
        PR_ERR("dp %u too long for a mesh message, len:%u", c->dpid, (unsigned)c->len);
        return;
    }
    mesh_dp_item it;
    memset(&it, 0, sizeof(it));
    it.dp_id = c->dpid;
    it.type = MESH_DP_RAW;
    it.len = (uint8_t)c->len;
    it.value.p = c->data;
    dp_control_dp_send(dst, dev, &it);
}
