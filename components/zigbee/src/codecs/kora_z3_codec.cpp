// DP codec dispatch: the downlink entry with its three routes and the profile and type dispatch,
// the uplink dispatch by profile and type with the query-kind scan, and the shared helpers.
#include "kora_z3_codec.h"
#include "kora_z3_dp_layout.h"
#include "kora_z3_thermostat.h"
#include "kora_z3_com_pro.h"

#include "kora_zigbee_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>

namespace {

// Turns cloud data point commands into Zigbee messages and device frames into codec calls. A
// downlink command is offered to the Lua handler first; otherwise the entry fills a message with
// sequence number, address and group, then takes the private, the standard reliable or the profile
// route. Profile routes on both ways read profile and device type from the uddd word and pick a
// codec, by table for home automation and by ranges for ZLL. Uplink frames are clamped to their
// received length before a codec sees them. The counter here is the file's only changing shared
// state and numbers each downlink call.
std::atomic<uint32_t> s_dp_cmd_seq{0};

// Logs one step of a downlink command; both steps of a command carry the same sequence number,
// which ties their lines together. A null device id prints as empty text.
void result_line(uint32_t step, const char *text, int err, const char *dev_id, uint32_t seq)
{
    PR_NOTICE("%s | %s | P:%u | %s | ERR:%d | [ devId:%s, seqNum:%d ]", "SUB_DEV", "ZB_DW_GATEWAY", step, text, err,
              dev_id ? dev_id : "", (int)seq);
}

// Decimal group id from the start of the text, cut to 16 bits.
uint16_t group_of(const char *mbid)
{
    // Stops at the first non-digit, so "12a" gives 12; a null or non-numeric text gives 0, and
    // "65537" wraps to 1.
    uint32_t g = 0;
    for (const char *p = mbid; p && *p >= '0' && *p <= '9'; p++)
        g = g * 10 + (uint32_t)(*p - '0');
    return (uint16_t)g;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // A character that is no hex digit counts as 0 and raises no error.
    return 0;
}

// Downlink codecs by kit device type (home automation); empty slots are types without a codec here.
const Z3_DOWN_CODEC s_down_by_type[21] = {
    kora_z3_DevDataDown_IasZone,      // 0 IAS zone
    DevDataDown_HaTempSensor,         // 1 temperature sensor
    kora_z3_DevDataDown_onoff_light,  // 2
    kora_z3_DevDataDown_SmartPlug,    // 3
    kora_z3_DevDataDown_SmartPlug,    // 4
    kora_z3_DevDataDown_HeatingCooling, // 5
    kora_z3_DevDataDown_Thermostat,   // 6 thermostats
    kora_z3_DevDataDown_WindowCovering, // 7
    kora_z3_DevDataDown_SceneSwitch,  // 8
    kora_z3_DevDataDown_DoorLock,     // 9

    kora_z3_DevDataDown_type10,       // 10
    kora_z3_DevDataDown_light_grp,    // 11 dimmable light
    kora_z3_DevDataDown_light_grp,    // 12 colour light
    HaOnOffSwitch,                    // 13
    nullptr,
    kora_z3_DevDataDown_IasWd,        // 15 warning devices
    kora_z3_DevDataDown_Shade,        // 16
    kora_z3_DevDataDown_IdentifyDev,  // 17
    kora_z3_DevDataDown_RemoteDimmableSwitch, // 18
    kora_z3_DevDataDown_SimpleSensorLight, // 19
    nullptr,                          // 20 IR remotes: nothing downlink
};

// Indexed by the same device types as the downlink table, and the size must match the tp < 21
// check of its reader. Type 20 is dispatched before the lookup, so its empty slot is not reached.
const Z3_UP_CODEC s_up_by_type[21] = {
    kora_z3_data_report_ias_zone,     // 0
    kora_z3_data_report_temp_sensor,  // 1
    kora_z3_onoff_light_report,       // 2
    kora_z3_data_report_smart_plug,   // 3
    kora_z3_data_report_smart_plug,   // 4
    kora_z3_data_report_heat_cool,    // 5
    kora_z3_data_report_thermostat,   // 6
    kora_z3_data_report_window_covering, // 7
    kora_z3_data_report_scene_switch, // 8
    kora_z3_data_report_door_lock,    // 9

    kora_z3_data_report_sensor_scene_switch, // 10
    kora_z3_light_report,             // 11
    kora_z3_light_report,             // 12
    kora_z3_onoff_switch_report,      // 13
    nullptr,
    kora_z3_data_report_ias_wd,       // 15
    kora_z3_data_report_shade,        // 16
    kora_z3_data_report_pm25,         // 17
    kora_z3_data_report_remote_switch, // 18
    kora_z3_data_report_pm25,         // 19
    nullptr,                          // 20: the IR dispatcher takes the length too
};

} // namespace

// Number of the latest downlink command, 0 before the first.
uint32_t kora_z3_dp_cmd_seq(void) { return s_dp_cmd_seq.load(); }

int kora_z3_uddd_is_dimmable_switch(uint32_t uddd) { return (uddd >> 7) & 1; }

// Sends one command record to a device or group; kind 0 is a raw record, non-zero an object
// record. Returns 0 on success, -1 for bad arguments or an unknown device, otherwise the result of
// the chosen route.
int kora_z3_DevDataDown(const char *dev_id, void **cmd, uint8_t kind)
{
    z3_zcl_msg msg;
    memset(&msg, 0, sizeof msg);
    // Drawn before the arguments are checked, so a rejected call uses up a number too.
    uint32_t seq = ++s_dp_cmd_seq;
    msg.trace_seq = seq;
    msg.trace_kind = 1;
    if (!cmd || !*cmd || !dev_id)
        return -1;
    // When the Lua handler takes the command the built-in routes are skipped, and no result line
    // is logged.
    if (kora_zigbee_lc_dev_data_down(dev_id, cmd, kind) == 0) {
        PR_DEBUG("devDataDown send by lua success. %s", dev_id);
        return 0;
    }
    // Both command records begin with cmd_tp and dtt_tp; mbid sits at its own place in each.
    uint8_t dtt = ((const uint8_t *)*cmd)[1];
    // kind must match the record's real layout, because it decides through which structure mb_id
    // is read.
    const char *mbid = kind ? ((const recv_obj_dp_cmd *)*cmd)->mb_id : ((const recv_raw_dp_cmd *)*cmd)->mb_id;
    // A group command carries its group id in mb_id as decimal text. It does not get the object
    // flag, even for an object record.
    if (dtt == DTT_SCT_MNC) {
        msg.group_id = group_of(mbid);
        msg.addr_mode = 1;
        PR_DEBUG("The type is :%d  grp:%d \r\n", kind, msg.group_id);
    } else if (kind) {
        Z3_MSG_OBJ_FLAG(&msg) = 1;
    }
    const subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
    int err = 0;
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", dev_id);
        err = Z3_ERR_DEV_NOT_FOUND;
    }
    // Logged before the early return, so an unknown device also leaves a line with its error code.
    result_line(0, "zb_gateway_rev_date", err, dev_id, seq);
    if (err)
        return -1;
    const char *id = dev->id;
    size_t il = strlen(id);
    // The id's hex text is stored in reverse byte order: "0011223344556677" puts 0x00 into
    // eui64[7] and 0x77 into eui64[0]. Pairs missing from a shorter id become 0.
    for (int i = 0; i < 8; i++) {
        size_t p = (size_t)i * 2;
        uint8_t b = p + 1 < il ? (uint8_t)(hexval(id[p]) << 4 | hexval(id[p + 1])) : 0;
        msg.eui64[7 - i] = b;
    }
    uint32_t uddd = dev->uddd, uddd2 = dev->uddd2;
    PR_DEBUG("device %s, uddd:0x%08x, uddd2:0x%08x", id, uddd, uddd2);
    if (kora_z3_uddd2_ep_bcast(uddd2))
        msg.any_endpoint = 1;
    z3_cmd_dev outer;
    // Opens the bracket that kora_z3_cmd_dev_end closes after the route. The routes must not
    // return from between the two, which is why they only set r and err.
    kora_z3_cmd_dev_begin(id, uddd, &outer);
    int r;
    // Device type 8 is kept off the private route even with the private flag set, and falls to one
    // of the other two.
    if (kora_z3_uddd_is_private_dp(uddd) && kora_z3_uddd_devtype(uddd) != 8) {
        r = kora_z3_com_pro_dp_down(uddd, cmd ? *cmd : nullptr, kind, &msg, dev_id);
        err = r;
    } else if (kora_z3_uddd_is_std_reliable(uddd)) {
        PR_DEBUG("StdReliabe data down");
        uint32_t sce = 0;
        r = kora_z3_DevDataDown_std_reliable(dev, uddd, cmd, kind, &msg, &sce);
        // The scene list is updated only after a successful send that saved scene data; if the
        // update fails, its result becomes the command's result.
        if (r == 0 && sce) {
            const uint8_t one = 1;
            r = __update_sce_list(dev_id, 1, &one);
        }
        err = r ? Z3_ERR_STD_RELIABLE : 0;
    } else {
        r = kora_z3_DevDataDown_by_profile(uddd, cmd, kind, &msg);
        err = r ? Z3_ERR_PROFILE_ROUTE : 0;
    }
    // The logged error is a fixed code per route, except on the private route, but the caller gets
    // the route's own result.
    kora_z3_cmd_dev_end(&outer);
    result_line(1, "zb_gateway_send_data_cmd", err, dev_id, seq);
    return r;
}

// Splits a command between two senders: data points in the private range go through the reliable
// transport, the others through the profile codecs. For scene commands the private ones are also
// saved, and sce_flag tells the caller to update the scene list.
int kora_z3_DevDataDown_std_reliable(const subdev_dev_if *dev, uint32_t uddd, void **cmd, uint8_t kind,
                                     z3_zcl_msg *msg, uint32_t *sce_flag)
{
    if (!dev || !cmd || !*cmd || !msg)
        return -2;
    if (kind == 0) {
        const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
        if (!kora_z3_dp_is_private_range(uddd, raw->dpid))
            return kora_z3_DevDataDown_by_profile(uddd, cmd, kind, msg);
        if (raw->dtt_tp == DTT_SCT_SCENE && sce_flag) {
            kora_z3_sce_raw_dp_save(dev->id, raw);
            *sce_flag = 1;
        }
        return kora_z3_std_reliable_dp_send(uddd, msg, raw, kind);
    }
    recv_obj_dp_cmd *obj = (recv_obj_dp_cmd *)*cmd;
    const bool scene = obj->dtt_tp == DTT_SCT_SCENE;
    // A single data point needs no split, so the original record is passed on and the sender's
    // result is returned.
    if (obj->dps_cnt == 1) {
        if (!kora_z3_dp_is_private_range(uddd, obj->dps[0].dpid))
            return kora_z3_DevDataDown_by_profile(uddd, cmd, kind, msg);
        if (scene && sce_flag) {
            kora_z3_sce_obj_dp_save(dev->id, &obj->dps[0]);
            *sce_flag = 1;
        }
        return kora_z3_std_reliable_dp_send(uddd, msg, &obj->dps[0], kind);
    }
    // Room for all data points, the upper bound, since how many are not private is known only
    // after the loop.
    size_t sz = sizeof(recv_obj_dp_cmd) + obj->dps_cnt * sizeof(obj_dp_data);
    recv_obj_dp_cmd *red = (recv_obj_dp_cmd *)pal_malloc(sz);
    if (!red)
        return -3;
    memset(red, 0, sz);
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        if (kora_z3_dp_is_private_range(uddd, dp->dpid)) {
            if (scene && sce_flag) {
                kora_z3_sce_obj_dp_save(dev->id, dp);
                *sce_flag = 1;
            }
            kora_z3_std_reliable_dp_send(uddd, msg, dp, kind); // its result is not the command's
        } else {
            // Copies the entry but not a string it points to, so the string still belongs to obj
            // and only red itself is freed below. With points 1, 101 and 2, where just 101 is
            // private, red ends up with 1 and 2.
            red->dps[red->dps_cnt++] = *dp;
        }
    }
    // Skipped when every data point was private, so that no empty command reaches a codec.
    if (red->dps_cnt) {
        red->cmd_tp = obj->cmd_tp;
        red->dtt_tp = obj->dtt_tp;
        red->cid = obj->cid;
        red->mb_id = obj->mb_id;
        // The codecs take the record through cmd, so it is swapped for the reduced one and put
        // back afterwards; the caller must not be left with a pointer to the freed red.
        void *given = *cmd;
        *cmd = red;
        kora_z3_DevDataDown_by_profile(uddd, cmd, kind, msg);
        *cmd = given;
    }
    pal_free(red);
    // A split command gives 0 whatever its sends returned; only bad arguments and lack of memory
    // are reported.
    return 0;
}

// Sets the profile id on the message before the codec runs: 0x0104 is Home Automation, 0xC05E
// ZigBee Light Link. Other profiles give -4 and send nothing.
int kora_z3_DevDataDown_by_profile(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    switch (kora_z3_uddd_profile(uddd)) {
    case 0:
        msg->profile_id = 0x0104;
        return kora_z3_DevDataDown_by_type(uddd, cmd, kind, msg);
    case 1:
        msg->profile_id = 0xC05E;
        return kora_z3_DevDataDown_zll_by_type(uddd, cmd, kind, msg);
    default:
        PR_ERR("Waring: don't susport qx profileid :0x%x.\n", kora_z3_uddd_profile(uddd));
        return -4;
    }
}

int kora_z3_DevDataDown_by_type(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    uint8_t tp = kora_z3_uddd_devtype(uddd);
    // The range check comes first because the type is read from device data; an empty slot then
    // counts as unsupported, just like a type past the table.
    Z3_DOWN_CODEC c = tp < 21 ? s_down_by_type[tp] : nullptr;
    if (!c) {
        PR_ERR("Waring: don't susport qx usQxDevId :0x%x.\n", tp);
        return -4;
    }
    return c(uddd, cmd, kind, msg);
}

int kora_z3_DevDataDown_zll_by_type(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    uint8_t tp = kora_z3_uddd_devtype(uddd);
    // ZLL types 0 to 3 share the light codec, 4 and 5 the on/off codec.
    if (tp <= 3)
        return kora_z3_DevDataDown_zll_light_grp(uddd, cmd, kind, msg);
    if (tp == 4 || tp == 5)
        return kora_z3_DevDataDown_zll_onoff(uddd, cmd, kind, msg);
    PR_ERR("Waring: don't susport qx usQxDevId :0x%x.\n", tp);
    return -4;
}

// ---- Uplink ----

void kora_z3_data_report_by_profile(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                    uint16_t len)
{
    // A null payload is accepted only together with length 0.
    if (!msg || !dev_id || (len && !payload))
        return;
    // The codecs read at most the bytes received, whatever length the record claims.
    if (msg->data_len > len)
        msg->data_len = len;
    switch (kora_z3_uddd_profile(uddd)) {
    case 0:
        kora_z3_data_report_by_type(msg, dev_id, uddd, payload, len);
        break;
    case 1:
        // Cleared for this profile, so the ZLL report codecs see 0 here and not the id received.
        msg->profile_id = 0;
        kora_z3_data_report_zll_by_type(msg, dev_id, uddd, payload);
        break;
    default:
        PR_WARN("Don't susport qx profileid :0x%x.\n", kora_z3_uddd_profile(uddd));
    }
}

// Routes a Home Automation frame to the codec of its device type. The length is clamped here as
// well, for callers that do not come through the profile dispatch.
void kora_z3_data_report_by_type(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                 uint16_t len)
{
    uint8_t tp = kora_z3_uddd_devtype(uddd);
    // The codecs read at most the frame's own bytes.
    if (msg->data_len > len)
        msg->data_len = len;
    // Groups (0x0004) and Scenes (0x0005) frames have one common handler. Types 8 and 10 are
    // exempt, and their own codecs receive these clusters.
    if ((msg->cluster_id == 0x0004 || msg->cluster_id == 0x0005) && tp != 8 && tp != 10) {
        kora_z3_grp_sce_report(msg, dev_id, uddd, payload, 0);
        return;
    }
    // Must run before the codec is called, since it records in msg->read_mode who asked for the
    // values.
    kora_z3_zcl_query_type_get(msg, payload, msg->data_len);
    if (tp == 20) {
        kora_z3_data_report_ir_remote(msg, dev_id, uddd, payload, msg->data_len);
        return;
    }
    Z3_UP_CODEC c = tp < 21 ? s_up_by_type[tp] : nullptr;
    if (!c) {
        PR_DEBUG("Don't susport qx usQxDevId :0x%x.\n", tp);
        return;
    }
    c(msg, dev_id, uddd, payload);
}

// Takes no length, so it relies on msg->data_len having been clamped by the profile dispatch. It
// does not run the query scan either, and read_mode stays as it came in.
void kora_z3_data_report_zll_by_type(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    uint8_t tp = kora_z3_uddd_devtype(uddd);
    PR_DEBUG("usQxDevId = 0x%x.", tp);
    PR_DEBUG("sourceEndpoint :0x%x.", msg->src_endpoint);
    if (msg->cluster_id == 0x0004 || msg->cluster_id == 0x0005) {
        kora_z3_grp_sce_report(msg, dev_id, uddd, payload, 0);
        return;
    }
    if (tp <= 3)
        kora_z3_zll_light_report(msg, dev_id, uddd, payload);
    else if (tp == 4 || tp == 5)
        kora_z3_zll_onoff_report(msg, dev_id, uddd, payload);
    else
        PR_DEBUG("Don't susport qx usQxDevId :0x%x.\n", tp);
}

void kora_z3_zll_light_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    // Command type 1 is decoded, type 2 is dropped without a log line, and anything else is logged
    // as unsupported.
    if (msg->cmd_type == 1)
        kora_z3_zll_light_report_global(msg, dev_id, uddd, payload);
    else if (msg->cmd_type != 2)
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

// Looks for a marker attribute id among the records and sets read_mode to 1 for a gateway query or
// 2 for a cloud query. The first marker wins; without one, or when a record cannot be walked over,
// read_mode is left alone.
void kora_z3_zcl_query_type_get(z3_zcl_msg *msg, const uint8_t *payload, uint16_t len)
{
    if (!msg || !payload || (msg->cmd_id != 0x01 && msg->cmd_id != 0x0A))
        return;
    const bool rsp = msg->cmd_id == 0x01;
    int64_t ofs = 0;
    while (ofs + 2 < (int64_t)len) {
        uint16_t id = (uint16_t)(payload[ofs] | payload[ofs + 1] << 8);
        // Both markers are tested before the status byte, so a device that answers the marker id
        // with an error status still identifies the query.
        if (id == Z3_QUERY_GATEWAY) {
            PR_DEBUG("query type is gateway.");
            msg->read_mode = 1;
            return;
        }
        if (id == Z3_QUERY_CLOUD) {
            PR_DEBUG("query type is cloud.");
            msg->read_mode = 2;
            return;
        }
        if (rsp && payload[ofs + 2]) {
            ofs += 3;
            continue;
        }
        // The value starts after id, status and type in a response (4 bytes), and after id and
        // type in a report (3). A one-byte value in a response thus moves ofs on by 5.
        int64_t vofs = ofs + (rsp ? 4 : 3);
        if (vofs > (int64_t)len)
            return; // the type byte lies outside the payload
        int32_t l = attributer_analysis_function2(payload + vofs, (int32_t)(len - vofs), payload[vofs - 1], nullptr);
        if (l < 0)
            return;
        ofs = vofs + l;
    }
}

// ---- Helpers ----

void kora_z3_zcl_frame_print(const z3_zcl_msg *msg, const char *module)
{
    if (!msg || !module) {
        PR_ERR("Param is null.\n");
        return;
    }
    // Starts at the error level, and a failed level lookup returns as well, so nothing is
    // formatted unless debug output is known to be on.
    LOG_LEVEL lv = LOG_LEVEL_ERR;
    if (pal_log_get_level(&lv) != 0 || lv < LOG_LEVEL_DEBUG)
        return; // every command passes here: no formatting for a line nobody prints
    // 16 hex digits and a terminator; reading eui64 from index 7 down restores the order of the id
    // text.
    char eui[17];
    for (int i = 0; i < 8; i++)
        snprintf(eui + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    PR_DEBUG("********* Module:%s, EuiStr:%s, proId:0x%04x, clusterId:0x%04x *********", module, eui, msg->profile_id,
             msg->cluster_id);
    PR_DEBUG("srcEp[0x%02x] dstEp[0x%02x] grpId[0x%04x] cmdType[0x%02x] msgLen[%d] CmdId[0x%02x]", msg->src_endpoint,
             msg->dst_endpoint, msg->group_id, msg->cmd_type, msg->data_len, msg->cmd_id);
}

// Adds a data point at dps[*cnt] and raises the count only on success. There is no capacity
// argument, so the caller must guarantee a free entry. A string value is a heap copy owned by the
// entry, to be released with kora_z3_dp_data_free.
int kora_z3_dp_data_append(uint8_t dpid, uint8_t type, const void *val, uint32_t len, uint32_t time,
                           obj_dp_data *dps, uint32_t *cnt)
{
    if (!dps || !cnt || (!val && len))
        return -2;
    if (type > 4) {
        // This check also keeps the index into the format table below within its five entries.
        PR_ERR("Waring: don't susport dp_type :0x%x.\n", type);
        return -4;
    }
    obj_dp_data *d = &dps[*cnt];
    memset(d, 0, sizeof *d);
    d->dpid = dpid;
    d->type = type;
    d->time_stamp = time;
    if (type == 2) {
        // One byte more for the terminator, as val need not be a terminated text; length 0 gives
        // an empty string.
        char *s = (char *)pal_malloc(len + 1);
        if (!s)
            return -3;
        if (len)
            memcpy(s, val, len);
        s[len] = 0;
        d->value.dp_str = s;
        PR_DEBUG("str value = %s.", s);
    } else {
        // Starting from 0 leaves the unused bytes clear for values shorter than 4 bytes, and
        // longer ones are cut to 4. There is no sign extension: on a little-endian host a single
        // byte 0xFF becomes 255, not -1.
        int32_t v = 0;
        memcpy(&v, val, len < 4 ? len : 4);
        d->value.dp_value = v;
        // Entry 2 is empty because strings are handled in the other branch.
        static const char *const fmt[] = {"bool value = %d.", "value = %d.", "", "enum value = %d.",
                                          "bitmap value = %d."};
        PR_DEBUG(fmt[type], v);
    }
    (*cnt)++;
    return 0;
}

// Frees the string values only; the array itself stays with the caller. The pointers are cleared,
// so a second call on the same array does nothing.
void kora_z3_dp_data_free(obj_dp_data *dps, uint32_t cnt)
{
    for (uint32_t i = 0; dps && i < cnt; i++)
        if (dps[i].type == 2 && dps[i].value.dp_str) {
            pal_free(dps[i].value.dp_str);
            dps[i].value.dp_str = nullptr;
        }
}

void kora_z3_bosch_ias_zone_report(const char *dev_id, uint32_t uddd, uint16_t zs, uint8_t kind)
{
    obj_dp_data dps[12];
    uint32_t n = 0;
    uint8_t st = kora_z3_uddd_subtype(uddd);
    // Bit 0 of the zone status is the alarm and bit 2 the tamper flag: 0x0005 gives alarm 1,
    // tamper 1 and inv 0.
    int32_t alarm = zs & 1, tamper = (zs >> 2) & 1, inv = !alarm;
    // Subtype 0x11 reports the alarm as a boolean on data point 1 and tamper on 4. Subtypes 0x13
    // and 0x10 report the inverted alarm as an enum on 1 and tamper on 5.
    if (st == 0x11) {
        kora_z3_dp_data_append(1, 0, &alarm, 4, 0, dps, &n);
        kora_z3_dp_data_append(4, 0, &tamper, 4, 0, dps, &n);
    } else if (st == 0x13 || st == 0x10) {
        kora_z3_dp_data_append(1, 3, &inv, 4, 0, dps, &n);
        kora_z3_dp_data_append(5, 0, &tamper, 4, 0, dps, &n);
    }
    // Any other subtype has added nothing, so no report is sent.
    if (!n)
        return;
    int r = kora_z3_dev_dp_report(dev_id, dps, n, kind);
    if (r != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
}

// Builds an id with the button in the low byte and a pseudo-random high byte: 0x3A drawn for
// button 2 gives 0x3A02.
void kora_z3_rand_btn_id(uint8_t btn, uint16_t *out)
{
    if (!out)
        return;
    // A generator of this call only, seeded with the time: ids of one second and button are equal.
    std::minstd_rand gen(uni_time_get_posix());
    *out = (uint16_t)((gen() & 0xFF) << 8 | btn);
}
