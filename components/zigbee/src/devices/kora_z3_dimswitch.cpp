// Dimmable switches (sub-types with bit 7 of the light types 11 and 12): one or two dimmer
// channels, in the standard DP layout or the XM one. Channel 1 is endpoint 1, channel 2 endpoint 2.
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

namespace {

uint8_t level_of(int32_t v) { return (uint8_t)(uint32_t)((float)v / 1000 * 255 + 0.5f); }
int32_t level_dp(uint8_t l) { return (int32_t)((float)l / 255 * 1000 + 0.5f); }

int sw_send(uint8_t dpid, uint16_t cluster, uint8_t cmd_type, uint8_t cmd, const uint8_t *p, uint16_t n,
            z3_zcl_msg *msg)
{
    uint8_t buf[Z3_BUF_MAX];
    if (n)
        memcpy(buf, p, n);
    msg->cluster_id = cluster;
    msg->cmd_type = cmd_type;
    msg->cmd_id = cmd;
    msg->data = n ? buf : nullptr;
    msg->data_len = n;
    msg->src_endpoint = 1;
    if (kora_z3_set_apps_frame(dpid, msg) != 0)
        return -1;
    kora_z3_zcl_frame_print(msg, "Dimmable Switch set");
    int r = kora_z3_zcl_send_by_dp_group(dpid, msg);
    msg->data = nullptr;
    return r == 0 ? 0 : -1;
}

int sw_write(uint8_t dpid, uint16_t cluster, uint16_t attr, uint8_t type, uint32_t v, uint8_t width, z3_zcl_msg *msg)
{
    uint8_t p[7] = {(uint8_t)attr, (uint8_t)(attr >> 8), type};
    for (uint8_t k = 0; k < width; k++)
        p[3 + k] = (uint8_t)(v >> (8 * k));
    return sw_send(dpid, cluster, 1, 0x02, p, (uint16_t)(3 + width), msg);
}

// One DP's frame: 0 sent, 1 skipped, -1 failed, -2 no such DP.
int sw_dp(uint8_t st, const obj_dp_data *dp, uint8_t max1, uint8_t max2, z3_zcl_msg *msg)
{
    const bool raw = st == 0x8D || st == 0x8E;
    const int32_t v = dp->value.dp_value;
    const uint32_t u = (uint32_t)v;
    const uint8_t id = dp->dpid;
    switch (id) {
    case 1: case 7: case 104:
        return sw_send(id, 0x0006, 2, v == 1 ? 0x01 : v == 0 ? 0x00 : 0x02, nullptr, 0, msg);
    case 2: case 8: case 105: {
        if (raw) {
            const uint8_t p[2] = {(uint8_t)u, (uint8_t)(u >> 8)};
            return sw_send(id, 0x0008, 2, 0xF0, p, 2, msg);
        }
        const uint8_t p[3] = {level_of(v), 0x00, 0x00};
        return sw_send(id, 0x0008, 2, 0x04, p, 3, msg);
    }
    case 3: case 9: case 106: {
        if (raw)
            return sw_write(id, 0x0008, 0xFC03, 0x21, u, 2, msg);
        uint8_t min = level_of(v), max = id == 3 ? max1 : max2;
        if (min >= max || max == 0) {
            PR_ERR(id == 3 ? "switch1 range error min: %d, max: %d" : "switch2 range error min: %d, max: %d", min, max);
            return 1;
        }
        return sw_write(id, 0x0008, 0xFC00, 0x21, (uint32_t)(max | min << 8), 2, msg);
    }
    case 4: case 10:
        return sw_write(id, 0x0008, 0xFC02, 0x20, u, 1, msg);
    case 5: case 11: case 101: case 107:
        if (raw)
            return sw_write(id, 0x0008, 0xFC04, 0x21, u, 2, msg);
        return 1; // only the limit of this command
    case 6: case 12: case 103: case 108: {
        if (raw) {
            const uint8_t p[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
            return sw_send(id, 0x0006, 2, 0xF0, p, 4, msg);
        }
        if (v == 43201) {
            const uint8_t p[4] = {0x01, 0x40, 0x02, 0x40};
            return sw_send(id, 0x0006, 1, 0x00, p, 4, msg);
        }
        const uint8_t p[5] = {0x00, (uint8_t)u, (uint8_t)(u >> 8), (uint8_t)u, (uint8_t)(u >> 8)};
        return sw_send(id, 0x0006, 2, 0x42, p, 5, msg);
    }
    case 13: {
        const uint8_t p[1] = {(uint8_t)u};
        return sw_send(id, 0x0300, 2, 0xF0, p, 1, msg);
    }
    case 14:
        if (st == 0x8E)
            return sw_write(id, 0x0006, 0x8002, 0x30, u, 1, msg);
        PR_ERR("not support relay_status set, ucQxType:%x", st);
        return 1;
    case 102:
        return sw_write(id, 0x0006, 0x8001, 0x30, u, 1, msg);
    default:
        return -2;
    }
}

} // namespace

int HaDimmableSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg || kind == 0)
        return -1;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const bool xm = kora_z3_uddd_is_xm_model(uddd) != 0;
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    const bool scene = obj->dtt_tp == DTT_SCT_SCENE;
    uint8_t sce[8];
    if (scene) {
        if (obj->dps_cnt > 8) {
            PR_ERR("dps cnt err dps_cnt:%d", (int)obj->dps_cnt);
            return -1;
        }
        for (uint32_t i = 0; i < obj->dps_cnt; i++) {
            uint8_t d = obj->dps[i].dpid;
            if (kora_z3_get_dp_endpoint(id, d, &sce[i]) != 0) {
                PR_ERR("can't find the ep.");
                return -1;
            }
            bool sw = d == 1 || d == 7 || d == 104;
            bool br = (d == 2 || d == 8 || d == 105) && st != 0x8D && st != 0x8E;
            if (sw || br)
                sce[i] = (uint8_t)(d / (sw ? 104 : 105) + 1);
        }
    }
    uint8_t max1 = xm ? 0 : 255, max2 = xm ? 0 : 255;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        uint8_t d = obj->dps[i].dpid;
        if (d == (xm ? 101 : 5))
            max1 = level_of(obj->dps[i].value.dp_value);
        if (d == (xm ? 107 : 11))
            max2 = level_of(obj->dps[i].value.dp_value);
    }
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        int r = sw_dp(st, &obj->dps[i], max1, max2, msg);
        if (r == -2) {
            PR_ERR("Don't support dpid:%d.\n", obj->dps[i].dpid);
            return -1;
        }
        if (r < 0) {
            PR_ERR("HaDimmableSwitch error");
            return -1;
        }
    }
    if (scene) {
        int r = __update_sce_list(obj->cid, obj->dps_cnt, sce);
        if (r != 0) {
            PR_ERR("__update_sce_list err:%d", r);
            return -1;
        }
    }
    return 0;
}

void kora_z3_dimmable_switch_report_global(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const bool xm = kora_z3_uddd_is_xm_model(uddd) != 0;
    const bool ep2 = msg->src_endpoint == 2;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const uint8_t sw_dp = ep2 ? (xm ? 104 : 7) : 1;
    obj_dp_data dps[16];
    uint32_t cnt = 0;
    memset(dps, 0, sizeof dps);
    auto put = [&](uint8_t dpid, uint8_t type, int32_t v) { kora_z3_dp_data_append(dpid, type, &v, 4, 0, dps, &cnt); };
    uint8_t b[32];
    auto get = [&](uint16_t attr, int32_t need) {
        int32_t n = 0;
        return kora_z3_GetAttributerVal(payload, msg->data_len, attr, b, sizeof b, &n, msg->cmd_id) == 0 && n >= need;
    };
    auto le16 = [&]() { return (int32_t)(b[0] | b[1] << 8); };
    if (msg->cmd_id == 0x0B) {
        if (msg->data_len >= 1) {
            PR_DEBUG("ucOnOffVal val is: 0x%x.", payload[0]);
            put(sw_dp, PROP_BOOL, payload[0]);
        }
    } else if (msg->cluster_id == 0x0006) {
        if (get(0x0000, 1))
            put(sw_dp, PROP_BOOL, b[0]);
        bool have = false;
        int32_t t = 0;
        if (get(0x4001, 2)) {
            have = true;
            t = le16();
            PR_DEBUG("uiValTmp[4] = %u.", (unsigned)t);
        }
        if ((!have || t == 0) && get(0x4002, 2)) {
            have = true;
            t = le16();
            PR_DEBUG("uiValTmp[5] = %u.", (unsigned)t);
        }
        if (have)
            put(xm ? (ep2 ? 108 : 103) : (ep2 ? 12 : 6), PROP_VALUE, t);
        if (get(0x8001, 1))
            put(102, PROP_ENUM, b[0]);
        if (st == 0x8E && get(0x8002, 1))
            put(14, PROP_ENUM, b[0]);
        if (get(0xF000, 4))
            put(ep2 ? 12 : 6, PROP_VALUE, (int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24));
    } else if (msg->cluster_id == 0x0008) {
        if (get(0x0000, 1))
            put(xm ? (ep2 ? 105 : 2) : (ep2 ? 8 : 2), PROP_VALUE, level_dp(b[0]));
        if (get(0xF000, 2))
            put(ep2 ? 8 : 2, PROP_VALUE, le16());
        if (get(0xFC00, 2)) {
            uint8_t mx = b[0], mn = b[1];
            put(xm ? (ep2 ? 107 : 101) : (ep2 ? 11 : 5), PROP_VALUE, level_dp(mx));
            put(xm ? (ep2 ? 106 : 3) : (ep2 ? 9 : 3), PROP_VALUE, level_dp(mn));
        }
        if (get(0xFC01, 1))
            put(ep2 ? 110 : 109, PROP_VALUE, b[0]);
        if (get(0xFC02, 1))
            put(xm ? 4 : (ep2 ? 10 : 4), PROP_ENUM, b[0]);
        if (get(0xFC03, 2))
            put(ep2 ? 9 : 3, PROP_VALUE, le16());
        if (get(0xFC04, 2))
            put(ep2 ? 11 : 5, PROP_VALUE, le16());
    } else if (msg->cluster_id == 0x0300) {
        if (get(0xF000, 1))
            put(13, PROP_ENUM, b[0]);
    } else {
        PR_DEBUG("Don't support ");
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

void kora_z3_dimmable_switch_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 1)
        kora_z3_dimmable_switch_report_global(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        PR_WARN("Waring: don't susport private up cmd in ha onof light.\n");
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}
