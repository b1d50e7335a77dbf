// DPs from mesh devices: every model message converted and reported, acknowledged reports with
// their repeat filter, sequenced write acknowledgements and query answers. Each reported DP is
// also offered to the reliable queue as the answer of a pending command.
#include "dp_control.h"

#include "kora_gw_mesh_dev.h"
#include "kora_iot_com_api.h"
#include "kora_mesh_utils.h"
#include "mesh_reliable.h"
#include "online_state.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "upload_notification.h"

#include <stdio.h>
#include <string.h>

namespace {

void dev_id(uint16_t src, char id[8]) { snprintf(id, 8, "%04x", src & 0xFFF8); }

// The report's property type and value of a non-raw node; false for a wire type it has none for.
bool obj_of(uint8_t type, uint8_t dp_id, uint32_t u, const uint8_t *p, uint32_t time, obj_dp_data *o)
{
    memset(o, 0, sizeof(*o));
    o->dpid = dp_id;
    o->time_stamp = time;
    switch (type) {
    case MESH_DP_BOOL:
        o->type = PROP_BOOL;
        o->value.dp_bool = (uint8_t)u;
        PR_DEBUG("report obj dp bool, 0x%02X", (unsigned)(uint8_t)u);
        return true;
    case MESH_DP_VALUE:
        o->type = PROP_VALUE;
        o->value.dp_value = (int32_t)u;
        PR_DEBUG("report obj dp value, 0x%02X", (unsigned)u);
        return true;
    case MESH_DP_STRING:
        o->type = PROP_STR;
        o->value.dp_str = (char *)p;
        PR_DEBUG("report obj dp string, %s", p ? (const char *)p : "");
        return true;
    case MESH_DP_ENUM:
        o->type = PROP_ENUM;
        o->value.dp_enum = (uint8_t)u;
        PR_DEBUG("report obj dp enum, 0x%02X", (unsigned)(uint8_t)u);
        return true;
    case MESH_DP_BITMAP:
        o->type = PROP_BITMAP;
        o->value.dp_bitmap = u;
        PR_DEBUG("report obj dp bitmap, 0x%02X", (unsigned)u);
        return true;
    default:
        PR_ERR("dp %u of wire type %u not reported", dp_id, type);
        return false;
    }
}

void raw_report(const char *id, uint8_t dp_id, const uint8_t *data, uint32_t len, uint32_t time)
{
    if (time) {
        char t[12];
        snprintf(t, sizeof(t), "%u", time);
        dev_report_dp_raw_sync_with_time(id, dp_id, data, len, 0, 1, t);
    } else {
        dev_report_dp_raw_sync(id, dp_id, data, len, 0, 1);
    }
}

} // namespace

void dp_control_dp_report_rsp(const char *id, uint8_t dp_id)
{
    uint32_t addr = 0;
    if (!id || !kora_mesh_hex_str_to_u32(id, (uint32_t)strlen(id), &addr))
        return;
    mesh_rsp_dp_report r = {MESH_RSP_DP_REPORT, (uint16_t)addr, dp_id};
    reliable_trans_rsp_handle(mesh_reliable_queue_get(), &r);
}

void mesh_adapter_dp_report(const char *id, const mesh_dp_node *list, uint32_t time, int async)
{
    if (!id)
        return;
    uint32_t others = 0;
    for (const mesh_dp_node *n = list; n; n = n->next) {
        if (n->type != MESH_DP_RAW) {
            others++;
            continue;
        }
        dp_control_dp_report_rsp(id, n->dp_id);
        PR_DEBUG("report raw dp, dp_id:%d, dp_len:%d, data:", n->dp_id, n->len);
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "raw dp", 64, n->value.p, n->len);
        raw_report(id, n->dp_id, n->value.p, n->len, time);
    }
    if (!others) {
        PR_INFO("no other dp");
        return;
    }
    obj_dp_data *dps = (obj_dp_data *)pal_malloc(sizeof(obj_dp_data) * others);
    if (!dps) {
        PR_ERR("malloc failed!");
        return;
    }
    uint32_t cnt = 0;
    for (const mesh_dp_node *n = list; n; n = n->next) {
        if (n->type == MESH_DP_RAW || !obj_of(n->type, n->dp_id, n->value.u, n->value.p, time, &dps[cnt]))
            continue;
        dp_control_dp_report_rsp(id, n->dp_id);
        cnt++;
    }
    PR_DEBUG("report obj dp cnt:%d", (int)cnt);
    if (cnt)
        async ? dev_report_dp_json_async(id, dps, cnt) : dev_report_dp_json_async_force(id, dps, cnt);
    pal_free(dps);
}

void dp_control_msg_recv(uint16_t src, const mesh_model_msg *msg, uint32_t time)
{
    if (!msg)
        return;
    PR_DEBUG("dp recv, model_id:%x opcode:%x data_len:%d", msg->model_id, msg->opcode, msg->len);
    mesh_dp_node *list = nullptr;
    int rt = dp_control_mesh2dp_convert(src, &list, msg);
    char id[8];
    dev_id(src, id);
    if (msg->opcode == 0x8204)
        kora_gw_mesh_lqi_rsp_count(id);
    mesh_online_hb_refresh(src & 0xFFF8);
    if (rt != 0)
        PR_DEBUG("KORA_RESULT no OK :%d", rt);
    else
        mesh_adapter_dp_report(id, list, time, 1);
    dp_control_node_list_free(&list);
}

void kora_mesh_query_resp_recv(uint16_t src, mesh_model_msg *msg, uint32_t time)
{
    if (!msg || msg->len < 2)
        return;
    msg->payload[0] = 0x01; // the generic conversion after this reads it as DP data too
    PR_DEBUG("kora_mesh_query_resp_recv");
    mesh_dp_node *list = nullptr;
    if (kora_mesh2dp_vendor_data_convert(&list, msg) != 0)
        return;
    char id[8];
    dev_id(src, id);
    mesh_online_hb_refresh(src & 0xFFF8);
    mesh_adapter_dp_report(id, list, time, 0);
    dp_control_node_list_free(&list);
}

void dp_control_ack_dp_recv(uint16_t src, const mesh_model_msg *msg, uint32_t time)
{
    if (!msg)
        return;
    PR_DEBUG("dp recv need ack, model_id:%x opcode:%x data_len:%d", msg->model_id, msg->opcode, msg->len);
    char id[8];
    dev_id(src, id);
    if (msg->len < 2 || !kora_iot_is_subdev_exist(id))
        return;
    uint8_t seq = msg->payload[0];
    mesh_model_msg ack;
    memset(&ack, 0, sizeof(ack));
    ack.model_id = MESH_MODEL_VENDOR;
    ack.opcode = MESH_VENDOR_OP(0xCF);
    ack.payload[0] = seq;
    ack.payload[1] = 0x00;
    ack.len = 2;
    mesh_hal_model_msg_send(src, src & 0xFFF8, &ack, nullptr, 0);
    if (dp_control_ack_filter(src, seq) != 0) {
        PR_NOTICE("mesh ack filter!");
        return;
    }
    PR_DEBUG("kora_mesh2dp_vendor_data_convert, ext ack");
    mesh_dp_node *list = nullptr;
    if (kora_mesh_vendor_dp_parse(msg->payload + 1, (uint16_t)(msg->len - 1), &list) != 0) {
        PR_ERR("mesh ack dp data invalid, src:0x%04x", src);
        dp_control_node_list_free(&list);
        return;
    }
    mesh_online_hb_refresh(src & 0xFFF8);
    mesh_adapter_dp_report(id, list, time, 1);
    dp_control_node_list_free(&list);
}

void dp_control_seq_ack_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    mesh_rsp_seq_ack r;
    memset(&r, 0, sizeof(r));
    r.kind = MESH_RSP_SEQ_ACK;
    r.src = src;
    r.msg = msg;
    reliable_trans_rsp_handle(mesh_reliable_queue_get(), &r);
    if (!r.found)
        return;
    char id[8];
    dev_id(src, id);
    mesh_online_hb_refresh(src & 0xFFF8);
    uint8_t *bytes = (uint8_t *)r.dp.value.p;
    if (r.dp.type == MESH_DP_RAW) {
        PR_DEBUG("report raw dp type:%d", r.dp.type);
        dev_report_dp_raw_sync(id, r.dp.dp_id, bytes, r.dp.len, 0, 1);
    } else {
        obj_dp_data o;
        bool text = r.dp.type == MESH_DP_STRING;
        if (text)
            PR_DEBUG("report string dp:%s", bytes ? (const char *)bytes : "");
        if (obj_of(r.dp.type, r.dp.dp_id, text ? 0 : r.dp.value.u, text ? bytes : nullptr, 0, &o)) {
            PR_DEBUG("report obj_dp type:%d, value:%08X", o.type, (unsigned)r.dp.value.u);
            dev_report_dp_json_async(id, &o, 1);
        }
    }
    if (r.dp.type == MESH_DP_RAW || r.dp.type == MESH_DP_STRING || r.dp.type > MESH_DP_BITMAP)
        pal_free(bytes);
}

void dp_control_onoff_linkage_report(uint16_t addr, uint8_t dp_id, uint8_t onoff, int linkage)
{
    PR_DEBUG("onoff dp recev, dpid:%d,onoff_stat:%d,need_linkage:%d", dp_id, onoff, linkage);
    char id[8];
    dev_id(addr, id);
    if (!kora_iot_is_subdev_exist(id))
        return;
    mesh_dp_node n;
    memset(&n, 0, sizeof(n));
    n.dp_id = dp_id;
    n.type = MESH_DP_BOOL;
    n.len = 1;
    n.value.u = onoff ? 1 : 0;
    mesh_adapter_dp_report(id, &n, 0, linkage ? 1 : 0);
}
