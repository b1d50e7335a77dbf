// Data points of the gateway over its BLE service: commands (0x0002, 0x0027) become the cloud's
// JSON command object for the data-point engine with source 5, queries (0x0003) are answered from
// the gateway's DP records, and reports of the engine's BLE channel go to the phone as 0x8001.
#include "ble_dp_cmd.h"

#include "ble_monitor.h"
#include "ble_mtp.h"
#include "ble_svc_ctrl.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "mbedtls/base64.h"
#include "pal_log.h"
#include "smart_frame.h"
#include "uni_time.h"

#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

#define BLE_DP_CHAN 5
#define BLE_DP_RPT_MAX 995
#define BLE_KLV_DATA_MAX 255 // one length byte per node

std::mutex s_mu;
ble_cmd_handler *s_handler;

uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void answer(const ble_cmd *req, const uint8_t *data, uint16_t len)
{
    ble_cmd a{req->sn, req->cmd, len, const_cast<uint8_t *>(data), 0};
    kora_ble_sdk_send(&a);
}

// One node of a command into the "dps" object; a node that does not fit its type is dropped.
void add_cmd_node(cJSON *dps, const ble_klv_node *n)
{
    char name[8];
    snprintf(name, sizeof name, "%u", n->id);
    PR_DEBUG("id:%d type:%d len:%d", n->id, n->type, n->len);
    const uint8_t *d = n->data;
    switch (n->type) {
    case BLE_DP_RAW: {
        size_t olen = 0;
        std::string b64(((size_t)n->len + 2) / 3 * 4 + 1, '\0');
        mbedtls_base64_encode((unsigned char *)&b64[0], b64.size(), &olen, d, n->len);
        b64.resize(olen);
        cJSON_AddStringToObject(dps, name, b64.c_str());
        return;
    }
    case BLE_DP_BOOL:
        if (n->len >= 1) {
            cJSON_AddBoolToObject(dps, name, d[0] != 0);
            return;
        }
        break;
    case BLE_DP_STR:
        cJSON_AddStringToObject(dps, name, n->len ? std::string((const char *)d, n->len).c_str() : "");
        return;
    case BLE_DP_ENUM: {
        const DP_CNTL_S *dp = n->len >= 1 ? get_dev_dp_cntl(nullptr, n->id) : nullptr;
        if (dp && dp->dp_desc.prop_tp == PROP_ENUM && d[0] < dp->prop.prop_enum.cnt &&
            dp->prop.prop_enum.pp_enum) {
            cJSON_AddStringToObject(dps, name, dp->prop.prop_enum.pp_enum[d[0]]);
            return;
        }
        break;
    }
    case BLE_DP_VALUE:
    case BLE_DP_BITMAP:
        if (n->len == 4) {
            cJSON_AddNumberToObject(dps, name, (int32_t)get_be32(d));
            return;
        }
        break;
    default:
        PR_ERR("type not support. %d", n->type);
        return;
    }
    PR_ERR("dp:%d type:%d len:%d dropped", n->id, n->type, n->len);
}

void dp_cmd(const ble_cmd *cmd)
{
    const uint8_t *list = cmd->data;
    uint32_t len = cmd->data ? cmd->len : 0;
    // The answer goes out before the command is processed.
    if (cmd->cmd == BLE_CMD_FRM_CMD_SEND) {
        uint8_t ok = 0;
        answer(cmd, &ok, 1);
    } else {
        if (len < 5) {
            PR_ERR("dp cmd len err:%u", len);
            return;
        }
        uint8_t a[6] = {list[0], list[1], list[2], list[3], list[4], 0};
        answer(cmd, a, 6);
        list += 5;
        len -= 5;
    }
    cJSON *js = cJSON_CreateObject();
    cJSON *dps = js ? cJSON_AddObjectToObject(js, "dps") : nullptr;
    if (!dps) {
        PR_ERR("json err");
        cJSON_Delete(js);
        return;
    }
    ble_klv_node *nodes = nullptr;
    int r = data_2_klvlist(list, len, &nodes);
    if (r != 0) {
        PR_ERR("parse err:%d", r);
        cJSON_Delete(js);
        return;
    }
    for (const ble_klv_node *n = nodes; n; n = n->next)
        add_cmd_node(dps, n);
    ble_klv_list_free(nodes);
    sf_dp_cmd_desc desc = {DP_CMD_BT, js};
    r = sf_send_gw_dev_cmd(&desc);
    if (r != 0) {
        PR_ERR("sf_send_gw_dev_cmd err:%d", r);
        cJSON_Delete(js);
    }
}

// Adds a node; false (and the list freed) when that failed.
bool node_add(ble_klv_node **list, uint8_t id, uint8_t type, const void *value, uint32_t len)
{
    if (len > BLE_KLV_DATA_MAX) {
        PR_ERR("dp:%d len:%u too long for ble", id, len);
        return true; // skipped, the list stays
    }
    static const uint8_t none = 0;
    ble_klv_node *n = ble_klv_node_add(*list, id, type, value ? value : &none, (uint16_t)len);
    *list = n;
    return n != nullptr;
}

uint8_t wire_type(uint8_t prop_tp)
{
    switch (prop_tp) {
    case PROP_BOOL:
        return BLE_DP_BOOL;
    case PROP_VALUE:
        return BLE_DP_VALUE;
    case PROP_STR:
        return BLE_DP_STR;
    case PROP_ENUM:
        return BLE_DP_ENUM;
    case PROP_BITMAP:
        return BLE_DP_BITMAP;
    default:
        return 0xFF;
    }
}

// Serialises the list (with the time prefix when asked), frees it and sends it as 0x8001.
int list_send(ble_klv_node *list, uint32_t t)
{
    if (!list)
        return -2;
    uint8_t be[4] = {(uint8_t)(t >> 24), (uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t};
    uint32_t tv;
    memcpy(&tv, be, 4);
    uint8_t *out = nullptr;
    uint32_t olen = 0;
    int r = ble_klv_list_to_data(list, &out, &olen, ble_user_cfg_ts_report() && t ? &tv : nullptr);
    ble_klv_list_free(list);
    if (r != 0)
        return r;
    r = __dp_data_report_data(out, olen);
    free(out);
    return r;
}

void dp_query(const ble_cmd *cmd)
{
    uint8_t ok = 0;
    answer(cmd, &ok, 1);
    DEV_CNTL_N_S *dev = get_gw_dev_cntl();
    if (!dev) {
        PR_ERR("dev_cntl null");
        return;
    }
    ble_klv_node *list = nullptr;
    bool ok_list = true;
    pal_mutex_lock(dev->mutex);
    for (uint8_t i = 0; i < dev->dp_num && ok_list; i++) {
        DP_CNTL_S *dp = &dev->dp[i];
        uint8_t id = dp->dp_desc.id;
        if (dp->dp_desc.mode == 1 || dp->pv_stat == 0) {
            PR_TRACE("Skip DP ID %d", id);
            continue;
        }
        if (!sf_dp_rept_chan_allowed(dev->id, id, BLE_DP_CHAN, dp) || dp->dp_desc.type == T_RAW)
            continue;
        uint8_t wt = wire_type(dp->dp_desc.prop_tp);
        switch (dp->dp_desc.prop_tp) {
        case PROP_BOOL:
            ok_list = node_add(&list, id, wt, &dp->prop.dp_bool, 4);
            break;
        case PROP_VALUE:
            ok_list = node_add(&list, id, wt, &dp->prop.prop_value.value, 4);
            break;
        case PROP_ENUM:
            ok_list = node_add(&list, id, wt, &dp->prop.prop_enum.value, 4);
            break;
        case PROP_BITMAP:
            ok_list = node_add(&list, id, wt, &dp->prop.prop_bitmap.value, 4);
            break;
        case PROP_STR: {
            pal_mutex_lock(dp->prop.prop_str.mutex);
            const char *v = dp->prop.prop_str.value ? dp->prop.prop_str.value : "";
            ok_list = node_add(&list, id, wt, v, (uint32_t)strlen(v));
            pal_mutex_unlock(dp->prop.prop_str.mutex);
            break;
        }
        default:
            PR_ERR("unsupport dp type");
            break;
        }
    }
    pal_mutex_unlock(dev->mutex);
    if (list)
        list_send(list, 0);
    ble_user_cfg_query_call();
}

} // namespace

void bt_dp_cmd_handle(const ble_cmd *cmd)
{
    if (!cmd)
        return;
    switch (cmd->cmd) {
    case BLE_CMD_FRM_CMD_SEND:
    case BLE_CMD_DP_CMD_PREFIX:
        PR_DEBUG("FRM_CMD_SEND len:%d", cmd->len);
        dp_cmd(cmd);
        break;
    case BLE_CMD_DP_QUERY:
        PR_DEBUG("Dp Query");
        dp_query(cmd);
        break;
    default:
        break;
    }
}

int bt_dp_cmd_recv_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return kora_bt_sdk_handler_take(&s_handler, bt_dp_cmd_handle);
}

void bt_dp_cmd_recv_uninit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    kora_bt_sdk_handler_unregister(s_handler);
    s_handler = nullptr;
}

int __dp_data_report_data(const uint8_t *data, uint32_t len)
{
    if (!data || len < 1 || len > BLE_DP_RPT_MAX) {
        PR_ERR("dp data len err:%u", len);
        return -2;
    }
    ble_cmd c{0, BLE_CMD_DP_REPORT, (uint16_t)len, const_cast<uint8_t *>(data), 0};
    return kora_ble_sdk_send(&c);
}

int bt_passthrough_report(const uint8_t *data, uint32_t len)
{
    if (!data || len < 1 || len > BLE_DP_RPT_MAX) {
        PR_ERR("len err:%u", len);
        return -2;
    }
    PR_DEBUG("passthrough data rpt:%u", len);
    ble_cmd c{0, BLE_CMD_PASSTHROUGH, (uint16_t)len, const_cast<uint8_t *>(data), 0};
    return kora_ble_sdk_send(&c);
}

int bt_dp_report(uint8_t kind, const void *rept)
{
    if (!kora_ble_service_enabled())
        return 0;
    if (!rept)
        return -2;
    ble_klv_node *list = nullptr;
    uint32_t t = 0;
    if (kind == DP_REPT_OBJ || kind == DP_REPT_STAT) {
        const char *dev_id;
        const obj_dp_data *dps;
        uint32_t cnt;
        if (kind == DP_REPT_OBJ) {
            auto *r = (const obj_dp_rept *)rept;
            dev_id = r->dev_id, dps = r->dps, cnt = r->dps_cnt;
        } else {
            auto *r = (const stat_dp_rept *)rept;
            dev_id = r->dev_id, dps = r->dps, cnt = r->dps_cnt;
        }
        if (!dps)
            cnt = 0;
        t = cnt && dps[0].time_stamp ? dps[0].time_stamp : uni_time_get_posix();
        for (uint32_t i = 0; i < cnt; i++) {
            const obj_dp_data *d = &dps[i];
            if (!sf_dp_rept_chan_allowed(dev_id, d->dpid, BLE_DP_CHAN, nullptr))
                continue;
            bool ok = true;
            switch (d->type) {
            case PROP_BOOL:
            case PROP_VALUE:
            case PROP_ENUM:
            case PROP_BITMAP:
                ok = node_add(&list, d->dpid, wire_type(d->type), &d->value.dp_value, 4);
                break;
            case PROP_STR: {
                const char *s = d->value.dp_str ? d->value.dp_str : "";
                ok = node_add(&list, d->dpid, BLE_DP_STR, s, (uint32_t)strlen(s));
                break;
            }
            default:
                PR_ERR("p_dp->type:%d invalid", d->type);
                break;
            }
            if (!ok)
                return -3;
        }
    } else if (kind == DP_REPT_RAW) {
        auto *r = (const raw_dp_rept *)rept;
        if (ble_user_cfg_rept_time(r->time_str, &t) != 0)
            t = uni_time_get_posix();
        if (!sf_dp_rept_chan_allowed(r->dev_id, r->dpid, BLE_DP_CHAN, nullptr))
            return 0;
        if (!node_add(&list, r->dpid, BLE_DP_RAW, r->data, r->data ? r->len : 0))
            return -3;
    } else {
        return -2;
    }
    return list_send(list, t);
}
