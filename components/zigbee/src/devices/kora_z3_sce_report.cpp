// Uplink of the scene switches (kit type 8, and the cluster-specific frames of type 10): attribute
// reports of the relays, timers and bindings, the key, alarm and level commands, and the key-binding
// results the Add Scene Responses carry.
#include "kora_z3_codec.h"
#include "kora_z3_grp_sce_wait.h"

#include "kora_engr_api.h"
#include "kora_iot_com_api.h"
#include "pal_log.h"

#include <string.h>

namespace {

constexpr int kMaxItems = 20;
constexpr uint8_t V_BOOL = PROP_BOOL, V_VALUE = PROP_VALUE, V_ENUM = PROP_ENUM;

struct records {
    obj_dp_data dps[kMaxItems];
    uint32_t cnt;
};

void add(records *r, int dpid, uint8_t type, int32_t v)
{
    if (r->cnt >= kMaxItems || dpid < 0 || dpid > 255)
        return;
    obj_dp_data *d = &r->dps[r->cnt++];
    memset(d, 0, sizeof *d);
    d->dpid = (uint8_t)dpid;
    d->type = type;
    d->value.dp_value = v;
}

void report(const char *dev_id, const z3_zcl_msg *msg, const records *r)
{
    if (!r->cnt)
        return;
    int ret = kora_z3_dev_dp_report(dev_id, r->dps, r->cnt, (uint8_t)msg->read_mode);
    if (ret != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", ret);
}

void raw1(const char *dev_id, uint8_t dpid, uint8_t v)
{
    int ret = kora_z3_dev_dp_report_sync(dev_id, dpid, &v, 1, 3);
    if (ret != 0)
        PR_ERR("report_dev_dp_raw_sync op_ret:%d", ret);
}

uint32_t u16(const z3_attr_item *it) { return it->len >= 2 ? (uint32_t)(it->val[0] | it->val[1] << 8) : it->val[0]; }

// The items of a global frame; a short or unreadable frame gives none.
int32_t items_of(const z3_zcl_msg *msg, const uint8_t *payload, z3_attr_item *items)
{
    int32_t n = 0;
    if (!payload || kora_z3_GetAttributerList(payload, msg->data_len, msg->cmd_id, items, kMaxItems, &n) != 0)
        return 0;
    return n;
}

const z3_attr_item *item(const z3_attr_item *items, int32_t n, uint16_t attr)
{
    const z3_attr_item *it = kora_z3_attr_list_find(items, n, attr);
    return it && it->len >= 1 ? it : nullptr;
}

// The timer of the endpoint: 0x4001, or 0x4002 when 0x4001 is absent or 0 and 0x4002 is there.
bool timer(const z3_attr_item *items, int32_t n, uint32_t *v)
{
    const z3_attr_item *on = item(items, n, 0x4001), *off = item(items, n, 0x4002);
    if (on) {
        *v = u16(on) == 0 && off ? u16(off) : u16(on);
        PR_DEBUG("0x4001 = %u.", *v);
        return true;
    }
    if (off) {
        *v = u16(off);
        PR_DEBUG("0x4002 = %u.", *v);
        return true;
    }
    return false;
}

// A scene DP is an enum whose only entry is "scene": a relay report of it says nothing.
bool scene_only_dp(const char *dev_id, uint8_t dpid)
{
    const DP_CNTL_S *c = kora_iot_get_dp_cntl(dev_id, dpid);
    if (!c || c->dp_desc.prop_tp != PROP_ENUM)
        return false;
    const DP_PROP_ENUM_S *e = &c->prop.prop_enum;
    return e->cnt == 1 && e->pp_enum && e->pp_enum[0] && !strcmp(e->pp_enum[0], "scene");
}

// Binding results of 0xE000: 0 when the device says 1, else 1.
uint8_t bind_byte(const z3_attr_item *it)
{
    bool ok = it->val[0] == 1;
    if (ok)
        PR_DEBUG("button bind group and scene success");
    else
        PR_ERR("button bind group and scene fail");
    return ok ? 0 : 1;
}

void mix_scene_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const int ep = msg->src_endpoint;
    z3_attr_item items[kMaxItems];
    int32_t n = items_of(msg, payload, items);
    records r = {};
    const z3_attr_item *it;
    uint32_t v;
    switch (msg->cluster_id) {
    case 0x0006:
        if ((it = item(items, n, 0x0000))) {
            uint8_t b = it->val[0];
            PR_DEBUG("0x0000 = %d.", b);
            if (st == 98)
                ep >= 4 && ep <= 6 ? add(&r, ep - 3, V_ENUM, b) : add(&r, ep + 26, V_BOOL, b);
            else if (st == 99)
                ep == 5 ? add(&r, 2, V_ENUM, b) : ep == 6 ? add(&r, 1, V_ENUM, b) : add(&r, ep + 23, V_BOOL, b);
            else
                add(&r, ep + 98, V_ENUM, b);
        }
        if (timer(items, n, &v))
            add(&r, ep + 29, V_VALUE, (int32_t)v);
        if ((it = item(items, n, 0x8001))) {
            PR_DEBUG("0x8001 = %u.", it->val[0]);
            add(&r, st == 100 ? 14 : 37, V_ENUM, it->val[0]);
        }
        break;
    case 0x0008:
        if ((it = item(items, n, 0x0000))) {
            PR_DEBUG("0x0000 = %d.", it->val[0]);
            add(&r, 3 * ep - 2, V_ENUM, 1);
            add(&r, 3 * ep - 1, V_VALUE, ((int32_t)it->val[0] - 1) * 100 / 252); // truncates toward zero
        }
        break;
    case 0x0100:
        if ((it = item(items, n, 0x0011))) {
            PR_DEBUG("0x0011 = %d.", it->val[0]);
            add(&r, ep == 1 ? 3 : 6, V_ENUM, it->val[0]);
        }
        break;
    case 0xFC56:
        if ((it = item(items, n, 0x0005)))
            add(&r, 3 * ep - 2, V_ENUM, 2 * it->val[0]);
        break;
    default:
        PR_ERR("Scense don't support clusterid:0x%x.", msg->cluster_id);
        return;
    }
    report(dev_id, msg, &r);
}

void cfg_scene_switch(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    const int ep = msg->src_endpoint;
    z3_attr_item items[kMaxItems];
    int32_t n = items_of(msg, payload, items);
    records r = {};
    const z3_attr_item *it;
    uint32_t v;
    switch (msg->cluster_id) {
    case 0x0006:
        if ((it = item(items, n, 0x0000)))
            add(&r, ep + 23, V_BOOL, it->val[0]);
        if (timer(items, n, &v))
            add(&r, ep + 29, V_VALUE, (int32_t)v);
        if ((it = item(items, n, 0x5000)))
            add(&r, 36, V_BOOL, it->val[0]);
        if ((it = item(items, n, 0x8001)))
            add(&r, 37, V_ENUM, it->val[0]);
        if ((it = item(items, n, 0x8002)))
            add(&r, 38, V_ENUM, it->val[0]);
        break;
    case 0xE001:
        if ((it = item(items, n, 0xD010)))
            add(&r, ep + 38, V_ENUM, it->val[0]);
        if ((it = item(items, n, 0xD020)))
            add(&r, ep + 17, V_ENUM, it->val[0]);
        break;
    case 0xE000:
        if (item(items, n, 0xD004))
            raw1(dev_id, 17, 0); // the device confirms the binding
        break;
    default:
        PR_ERR("Scense don't support clusterid:0x%x.", msg->cluster_id);
        return;
    }
    PR_DEBUG("dp cnt: %d", (int)r.cnt);
    report(dev_id, msg, &r);
}

// Key-binding result of an Add Scene Response: in engineering mode it only ends a pending
// binding; otherwise it is a one-byte raw DP of the device's kind.
int bind_answer(const z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = payload[0];
    const uint16_t gid = (uint16_t)(payload[1] | payload[2] << 8);
    const uint8_t sid = payload[3];
    if (st == 0)
        PR_DEBUG("button bind group %d and scene %d success", gid, sid);
    else
        PR_ERR("button bind group %d and scene %d fail.ret=0x%x.", gid, sid, st);
    if (gw_mgr_get_engr_mode()) {
        kora_z3_grp_sce_bind_result(st == 0);
        return 0;
    }
    uint8_t dpid;
    if (kora_z3_uddd_is_std_dev(uddd))
        dpid = kora_z3_uddd_subtype(uddd) == 100 ? 103 : 17;
    else
        dpid = kora_z3_uddd_is_xm_model(uddd) ? 105 : 102;
    (void)msg;
    raw1(dev_id, dpid, st == 0 ? 0 : 1);
    return 0;
}

// The DP and value of a key command (0xFE, 0xFB) of the sub-type and endpoint.
int key_value(uint8_t st, int ep)
{
    switch (st) {
    case 100: return ep - 3;
    case 98: return ep - 4;
    case 99: return ep == 5 ? 1 : 0;
    default: return ep - 1;
    }
}

int ias_ace(const z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload, records *r)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const bool alarm = kora_z3_uddd_devtype(uddd) == 10 && st == 0x80;
    if (msg->cmd_id == 0x02) {
        if (alarm)
            add(r, 29, V_ENUM, 0);
        else if (st == 102)
            add(r, 21, V_ENUM, 0);
        else
            add(r, 23, V_BOOL, 1);
        return 0;
    }
    if (msg->cmd_id != 0x00)
        return 0;
    if (msg->data_len < 1) {
        PR_ERR("arm command without its mode");
        return -1;
    }
    const uint8_t mode = payload[0];
    if (mode != 0 && mode != 1 && mode != 3) {
        PR_ERR("Don't support mode: 0x%x.\n", mode);
        return -4;
    }
    if (alarm) {
        add(r, mode == 0 ? 26 : mode == 1 ? 28 : 27, V_ENUM, 0);
    } else if (st == 102) {
        add(r, mode == 0 ? 18 : mode == 1 ? 20 : 19, V_ENUM, 0);
    } else {
        add(r, 40, V_ENUM, mode == 0 ? 1 : mode == 1 ? 0 : 2);
        if (mode == 0) { // a disarm that reached the cloud also ends the emergency
            int ret = kora_z3_dev_dp_report(dev_id, r->dps, r->cnt, (uint8_t)msg->read_mode);
            r->cnt = 0;
            if (ret != 0)
                PR_ERR("report_dev_dp_json_cycle op_ret:%d", ret);
            else
                add(r, 23, V_BOOL, 0);
        }
    }
    return 0;
}

} // namespace

int kora_z3_uddd_is_multi_ep_switch(uint32_t uddd) { return (uddd >> 7) & 1; }

int kora_z3_dev_is_multi_ep_switch(const char *dev_id)
{
    const subdev_dev_if *d = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!d) {
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
        return 0;
    }
    return kora_z3_uddd_is_multi_ep_switch(d->uddd);
}

void kora_z3_data_report_scene_switch_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if (st >= 98 && st <= 100) {
        mix_scene_switch(msg, dev_id, uddd, payload);
        return;
    }
    if (st == 0x95) {
        cfg_scene_switch(msg, dev_id, payload);
        return;
    }
    int ep = msg->src_endpoint;
    if (st == 0x86)
        ep -= 6;
    z3_attr_item items[kMaxItems];
    int32_t n = items_of(msg, payload, items);
    records r = {};
    const z3_attr_item *it;
    uint32_t v;
    switch (msg->cluster_id) {
    case 0x0006:
        if ((it = item(items, n, 0x0000))) {
            int dpid = ep;
            uint8_t type = V_ENUM;
            if (kora_z3_uddd_is_multi_ep_switch(uddd) && !(st == 0xA3 && (ep == 3 || ep == 4))) {
                dpid = ep + 18;
                type = V_BOOL;
            }
            PR_DEBUG("####dp_data[offset].dpid = %d    dp_data[offset].value.dp_enum = %d.", dpid, it->val[0]);
            if (!kora_z3_uddd_is_multi_ep_switch(uddd) && dpid >= 0 && dpid <= 255 &&
                scene_only_dp(dev_id, (uint8_t)dpid))
                PR_DEBUG("filter report.");
            else
                add(&r, dpid, type, it->val[0]);
        }
        if (timer(items, n, &v))
            add(&r, ep + 24, V_VALUE, (int32_t)v);
        if ((it = item(items, n, 0x8001)))
            add(&r, st == 0x61 ? 37 : 18, V_ENUM, it->val[0]);
        if ((it = item(items, n, 0x8005)))
            add(&r, 37, V_ENUM, it->val[0]);
        if ((it = item(items, n, 0x5000)))
            add(&r, 31, V_BOOL, it->val[0]);
        break;
    case 0xE001:
        if ((it = item(items, n, 0xD010)))
            add(&r, ep + 38, V_ENUM, it->val[0]);
        break;
    case 0xE000:
        if ((it = item(items, n, 0x0000)))
            raw1(dev_id, 17, bind_byte(it));
        else if ((it = item(items, n, 0x0001)))
            raw1(dev_id, 15, bind_byte(it));
        else
            PR_ERR("KORA_ZCL_COMMON_PRIVATE_CLUSTER_ID Don't support this attr.");
        return;
    default:
        PR_ERR("Scense don't support clusterid:0x%x.", msg->cluster_id);
        return;
    }
    report(dev_id, msg, &r);
}

int kora_z3_data_report_scene_switch_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id)
        return -1;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const int ep = msg->src_endpoint;
    records r = {};
    switch (msg->cluster_id) {
    case 0x0004:
        return kora_z3_grp_sce_report(msg, dev_id, uddd, payload, 0);
    case 0x0005:
        if (msg->cmd_id == 0x02 || msg->cmd_id == 0x04)
            return kora_z3_grp_sce_report(msg, dev_id, uddd, payload, 0);
        if (msg->cmd_id != 0x00) {
            PR_ERR("Don't support groups cmd: 0x%x.\n", msg->cmd_id);
            return -4;
        }
        if (!payload || msg->data_len < 4) { // status, group id, scene id
            PR_ERR("group/scene response too short: %u", (unsigned)msg->data_len);
            return -1;
        }
        return bind_answer(msg, dev_id, uddd, payload);
    case 0x0006:
        switch (msg->cmd_id) {
        case 0xFE: add(&r, st == 100 ? 104 : 101, V_ENUM, key_value(st, ep)); break;
        case 0xFB: add(&r, st == 100 ? 105 : 102, V_ENUM, key_value(st, ep)); break;
        case 0xFC: add(&r, 101, V_ENUM, ep - 1); break;
        case 0xFD: {
            if (!payload || msg->data_len < 1) {
                PR_ERR("key command without its value");
                return -1;
            }
            int dpid = st == 102 ? ep + 9 : st == 99 ? (ep == 5 ? 2 : 1) : st == 98 ? ep - 3 : st == 100 ? ep + 98 : ep;
            PR_DEBUG("enum val is: 0x%x.\n", payload[0]);
            add(&r, dpid, V_ENUM, payload[0]);
            break;
        }
        default:
            PR_ERR("Don't support command: 0x%x.\n", msg->cmd_id);
            return -4;
        }
        break;
    case 0x0501: {
        int ret = ias_ace(msg, dev_id, uddd, payload, &r);
        if (ret != 0)
            return ret;
        break;
    }
    case 0x0008:
        add(&r, ep == 1 ? 1 : 4, V_ENUM, msg->cmd_id);
        break;
    default:
        PR_ERR("Don't support clusterId: 0x%x.\n", msg->cluster_id);
        return -4;
    }
    report(dev_id, msg, &r);
    return 0;
}

void kora_z3_data_report_scene_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 1)
        kora_z3_data_report_scene_switch_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_data_report_scene_switch_cmd(msg, dev_id, uddd, payload);
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}
