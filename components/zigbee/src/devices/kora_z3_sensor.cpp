// Temperature, humidity and air sensors (type 1) and the sensing half of type 10: the private
// threshold writes, the HM_AIR commands and the report tables; the sub-type scalings of temperature
// and humidity and the illuminance conversion are code.
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <math.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

constexpr uint8_t DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_ENUM = 3;

// One DP per row, written on endpoint 1. The rows with a multiplier of 10 (DPs 20, 22, 23 and 24)
// are the ones whose reports are divided by 10 on the way up, so both directions must be changed
// together.
#define W(dp, attr, tp, mul) {dp, dp, 0xE002, 1, 0x02, Z3_DN_WRITE, attr, tp, mul, DIRECT, 1, Z3_SCE_NONE, 0, ANY}
// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_temp[] = {
    W(6, 0xD008, 0x20, 0),  W(7, 0xD016, 0x21, 0),  W(9, 0xE00B, 0x30, 0),  W(10, 0xD00A, 0x29, 0),
    W(11, 0xD00B, 0x29, 0), W(12, 0xD00D, 0x29, 0), W(13, 0xD00E, 0x29, 0), W(17, 0xD009, 0x20, 0),
    W(18, 0xD017, 0x21, 0), W(19, 0xD00C, 0x20, 0), W(20, 0xD012, 0x21, 10), W(21, 0xD010, 0x20, 0),
    W(22, 0xD013, 0x2B, 10), W(23, 0xD014, 0x29, 10), W(24, 0xD015, 0x29, 10),
    {104, 104, 0x0003, 2, 0x00, Z3_DN_IDENTIFY, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {},
};
#undef W
// DPs 102 and 103 go out as cluster commands, while DP 104 is a write of attribute 0xF00A. Its
// report row in k_up_std reads bit 15 of the same attribute.
constexpr z3_dn_row k_hm_air[] = {
    {102, 102, 0xFC81, 2, 0x01, Z3_DN_U8, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {103, 103, 0xFC81, 2, 0x00, Z3_DN_U8, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {104, 104, 0xFC81, 1, 0x02, Z3_DN_WRITE_BIT15, 0xF00A, 0x21, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr const z3_dn_row *t_temp[] = {k_temp};
constexpr const z3_dn_row *t_hm_air[] = {k_hm_air};
constexpr z3_dn_codec c_temp = {"Temp Sensor set", nullptr, t_temp, 1, nullptr, 0,
                                Z3_UNK_SKIP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_OFF};
constexpr z3_dn_codec c_hm_air = {"HaTempSensor_HM_AIR Set", nullptr, t_hm_air, 1, nullptr, 0,
                                  Z3_UNK_STOP, Z3_FAIL_IGNORE, Z3_WT_SKIP, Z3_SCE_OFF};

// cluster attr dp_rule a b dp_type xf mul div flags arg
constexpr z3_up_row k_up_std[] = {
    {0x0000, 0x0007, Z3_UP_DP_FIXED, 8, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0x83, 0x30},
    {0xFC82, 0xE000, Z3_UP_DP_FIXED, 41, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0x042A, 0x0000, Z3_UP_DP_FIXED, 33, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0},
    {0x042A, 0xE000, Z3_UP_DP_FIXED, 32, 0, V_ENUM, Z3_UP_NE, 0, 0, 0, 1},
    {0x042B, 0x0000, Z3_UP_DP_FIXED, 39, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0},
    {0x042B, 0xE000, Z3_UP_DP_FIXED, 38, 0, V_ENUM, Z3_UP_NE, 0, 0, 0, 1},
    {0x0402, 0x1000, Z3_UP_DP_FIXED, 9, 0, V_BOOL, Z3_UP_ZERO, 0, 0, 0, 0},
    {0xE002, 0xD007, Z3_UP_DP_FIXED, 5, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD008, Z3_UP_DP_FIXED, 6, 0, V_VALUE, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD016, Z3_UP_DP_FIXED, 7, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0},
    {0xE002, 0xD00A, Z3_UP_DP_FIXED, 10, 0, V_VALUE, Z3_UP_S16, 0, 0, 0, 0},
    {0xE002, 0xD00B, Z3_UP_DP_FIXED, 11, 0, V_VALUE, Z3_UP_S16, 0, 0, 0, 0},
    {0xE002, 0xD00D, Z3_UP_DP_FIXED, 12, 0, V_VALUE, Z3_UP_S16, 0, 0, 0, 0},
    {0xE002, 0xD00E, Z3_UP_DP_FIXED, 13, 0, V_VALUE, Z3_UP_S16, 0, 0, 0, 0},
    {0xE002, 0xD006, Z3_UP_DP_FIXED, 14, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD00F, Z3_UP_DP_FIXED, 15, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD009, Z3_UP_DP_FIXED, 17, 0, V_VALUE, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD017, Z3_UP_DP_FIXED, 18, 0, V_VALUE, Z3_UP_S16, 0, 0, 0, 0},
    {0xE002, 0xD00C, Z3_UP_DP_FIXED, 19, 0, V_VALUE, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD012, Z3_UP_DP_FIXED, 20, 0, V_VALUE, Z3_UP_U16, 0, 10, 0, 0},
    {0xE002, 0xD010, Z3_UP_DP_FIXED, 21, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xD013, Z3_UP_DP_FIXED, 22, 0, V_VALUE, Z3_UP_U32, 0, 0, 0, 0}, // signed 32-bit, / 10 below
    {0xE002, 0xD014, Z3_UP_DP_FIXED, 23, 0, V_VALUE, Z3_UP_S16, 0, 10, 0, 0},
    {0xE002, 0xD015, Z3_UP_DP_FIXED, 24, 0, V_VALUE, Z3_UP_S16, 0, 10, 0, 0},
    {0xE002, 0xE00B, Z3_UP_DP_FIXED, 9, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE002, 0xE105, Z3_UP_DP_FIXED, 3, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xFC81, 0xF000, Z3_UP_DP_FIXED, 103, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xFC81, 0xF001, Z3_UP_DP_FIXED, 102, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xFC81, 0xF002, Z3_UP_DP_FIXED, 101, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xFC81, 0xF00A, Z3_UP_DP_FIXED, 104, 0, V_BOOL, Z3_UP_BIT, 0, 0, 0, 15},
};

// Guards s_old_pk, which the setter replaces and temp_plain compares. Assigning a std::string
// while another thread reads it is undefined, so both sides take the lock.
std::mutex s_pk_mu;
std::string s_old_pk;

// Entries beyond Z3_DP_REPORT_MAX are dropped without a message. The test knows nothing of smaller
// arrays, so callers with room for one or two entries must limit their own appends, as those below
// do by adding one.
void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    if (*cnt < Z3_DP_REPORT_MAX)
        kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

// The narrowing to 16 bits before the sign extension is what yields negative readings: 0xFF38
// becomes -200, where the plain 32-bit value would be 65336. On failure *v keeps its old value.
bool s16_of(const z3_zcl_msg *msg, const uint8_t *payload, uint16_t attr, int32_t *v)
{
    uint32_t u = 0;
    if (kora_z3_attr_u32(msg, payload, attr, &u, nullptr) != 0)
        return false;
    *v = (int16_t)(uint16_t)u;
    return true;
}

// Three clusters are named here because temp_std converts them in code; the others come from the
// report table. A new cluster added as a row is accepted without a change here.
bool known(uint16_t cl)
{
    if (cl == 0x0402 || cl == 0x0405 || cl == 0x0400)
        return true;
    for (const z3_up_row &r : k_up_std)
        if (r.cluster == cl)
            return true;
    return false;
}

void temp_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint16_t cl = msg->cluster_id;
    if (!known(cl)) {
        PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", cl);
        return;
    }
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    int32_t v = 0;
    // A reading of 2350 is reported as 235 on DP 1, as 235 on DP 8 for sub-type 4, and undivided
    // as 2350 on DP 8 for sub-type 3. The division truncates toward zero, so -205 becomes -20.
    if (cl == 0x0402 && s16_of(msg, payload, 0x0000, &v)) {
        uint8_t dp = st == 3 || st == 4 ? 8 : 1;
        if (st != 3)
            v /= 10;
        PR_DEBUG("TempSensor dp:%d, TempSensor value:%d", dp, (int)v);
        append_i(dp, V_VALUE, v, dps, &cnt);
    }
    if (cl == 0x0405 && s16_of(msg, payload, 0x0000, &v)) {
        uint8_t dp = st == 3 || st == 4 ? 9 : 2;
        // A reading of 5630 becomes 56 for sub-types 3 and 4, stays 5630 for sub-type 32 and
        // becomes 563 for the rest.
        v = st == 3 || st == 4 ? v / 100 : st == 32 ? v : v / 10;
        PR_DEBUG("Humidity dp:%d, Humidity value:%d", dp, (int)v);
        append_i(dp, V_VALUE, v, dps, &cnt);
    }
    if (cl == 0x0400) {
        uint32_t u = 0;
        if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) == 0) {
            u &= 0xFFFF;
            // 0xFFFF is the ZCL mark for an invalid measurement. The function returns at once, so
            // nothing from this frame is reported.
            if (u == 0xFFFF) {
                PR_ERR("error sMeasureVal = 0x%04x", (unsigned)u);
                return;
            }
            int32_t lux = 0;
            // Zero has to be kept out of the formula: u is unsigned and u - 1 would wrap to a huge
            // exponent. It is reported as 0 lux.
            if (u) {
                // Inverts the logarithmic scale of the illuminance attribute. A reading of 20001
                // gives (20001 - 1) / 10000 = 2 and so 100 lux; the added 0.5 rounds to the
                // nearest integer.
                float e = (float)(u - 1) / 10000.0f;
                lux = (int32_t)(pow(10.0, (double)e) + 0.5);
            }
            PR_DEBUG("Temper illum sMeasureVal = %d, tmp_value = %d", (int)u, (int)lux);
            append_i(16, V_VALUE, lux, dps, &cnt);
        }
    }
    // Remembers where the table's entries start, so that the scaling below touches just those and
    // not the ones appended in code above. The table still has to run for these clusters: 0x0402
    // also has a row for attribute 0x1000.
    uint32_t n0 = cnt;
    kora_z3_up_run(k_up_std, sizeof k_up_std / sizeof k_up_std[0], msg, dev_id, payload, dps, &cnt,
                   Z3_DP_REPORT_MAX);
    // The table delivers DP 22 as an unscaled 32-bit pattern. Dividing it here as a signed number
    // keeps negative values right: -50 becomes -5.
    for (uint32_t i = n0; i < cnt; i++)
        if (dps[i].dpid == 22 && cl == 0xE002)
            dps[i].value.dp_value /= 10; // signed 32-bit tenths
    if (cnt) {
        int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    }
}

// Devices without the standard bit report one DP per frame, from attribute 0x0000 alone: 103 for
// cluster 0x0402 and 101 for 0x0405. A frame lacking that attribute is dropped silently, before
// the cluster is checked.
void temp_plain(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    int32_t v = 0;
    if (!s16_of(msg, payload, 0x0000, &v))
        return;
    PR_DEBUG("attributer id: 0x%04x, ucMeasureVal val is: 0x%x.\n", 0, (unsigned)(uint16_t)v);
    uint8_t dp = msg->cluster_id == 0x0402 ? 103 : msg->cluster_id == 0x0405 ? 101 : 0;
    if (!dp) {
        PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", msg->cluster_id);
        return;
    }
    const subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
    if (!d) {
        PR_ERR("Waring:Don't found device dev_id: %s.\n", dev_id);
        return;
    }
    bool old;
    {
        // The lock covers just the comparison and is released before the report call. An empty
        // stored key matches no device, so the old scaling stays off until one has been set.
        std::lock_guard<std::mutex> g(s_pk_mu);
        old = !s_old_pk.empty() && s_old_pk == d->pk;
    }
    // For a matching product key the reading is divided by 100, and this applies to humidity as
    // well as temperature: 2350 is reported as 23. Other devices get the raw 2350.
    if (old) {
        v /= 100;
        PR_DEBUG("old TempSensor value:%d", (int)v);
    } else {
        PR_DEBUG("new TempSensor value:%d", (int)v);
    }
    obj_dp_data dps[1];
    uint32_t cnt = 0;
    append_i(dp, V_VALUE, v, dps, &cnt);
    int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
    if (r != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
}

} // namespace

// The text is copied into the string, so the caller may release its buffer afterwards. A null
// pointer stores an empty key, which switches the old scaling off again.
void kora_z3_temp_sensor_old_pk_set(const char *pk)
{
    std::lock_guard<std::mutex> g(s_pk_mu);
    s_old_pk = pk ? pk : "";
}

int kora_z3_DevDataDown_TempSensor_HM_AIR(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    // Kind 0, a raw command, is refused with -1, the same rule as in DevDataDown_HaTempSensor.
    return kind ? kora_z3_dn_run(&c_hm_air, cmd, kind, msg) : -1;
}

int DevDataDown_HaTempSensor(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("DevDataDown_HaTempSensor");
    if (!kind || !cmd || !*cmd)
        return -1; // no raw mapping
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    // This comes before either table is run, so a failure ends the command with no frame sent. It
    // covers both the sub-type 3 path and the common one.
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    if (kora_z3_uddd_subtype(uddd) == 3)
        return kora_z3_DevDataDown_TempSensor_HM_AIR(uddd, cmd, kind, msg);
    return kora_z3_dn_run(&c_temp, cmd, kind, msg);
}

void kora_z3_data_report_temp_sensor(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 1) {
        // The standard bit chooses between two incompatible mappings: temperature is DP 1 or 8 in
        // one and DP 103 in the other.
        if (kora_z3_uddd_is_std_dev(uddd))
            temp_std(msg, dev_id, uddd, payload);
        else
            temp_plain(msg, dev_id, payload);
    } else if (msg->cmd_type == 2) {
        if (msg->cluster_id != 0x0006) {
            PR_ERR("HaTempSensor don't support cluster id: 0x%04x.\n", msg->cluster_id);
            return;
        }
        // The length test guards the read of payload[0] below; a command 0xFD without payload is
        // logged and dropped.
        if (msg->cmd_id != 0xFD || msg->data_len < 1) {
            PR_ERR("Waring: don't susport qx command :0x%x.\n", msg->cmd_id);
            return;
        }
        obj_dp_data dps[1];
        uint32_t cnt = 0;
        PR_DEBUG("####dp[%d] enum val is: 0x%x.\n", msg->src_endpoint + 30, payload[0]);
        // The source endpoint selects the DP: endpoint 1 reports on DP 31 and endpoint 2 on DP 32,
        // with the first payload byte as the enum value.
        append_i((uint8_t)(msg->src_endpoint + 30), V_ENUM, payload[0], dps, &cnt);
        int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    } else {
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
    }
}

// Cluster commands go to the scene switch handler. Attribute reports are taken here for
// illuminance and occupancy, and yield a DP just for devices without the standard bit.
void kora_z3_data_report_sensor_scene_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload)
{
    if (msg->cmd_type == 2) {
        kora_z3_data_report_scene_switch_cmd(msg, dev_id, uddd, payload);
        return;
    }
    if (msg->cmd_type != 1) {
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
        return;
    }
    obj_dp_data dps[2];
    uint32_t cnt = 0;
    uint32_t u = 0;
    const bool std_dev = kora_z3_uddd_is_std_dev(uddd);
    // Illuminance goes out on DP 7 as the raw 16-bit reading, without the lux conversion that
    // temp_std performs.
    if (msg->cluster_id == 0x0400) {
        if (std_dev)
            PR_DEBUG("unsupport KORA_ZCL_ILLUM_MEASUREMENT_CLUSTER_ID std device");
        else if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) == 0)
            append_i(7, V_VALUE, (int32_t)(u & 0xFFFF), dps, &cnt);
    } else if (msg->cluster_id == 0x0406) {
        // Occupancy is cut to its low byte before it is reported on DP 101 as an enum.
        if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) == 0) {
            if (std_dev)
                PR_DEBUG("unsupport KORA_ZCL_OCCUPANCY_SENSING_CLUSTER_ID std device");
            else
                append_i(101, V_ENUM, (uint8_t)u, dps, &cnt);
        }
    } else {
        PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", msg->cluster_id);
        return;
    }
    // A standard device, or a frame without attribute 0x0000, leaves the count at 0 and sends no
    // report.
    if (cnt) {
        int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    }
}
