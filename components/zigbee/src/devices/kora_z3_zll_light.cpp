// ZLL colour lights (profile kind 1, types 0-3): switch, mode, brightness, colour temperature and
// colour commands, each followed by a read-back of the light's state; and their attribute reports.
#include "kora_z3_codec.h"

#include "pal_log.h"
#include "subdev_grp_scene.h"

#include <stdio.h>
#include <string.h>

namespace {

uint32_t conv(uint32_t v, float div, float mul) { return (uint32_t)((float)v / div * mul + 0.5f); }

// Reads exactly four hex digits, high digit first: "03e8" gives 1000. A string end counts as a
// non-digit, so the loop stops there with -1 and leaves *out untouched.
int hex4(const char *s, uint32_t *out)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return 0;
}

// Sends one cluster command (cmd_type 2) with the addressing already in msg, so that one msg
// serves all the DPs of a command. The payload must fit Z3_BUF_MAX; the callers here pass at most
// 4 bytes.
int zll_send(uint8_t dpid, uint16_t cluster, uint8_t cmd, const uint8_t *p, uint16_t n, z3_zcl_msg *msg)
{
    uint8_t buf[Z3_BUF_MAX];
    if (n)
        memcpy(buf, p, n);
    msg->cluster_id = cluster;
    msg->cmd_type = 2;
    msg->cmd_id = cmd;
    msg->src_endpoint = 1;
    msg->data = n ? buf : nullptr;
    msg->data_len = n;
    // Printing depends on this call, sending does not: the frame goes out either way, and the
    // result of the send is the one returned.
    if (kora_z3_set_apps_frame(dpid, msg) == 0)
        kora_z3_zcl_frame_print(msg, "ZLL Light set");
    int r = kora_z3_zcl_send_by_dp_group(dpid, msg);
    // buf ends with this function, so msg must not keep pointing at it.
    msg->data = nullptr;
    return r;
}

// Sends the general Read Attributes command. attrs holds 16-bit ids, low byte first, so n is twice
// their number and may be 8 at most. A failed send is logged and does not fail the command that
// asked for the read.
void zll_read(uint16_t cluster, const uint8_t *attrs, uint16_t n, z3_zcl_msg *msg)
{
    uint8_t buf[8];
    memcpy(buf, attrs, n);
    msg->cluster_id = cluster;
    msg->cmd_type = 1;
    msg->cmd_id = 0x00;
    msg->src_endpoint = 1;
    msg->dst_endpoint = 0xFF;
    msg->data = buf;
    msg->data_len = n;
    kora_z3_zcl_frame_print(msg, "ZLL Light read");
    if (kora_z3_zcl_send(msg) != 0)
        PR_ERR("read of cluster 0x%04x not sent", cluster);
    msg->data = nullptr;
}

} // namespace

// Mode 0 reads everything, 1 leaves out on/off, and 2 reads on/off alone.
void kora_z3_zll_light_read_state(uint32_t, z3_zcl_msg *msg, uint8_t mode)
{
    // Hue (0x0000) and saturation (0x0001) are asked for in one request because the report handler
    // needs both in the same payload.
    static const uint8_t a0[] = {0x00, 0x00}, hs[] = {0x00, 0x00, 0x01, 0x00}, ct[] = {0x07, 0x00};
    if (mode != 1)
        zll_read(0x0006, a0, 2, msg);
    if (mode == 2)
        return;
    zll_read(0x0008, a0, 2, msg);
    zll_read(0x0300, hs, 4, msg);
    zll_read(0x0300, ct, 2, msg);
}

int kora_z3_DevDataDown_zll_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg || kind == 0)
        return -1;
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    char id[17];
    // The EUI-64 is stored low byte first, while the text id starts with the high byte.
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    // Both are shared by the whole loop: a later DP overwrites what an earlier one asked for, and
    // a single read-back follows the last DP.
    bool read = false;
    uint8_t mode = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const int32_t v = dp->value.dp_value;
        int r = 0;
        switch (dp->dpid) {
        case 1:
            r = zll_send(1, 0x0006, v == 1 ? 0x01 : 0x00, nullptr, 0, msg);
            read = true;
            mode = 2;
            break;
        case 2: {
            // The mode is echoed as a report straight away. The light itself gets a command for
            // value 2 alone: Move to Saturation, to 0xFE within 2 tenths of a second.
            int e = kora_z3_dev_dp_report(id, dp, 1, (uint8_t)msg->read_mode);
            if (e != 0)
                PR_ERR("report_dev_dp_json_cycle op_ret:%d", e);
            if (v == 2) {
                const uint8_t p[3] = {0xFE, 0x02, 0x00};
                r = zll_send(2, 0x0300, 0x03, p, 3, msg);
            } else if (obj->dps_cnt == 1) {
                // Alone in its command, the mode change is followed by a full read, as mode is
                // still 0. With other DPs present, they decide about the read.
                read = true;
            }
            break;
        }
        case 3: {
            // A negative value is taken as 0 because conv works on unsigned numbers. The two bytes
            // after the level are the transition time, 1 tenth of a second.
            const uint8_t p[3] = {(uint8_t)conv(v < 0 ? 0 : (uint32_t)v, 1000, 255), 0x01, 0x00};
            r = zll_send(3, 0x0008, 0x00, p, 3, msg);
            read = true;
            mode = 1;
            break;
        }
        case 4: {
            if (v < 0 || v > 1000) {
                PR_ERR("dp value temperature[%d] is invalid.", v);
                return -1;
            }
            // Two straight lines turn 0..1000 into mireds and meet at 250: 0 gives 500, 250 gives
            // 375, 500 gives 250, 1000 gives 150. The report handler holds the inverse, so the two
            // must change together.
            uint32_t m = v < 500 ? 250 + (500 - v) / 2 : 250 - (v - 500) / 5;
            const uint8_t p[4] = {(uint8_t)m, (uint8_t)(m >> 8), 0x01, 0x00};
            r = zll_send(4, 0x0300, 0x0A, p, 4, msg);
            read = true;
            mode = 1;
            break;
        }
        case 5:
        case 8: {
            const char *t = dp->type == PROP_STR && dp->value.dp_str ? dp->value.dp_str : "";
            size_t l = strnlen(t, 64);
            const char *c = dp->dpid == 5 ? t : t + 2;
            uint32_t h, s, val;
            // The text holds hue, saturation and value in four hex digits each, for DP 8 after two
            // leading characters. The length test comes first and || stops there, so hex4 does not
            // read a text that is too short. "00b403e801f4" gives 180, 1000 and 500.
            if ((dp->dpid == 5 ? l != 12 : l < 14) || hex4(c, &h) || hex4(c + 4, &s) || hex4(c + 8, &val)) {
                PR_ERR("control_data  len error.len:%zu. ", l);
                return -1;
            }
            if (dp->dpid == 8) {
                const uint8_t p[4] = {(uint8_t)conv(h, 360, 254), 0x01, 0x03, 0x00};
                r = zll_send(8, 0x0300, 0x00, p, 4, msg);
                read = false;
                break;
            }
            // Brightness belongs to the Level Control cluster and needs a command of its own, sent
            // before the colour. Its failure is logged and the colour still goes out. Hue 180,
            // saturation 1000 and value 500 become 127, 254 and level 128.
            const uint8_t lv[3] = {(uint8_t)conv(val, 1000, 255), 0x01, 0x00};
            if (zll_send(5, 0x0008, 0x00, lv, 3, msg) != 0)
                PR_ERR("call msg send api failed.");
            const uint8_t p[4] = {(uint8_t)conv(h, 360, 254), (uint8_t)conv(s, 1000, 254), 0x01, 0x00};
            r = zll_send(5, 0x0300, 0x06, p, 4, msg);
            read = true;
            mode = 1;
            break;
        }
        default:
            PR_ERR("Don't support dpid:%d.", dp->dpid);
            return -1;
        }
        if (r != 0) {
            PR_ERR("call msg send api failed.");
            return r;
        }
    }
    if (read && msg->addr_mode == 0)
        kora_z3_zll_light_read_state(uddd, msg, mode);
    return 0;
}

int kora_z3_DevDataDown_zll_light_grp(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    // When DPs 3 to 5 go to a group with more than one flag, the mixed-group sender takes over and
    // 0 is returned; otherwise the plain path below runs. The flag list has to be freed on both
    // ways out.
    if (msg->addr_mode == 1 && kind == 1) {
        const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
        bool light_dp = false;
        for (uint32_t i = 0; i < obj->dps_cnt; i++)
            light_dp = light_dp || (obj->dps[i].dpid >= 3 && obj->dps[i].dpid <= 5);
        if (light_dp) {
            uint32_t n = 0;
            char **flags = kora_iot_get_group_flag_list(msg->group_id, &n);
            if (flags && n > 1) {
                kora_z3_DevDataDown_light_mixed_grp(uddd, cmd, kind, msg, flags, n);
                kora_iot_free_group_flag_list(flags, n);
                return 0;
            }
            if (flags)
                kora_iot_free_group_flag_list(flags, n);
        }
    }
    return kora_z3_DevDataDown_zll_light(uddd, cmd, kind, msg);
}

void kora_z3_zll_light_report_global(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    obj_dp_data dps[4];
    char text[16];
    uint32_t cnt = 0;
    memset(dps, 0, sizeof dps);
    uint8_t b[32];
    int32_t n = 0;
    // True when the attribute is in the payload with at least need bytes. Each call may overwrite
    // b and n, so a value needed later must be copied first, as the hue is below.
    auto get = [&](uint16_t attr, int32_t need) {
        return kora_z3_GetAttributerVal(payload, msg->data_len, attr, b, sizeof b, &n, msg->cmd_id) == 0 && n >= need;
    };
    auto put = [&](uint8_t dpid, uint8_t type, int32_t v) { kora_z3_dp_data_append(dpid, type, &v, 4, 0, dps, &cnt); };
    switch (msg->cluster_id) {
    case 0x0006:
        if (get(0x0000, 1)) {
            PR_DEBUG("ucOnOffVal = %u.", b[0]);
            put(1, PROP_BOOL, b[0]);
        }
        break;
    case 0x0008:
        if (get(0x0000, 1)) {
            uint32_t v = conv(b[0], 255, 1000);
            PR_DEBUG("uiCurLevel = %u.", b[0]);
            PR_DEBUG("colour_V = %u.", (unsigned)v);
            // Hue and saturation carry no brightness, so the last level is kept per device for the
            // colour text of DP 5.
            kora_z3_light_colour_v_set(1, dev_id, v);
            put(3, PROP_VALUE, (int32_t)v);
        }
        break;
    case 0x0300:
        if (get(0x0007, 2)) {
            int32_t m = b[0] | b[1] << 8;
            // Inverse of the downlink mapping: 375 mireds give 250 and 200 give 750. The clamp on
            // the next line covers mireds outside 150..500.
            int32_t v = m > 250 ? 1000 - 2 * m : 1750 - 5 * m;
            v = v < 0 ? 0 : v > 1000 ? 1000 : v;
            PR_DEBUG("colur_Temperature:%d dp_value：%d", (int)m, (int)v);
            put(4, PROP_VALUE, v);
            break;
        }
        if (get(0x0000, 1)) {
            uint8_t hue = b[0];
            if (!get(0x0001, 1)) {
                PR_ERR("get colour_s 0x0001 failed.");
                return;
            }
            uint32_t h = conv(hue, 254, 360), s = conv(b[0], 254, 1000), v = kora_z3_light_colour_v_get(1, dev_id);
            // The masks hold each part to four digits, so the text is 12 characters and its end
            // mark fits in the 16 bytes.
            snprintf(text, sizeof text, "%04x%04x%04x", h & 0xFFFF, s & 0xFFFF, v & 0xFFFF);
            PR_DEBUG("DEC:get colour colour_H:%d colour_S:%d colour_V:%d buff:%s", (int)h, (int)s, (int)v, text);
            kora_z3_dp_data_append(5, PROP_STR, text, (uint32_t)strlen(text), 0, dps, &cnt);
        }
        break;
    default:
        PR_ERR("Shade don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    if (cnt) {
        int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    }
    kora_z3_dp_data_free(dps, cnt);
}
