// Power configuration: the battery DP of every kit device type in one table, the battery
// percentage uplink of cluster 0x0001 and the battery report once a device is bound.
#include "kora_z3_codec.h"

#include "pal_log.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint8_t V_VALUE = 1, V_STRING = 2;
constexpr uint8_t LOCK_LOW_BATTERY = 30;
constexpr int LOCK_ALARM_LOW_BATTERY = 11;

// What a row without a DP logs.
enum { LOG_NONE, LOG_TYPE, LOG_COVERING };

struct battery_row {
    uint8_t std;          // standard-mapping bit of the descriptor
    uint8_t type;         // kit device type
    uint8_t sub_lo, sub_hi;
    uint8_t dpid;         // 0: no battery DP
    uint8_t log;          // LOG_* when there is no DP
    const char *note;     // debug line of a matched row
};

// Searched in order; the first row of the type and sub-type wins. A type without a row has no DP.
constexpr battery_row k_battery[] = {
    {1, 0, 1, 1, 2, 0, nullptr},       {1, 0, 17, 17, 2, 0, nullptr},
    {1, 0, 2, 2, 15, 0, nullptr},      {1, 0, 4, 4, 15, 0, nullptr},
    {1, 0, 5, 5, 3, 0, nullptr},       {1, 0, 8, 8, 3, 0, nullptr},
    {1, 0, 9, 9, 5, 0, nullptr},       {1, 0, 0, 255, 4, 0, nullptr},
    {1, 1, 3, 4, 3, 0, nullptr},       {1, 1, 0, 255, 4, 0, nullptr},
    {1, 7, 4, 4, 13, 0, nullptr},      {1, 7, 0, 255, 0, LOG_COVERING, nullptr},
    {1, 9, 0, 255, 101, 0, nullptr},
    {1, 10, 102, 102, 27, 0, nullptr}, {1, 10, 0, 255, 3, 0, nullptr},
    {1, 11, 0, 255, 103, 0, nullptr},  {1, 12, 0, 255, 103, 0, nullptr},
    {1, 13, 16, 31, 101, 0, "match typeA onoff switch"},
    {1, 13, 33, 33, 7, 0, "WaterSwitch onoff."},
    {1, 13, 0, 255, 10, 0, nullptr},
    {1, 15, 0x91, 0x91, 15, 0, nullptr}, {1, 15, 0, 255, 14, 0, nullptr},
    {1, 18, 1, 1, 10, 0, nullptr},     {1, 18, 0, 255, 1, 0, nullptr},
    {1, 19, 0, 255, 4, 0, nullptr},    {1, 20, 0, 255, 4, 0, nullptr},

    {0, 0, 2, 2, 102, 0, nullptr},     {0, 0, 5, 5, 102, 0, nullptr},
    {0, 0, 0, 255, 103, 0, nullptr},
    {0, 1, 0, 255, 102, 0, nullptr},
    {0, 2, 130, 130, 15, 0, nullptr},  {0, 2, 0, 255, 0, LOG_NONE, nullptr},
    {0, 9, 2, 2, 10, 0, nullptr},      {0, 9, 0, 255, 101, 0, nullptr},
    {0, 10, 0, 255, 3, 0, nullptr},
};

void report(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, uint8_t kind)
{
    int r = kora_z3_dev_dp_report(dev_id, dps, cnt, kind);
    if (r != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
}

} // namespace

int kora_z3_battery_dpid_get(uint32_t uddd, uint8_t *dpid)
{
    if (!dpid)
        return -1;
    const uint8_t std = kora_z3_uddd_is_std_dev(uddd) ? 1 : 0;
    const uint8_t tp = kora_z3_uddd_devtype(uddd), st = kora_z3_uddd_subtype(uddd);
    for (const battery_row &r : k_battery) {
        if (r.std != std || r.type != tp || st < r.sub_lo || st > r.sub_hi)
            continue;
        if (r.dpid) {
            if (r.note)
                PR_DEBUG("%s", r.note);
            *dpid = r.dpid;
            return 0;
        }
        if (r.log == LOG_COVERING)
            PR_ERR("power config don't susport window covering ucQxType:0x%x.\n", st);
        return -4;
    }
    PR_ERR(" power config don't susport qx usQxDevId:0x%x.\n", tp);
    return -4;
}

void kora_z3_data_report_power_cfg(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    uint32_t raw = 0;
    int32_t n = 0;
    if (kora_z3_attr_u32(msg, payload, 0x0021, &raw, &n) != 0 || n < 1)
        return;
    raw &= 0xFF;
    if (raw == 0xFF) { // the cluster's "invalid" value, not a level
        PR_DEBUG("Battery percent invalid");
        return;
    }
    uint8_t dpid = 0;
    if (kora_z3_battery_dpid_get(uddd, &dpid) != 0)
        return;
    obj_dp_data dps[2];
    uint32_t cnt = 0;
    int32_t pct = (int32_t)(raw / 2);
    PR_DEBUG("Battery percent:%d", (int)pct);
    kora_z3_dp_data_append(dpid, V_VALUE, &pct, 4, 0, dps, &cnt);
    if (kora_z3_uddd_devtype(uddd) == 9 && pct <= LOCK_LOW_BATTERY) {
        PR_ERR("lock battery[%d] too low, low threshold:%d", (int)pct, LOCK_LOW_BATTERY);
        POSIX_TM_S tm;
        memset(&tm, 0, sizeof tm);
        uni_sum_time_get(0, &tm);
        char text[40];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %03d", (int)tm.tm_year + 1900, (int)tm.tm_mon + 1,
                 (int)tm.tm_mday, (int)tm.tm_hour, (int)tm.tm_min, (int)tm.tm_sec, LOCK_ALARM_LOW_BATTERY);
        kora_z3_dp_data_append(105, V_STRING, text, (uint32_t)strlen(text), 0, dps, &cnt);
    }
    report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
    kora_z3_dp_data_free(dps, cnt);
}

void kora_z3_battery_dp_init_report(const char *dev_id, uint32_t uddd)
{
    uint8_t dpid = 0;
    if (!dev_id || kora_z3_battery_dpid_get(uddd, &dpid) != 0)
        return;
    obj_dp_data dp;
    uint32_t cnt = 0;
    int32_t v = 105;
    kora_z3_dp_data_append(dpid, V_VALUE, &v, 4, 0, &dp, &cnt);
    report(dev_id, &dp, cnt, 0);
}
