// Green Power devices: notifications, replay refusal by the security frame counter, removal on
// decommissioning and the command-to-DP table.
#include "kora_z3_gp.h"

#include "gw_ez_map.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_product.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

// Device id to a heap uint32 (the last accepted counter). Used on the uplink's thread; the lock
// covers the removal that a leaving device's thread may run.
std::mutex s_mu;
GW_EZ_MAP_ID s_map = nullptr;

// Security level (options bits 6-7): 2 and 3 carry a true frame counter, 0 and 1 the MAC
// sequence number, which wraps.
int gp_secured(uint16_t options) { return ((options >> 6) & 3) >= 2; }

struct gp_rule {
    int sub_type; // -1: any other sub-type
    uint8_t cmd_lo, cmd_hi;
    int dpid; // -1: the command id
    uint8_t type;
    uint32_t value;
};

const gp_rule k_rules[] = {
    {1, 0x01, 0x2F, -1, PROP_ENUM, 0}, {2, 0x24, 0x24, 1, PROP_BOOL, 0},  {2, 0x25, 0x25, 1, PROP_BOOL, 1},
    {-1, 0x10, 0x10, 4, PROP_ENUM, 0}, {-1, 0x11, 0x11, 3, PROP_ENUM, 0}, {-1, 0x20, 0x20, 1, PROP_ENUM, 0},
    {-1, 0x21, 0x21, 2, PROP_ENUM, 0},
};

} // namespace

int green_power_get_counter(const char *dev_id, uint32_t **out)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!dev_id || !out || !s_map) {
        PR_ERR("green_power_get_counter INVALID_PARM");
        return -2;
    }
    void *v = nullptr;
    int rc = gw_ez_map_get(s_map, dev_id, &v);
    if (rc != 0 || !v) {
        PR_DEBUG("green_power_get_counter gw_ez_map_get error: %d", rc);
        return rc ? rc : -6;
    }
    *out = (uint32_t *)v;
    return 0;
}

int green_power_set_counter(const char *dev_id, uint32_t counter)
{
    if (!dev_id)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_map) {
        GW_EZ_MAP_PARAM_S p = {free, 0};
        int rc = gw_ez_map_create(&p, &s_map);
        if (rc != 0 || !s_map) {
            PR_ERR("gpd counter create map error: %d", rc);
            return rc ? rc : -3;
        }
    }
    void *v = nullptr;
    if (gw_ez_map_get(s_map, dev_id, &v) == 0 && v) {
        *(uint32_t *)v = counter;
        return 0;
    }
    uint32_t *c = (uint32_t *)malloc(sizeof *c);
    if (!c) {
        PR_ERR("gpd_counter_mapid Malloc error");
        return -3;
    }
    *c = counter;
    int rc = gw_ez_map_put(s_map, dev_id, c);
    if (rc != 0) {
        PR_ERR("gpd counter map put error: %d", rc);
        free(c);
    }
    return rc;
}

void green_power_counter_forget(const char *dev_id)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (dev_id && s_map)
        gw_ez_map_remove(s_map, dev_id);
}

void kora_z3_GreenPower_DataReport_process(z3_zcl_msg *msg, const uint8_t *data, uint32_t len)
{
    PR_DEBUG("kora_z3_GreenPower_DataReport_process");
    if (!msg || (len && !data))
        return;
    uint32_t pos = 0;
    auto have = [&](uint32_t n) { return len - pos >= n && pos <= len; };
    auto le = [&](uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++)
            v |= (uint32_t)data[pos + i] << (8 * i);
        pos += n;
        return v;
    };
    uint16_t options = have(2) ? (uint16_t)le(2) : 0xFFFF;
    uint8_t app_id = options & 7;
    uint32_t src_id = 0xFFFFFFFF;
    uint8_t ieee[8];
    bool have_ieee = false;
    if (app_id == 0 && have(4))
        src_id = le(4);
    if (app_id == 2) {
        if (have(8)) {
            memcpy(ieee, data + pos, 8);
            pos += 8;
            have_ieee = true;
        }
        if (have(1))
            pos += 1; // endpoint
    }
    bool have_counter = have(4);
    uint32_t counter = have_counter ? le(4) : 0xFFFFFFFF;
    uint8_t cmd = have(1) ? (uint8_t)le(1) : 0xFF;
    const uint8_t *payload = nullptr;
    if (have(1)) {
        uint8_t n = (uint8_t)le(1);
        if (n == 0xFF)
            n = 0;
        payload = data + pos;
        if (have(n))
            pos += n;
        else
            payload = nullptr;
    }
    // The proxy's short address and link quality (options bits 11 or 14) are not used.

    if (app_id == 0) {
        for (int i = 0; i < 4; i++)
            msg->eui64[i] = (uint8_t)(src_id >> (8 * i));
        memset(msg->eui64 + 4, 0, 4);
        msg->node_id = (uint16_t)src_id;
    } else if (app_id == 2 && have_ieee) {
        memcpy(msg->eui64, ieee, 8);
        msg->node_id = (uint16_t)(ieee[6] << 8 | ieee[7]);
    } else {
        return; // no address
    }
    char id[17];
    kora_z3_eui_to_id(msg->eui64, id);
    if (cmd == Z3_GP_CMD_DECOMMISSION) {
        kora_iot_dev_online_update(id, 0, 1);
        green_power_counter_forget(id);
        kora_z3_dev_del(id, 0);
        return;
    }
    if (!have_counter) { // too short to prove it is not a replay
        PR_WARN("gpd %s frame without counter, dropped", id);
        return;
    }
    uint32_t *last = nullptr;
    if (green_power_get_counter(id, &last) == 0 && last) {
        if (*last == counter) {
            PR_DEBUG("SecurityFrameCounter equal, will return");
            return;
        }
        if (gp_secured(options) && counter < *last) {
            PR_DEBUG("SecurityFrameCounter %u below %u, will return", counter, *last);
            return;
        }
    }
    green_power_set_counter(id, counter);
    kora_z3_GP_process(msg, cmd, payload);
}

void kora_z3_GP_process(const z3_zcl_msg *msg, uint8_t cmd, const uint8_t *payload)
{
    (void)payload;
    if (!msg)
        return;
    char id[17];
    kora_z3_eui_to_id(msg->eui64, id);
    PR_DEBUG("kora_z3_GP_process");
    PR_DEBUG("nodeEuistr=%s", id);
    int rc = kora_iot_fresh_dev_hb(id);
    if (rc != 0)
        PR_ERR("kora_iot_fresh_dev_hb err:%d", rc);
    subdev_dev_if *d = kora_iot_get_dev_if(id);
    if (!d) {
        PR_ERR("Waring:Don't found device dev_id: %s.\n", id);
        return;
    }
    PR_DEBUG("dev_if->uddd = 0x%08x.", d->uddd);
    if (Z3_UDDD_KIT_TYPE(d->uddd) != 2) {
        PR_DEBUG("Don't susport GPD usTyDevId :0x%x.\n", Z3_UDDD_KIT_TYPE(d->uddd));
        return;
    }
    int st = (int)Z3_UDDD_SUB_TYPE(d->uddd);
    int rule_st = (st == 1 || st == 2) ? st : -1;
    for (const gp_rule &r : k_rules) {
        if (r.sub_type != rule_st || cmd < r.cmd_lo || cmd > r.cmd_hi)
            continue;
        obj_dp_data dp;
        memset(&dp, 0, sizeof dp);
        dp.dpid = (uint8_t)(r.dpid < 0 ? cmd : r.dpid);
        dp.type = r.type;
        dp.value.dp_enum = r.value;
        rc = kora_z3_dev_dp_report(id, &dp, 1, 0);
        if (rc != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", rc);
        return;
    }
    if (rule_st > 0)
        PR_ERR("don't suport commandid:%d", cmd);
    else
        PR_DEBUG("don't suport commandid:%d", cmd);
}
