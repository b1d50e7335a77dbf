// Remote switches (kit type 18): the remote on/off switch (sub-type 1), the 8-scene dimmable switch
// (sub-type 2, light commands to the group the remote announced, kept in the remote-dimmable group
// map) and the remote dimmable switch (light commands to its group of the group-membership file).
#include "kora_z3_codec.h"

#include "gw_ez_map.h"
#include "kora_z3_grpfile.h"
#include "kora_z3_mixlight.h"
#include "kora_z3_sce_switch.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "subdev_grp_scene.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

constexpr uint8_t DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_STR = 2, V_ENUM = 3;
constexpr int ERR_DP_TYPE = -3586;
constexpr uint32_t CFG_LEN = 48; // the remote's private configuration frame

// The map and every use of a group id read from it stay under this lock.
std::mutex s_gid_mu;
GW_EZ_MAP_ID s_gid_map = nullptr;

void gid_cell_free(void *p) { pal_free(p); }

// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_onoff = {6, 6, 0x0006, 2, 0, Z3_DN_ONOFF_NZ, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, V_BOOL};
constexpr z3_dn_row k_colour_f0 = {7, 7, 0x0300, 2, 0xF0, Z3_DN_U8, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, V_ENUM};
constexpr z3_dn_row k_mode = {11, 11, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8004, 0x30, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY};
constexpr z3_dn_row k_cfg = {14, 14, 0xE001, 2, 0xF7, Z3_DN_HEX_TEXT, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, V_STR};
constexpr z3_dn_row k_key_mode = {101, 101, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8001, 0x30, 0, DIRECT, 1, Z3_SCE_NONE, 0,
                                  ANY};
constexpr z3_dn_codec c_remote = {"RemoteDimmableSwitch Set", nullptr, nullptr, 0, nullptr, 0,
                                  Z3_UNK_SKIP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_OFF};
constexpr z3_dn_codec c_ha = {"HaOnOfSwitch Set", nullptr, nullptr, 0, nullptr, 0,
                              Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_OFF};

void eui_text(const z3_zcl_msg *msg, char out[17])
{
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02x", msg->eui64[7 - i]);
}

void to_group(z3_zcl_msg *msg, uint16_t gid)
{
    PR_DEBUG("ctl grp id = %d", gid);
    msg->group_id = gid;
    msg->addr_mode = 1;
    Z3_MSG_OBJ_FLAG(msg) = 0;
}

void report_one(const char *dev_id, uint8_t dpid, uint8_t type, int32_t v, uint8_t kind, const char *fail_text)
{
    obj_dp_data d[1];
    uint32_t cnt = 0;
    PR_DEBUG("dp[%d] enum val is: 0x%x.\n", dpid, (unsigned)v);
    kora_z3_dp_data_append(dpid, type, &v, 4, 0, d, &cnt);
    int r = kora_z3_dev_dp_report(dev_id, d, cnt, kind);
    if (r != 0)
        PR_ERR(fail_text, r);
}

// DP 30: the light scene text packed for the group's lights, Color Control command 0xF1. -1 when
// the text does not pack (the frame is not sent); a failed send does not end the command.
int scene_send(const obj_dp_data *dp, z3_zcl_msg *msg)
{
    uint8_t buf[Z3_BUF_MAX] = {0}; // the packer only sets the mode bits of byte 1
    uint32_t n = 0;
    if (__zip_DimmableLight_SceneStr(dp->value.dp_str ? dp->value.dp_str : "", buf, &n) != 0 || n > sizeof buf)
        return -1;
    msg->cluster_id = 0x0300;
    msg->cmd_type = 2;
    msg->cmd_id = 0xF1;
    msg->src_endpoint = 1;
    msg->dst_endpoint = 1;
    msg->data = buf;
    msg->data_len = (uint16_t)n;
    kora_z3_zcl_frame_print(msg, c_remote.module);
    kora_z3_zcl_send(msg);
    msg->data = nullptr; // the bytes lived on this call's stack
    msg->data_len = 0;
    return 0;
}

} // namespace

int remote_dimmable_scene_save_group(const char *dev_id, uint16_t gid)
{
    if (!dev_id)
        return -2;
    std::lock_guard<std::mutex> g(s_gid_mu);
    if (!s_gid_map) {
        GW_EZ_MAP_PARAM_S p = {gid_cell_free, 0};
        int r = gw_ez_map_create(&p, &s_gid_map);
        if (r != 0) {
            PR_ERR("remote_dimmable_scene_save_group create map error: %d", r);
            s_gid_map = nullptr;
            return r;
        }
    }
    void *cell = nullptr;
    if (gw_ez_map_get(s_gid_map, dev_id, &cell) == 0 && cell) {
        *(uint16_t *)cell = gid;
        return 0;
    }
    uint16_t *c = (uint16_t *)pal_malloc(sizeof(uint16_t));
    if (!c) {
        PR_ERR("remote_dimmScene_mapid Malloc error");
        return -3;
    }
    *c = gid;
    int r = gw_ez_map_put(s_gid_map, dev_id, c);
    if (r != 0)
        PR_ERR("remote_dimmScene_mapid map put error: %d", r); // the map freed the cell
    return r;
}

int remote_dimmable_scene_get_gid(const char *dev_id, uint16_t *gid)
{
    std::lock_guard<std::mutex> g(s_gid_mu);
    if (!dev_id || !gid || !s_gid_map) {
        PR_ERR("remote_dimmable_scene_get_gid INVALID_PARM");
        return -2;
    }
    void *cell = nullptr;
    int r = gw_ez_map_get(s_gid_map, dev_id, &cell);
    if (r != 0 || !cell) {
        PR_ERR("remote_dimmable_scene_get_giderror: %d", r);
        return r ? r : -6;
    }
    *gid = *(const uint16_t *)cell;
    return 0;
}

int kora_z3_remote_dimmable_light_cmd(uint8_t kind, const obj_dp_data *dp, z3_zcl_msg *msg)
{
    size_t sz = sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data);
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)pal_malloc(sz);
    if (!c)
        return -1;
    memset(c, 0, sz);
    c->dps_cnt = 1;
    c->dps[0] = *dp;
    c->dps[0].dpid = (uint8_t)(dp->dpid - 5);
    uint32_t n = 0;
    char **flags = kora_iot_get_group_flag_list(msg->group_id, &n);
    uint32_t uddd = 0x200B05;
    for (uint32_t i = 0; flags && i < n; i++)
        if (flags[i] && !strcmp(flags[i], "LGT_TYB"))
            uddd = 0x200B06;
    void *p = c;
    if (flags) {
        kora_z3_DevDataDown_light_mixed_grp(uddd, &p, kind, msg, flags, n);
        kora_iot_free_group_flag_list(flags, n);
    } else {
        kora_z3_DevDataDown_light(uddd, &p, kind, msg); // a group without light kinds: the default kind
    }
    pal_free(c);
    return 0;
}

int kora_z3_DevDataDown_RemoteDimmableSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if (st == 1)
        return kora_z3_DevDataDown_HaRemoteSwitch(uddd, cmd, kind, msg);
    if (st == 2)
        return kora_z3_DevDataDown_8scene_dimmable_switch(uddd, cmd, kind, msg);
    if (kind != 1) {
        PR_ERR("raw dp not taken by remote switches");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    char id[17];
    eui_text(msg, id);
    uint16_t gid = 0;
    kora_z3_grp_file_dev_gid_get(&gid, id);
    if (!gid) {
        PR_ERR("can not find grp info:%s", id);
        return -1;
    }
    to_group(msg, gid);
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        PR_DEBUG("the dp id = %d", dp->dpid);
        const z3_dn_row *row = dp->dpid == 6 ? &k_onoff : dp->dpid == 7 ? &k_colour_f0 : nullptr;
        const uint8_t need = dp->dpid == 10 ? V_STR : V_VALUE;
        if (row) {
            int r = kora_z3_dn_row_send(&c_remote, row, dp, msg);
            if (r == -4)
                return ERR_DP_TYPE;
            if (r != 0)
                return -1;
        } else if (dp->dpid >= 8 && dp->dpid <= 10) {
            if (dp->type != need) {
                PR_ERR("the dp don't support the value type %d!\n", dp->type);
                return ERR_DP_TYPE;
            }
            kora_z3_remote_dimmable_light_cmd(kind, dp, msg);
        } else {
            PR_ERR("Dp id is invalid, dpid = %d.\n", dp->dpid);
        }
    }
    return 0;
}

int kora_z3_DevDataDown_HaRemoteSwitch(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("data down HaRemote on off switch");
    if (kind != 1) {
        PR_ERR("raw dp not taken by remote switches");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    msg->addr_mode = 0; // the remote's own settings go to the remote itself
    msg->group_id = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const z3_dn_row *row = nullptr;
        if (dp->dpid == 11) {
            row = &k_mode;
        } else if (dp->dpid == 14) {
            if (dp->type != V_STR || !dp->value.dp_str || strlen(dp->value.dp_str) != 2 * CFG_LEN) {
                PR_ERR("Dp 14 not match string or string len not 96");
                return ERR_DP_TYPE;
            }
            row = &k_cfg;
        } else {
            PR_ERR("Dp id is invalid, dpid = %d.\n", dp->dpid);
            return -1;
        }
        if (kora_z3_dn_row_send(&c_ha, row, dp, msg) != 0)
            return -1;
    }
    return 0;
}

int kora_z3_DevDataDown_8scene_dimmable_switch(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("kora_z3_DevDataDown_8scene_dimmable_switch");
    if (kind != 1) {
        PR_ERR("raw dp not taken by remote switches");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    char dev_id[17]; // the remote's id as its announcements store it
    eui_text(msg, dev_id);
    msg->addr_mode = 0; // its key-mode write goes to the remote itself
    msg->group_id = 0;
    uint32_t keys = 0;
    bool key_mode = false;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const uint8_t d = dp->dpid;
        if ((d >= 21 && d <= 28) || d == 52) {
            // Scene keys are the gateway's: their state goes straight back as reported.
            report_one(dev_id, d, V_ENUM, dp->value.dp_value, (uint8_t)msg->read_mode,
                       "remote_dimmable_scene report_dev_dp_json_cycle op_ret:%d");
            keys++;
        } else if (d == 101) {
            key_mode = true;
            if (kora_z3_dn_row_send(&c_remote, &k_key_mode, dp, msg) != 0)
                return -1;
        } else if (!((d >= 6 && d <= 10) || d == 30)) {
            PR_ERR("Dp id is invalid, dpid = %d.\n", d);
        }
    }
    if (key_mode)
        return 0;
    if (keys == obj->dps_cnt) {
        PR_DEBUG("All dp num :%d . report completed", (int)keys);
        return 0;
    }
    uint16_t gid = 0;
    if (remote_dimmable_scene_get_gid(dev_id, &gid) != 0) {
        PR_ERR("remote_dimmable_scene_get_gid error");
        return -1;
    }
    if (!gid) {
        PR_ERR("can not find grp id info:%s", dev_id);
        return -1;
    }
    to_group(msg, gid);
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const uint8_t d = dp->dpid;
        if (d == 6 || d == 7) {
            if (kora_z3_dn_row_send(&c_remote, d == 6 ? &k_onoff : &k_colour_f0, dp, msg) == -4)
                PR_ERR("dp %d type err", d);
        } else if (d >= 8 && d <= 10) {
            if (dp->type != (d == 10 ? V_STR : V_VALUE))
                PR_ERR("dp %d type err", d);
            else
                kora_z3_remote_dimmable_light_cmd(kind, dp, msg);
        } else if (d == 30) {
            if (dp->type != V_STR) {
                PR_ERR("dp 30 type err");
            } else if (scene_send(dp, msg) != 0) {
                PR_ERR("__zip_DimmableLight_SceneStr error.");
                return -1;
            }
        } else if (!((d >= 21 && d <= 28) || d == 52)) {
            PR_ERR("Dp id is invalid, dpid = %d.\n", d);
        }
    }
    return 0;
}

// ---- Uplink ----

void kora_z3_data_report_remote_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    PR_DEBUG("cmdType=%d", msg->cmd_type);
    if (msg->cmd_type == 1)
        kora_z3_data_report_remote_switch_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_data_report_remote_switch_cmd(msg, dev_id, uddd, payload);
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_remote_switch_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    PR_DEBUG("Remote stwitch on off report");
    obj_dp_data dps[3];
    uint32_t cnt = 0;
    const uint16_t cl = msg->cluster_id;
    uint8_t b[64];
    int32_t n = 0;
    auto attr = [&](uint16_t id) {
        n = 0;
        return kora_z3_GetAttributerVal(payload, msg->data_len, id, b, sizeof b, &n, msg->cmd_id) == 0 && n >= 1;
    };
    if (cl == 0x0006 && msg->cmd_id == 0x0B) {
        if (msg->data_len < 1)
            return;
        int32_t v = payload[0];
        PR_DEBUG("ucOnOffVal = %u.", (unsigned)v);
        kora_z3_dp_data_append(msg->src_endpoint, V_BOOL, &v, 4, 0, dps, &cnt);
    } else if (cl == 0x0006) {
        if (attr(0x8004)) {
            int32_t v = b[0];
            PR_DEBUG("uiValTmp = %u.", (unsigned)v);
            kora_z3_dp_data_append(11, V_ENUM, &v, 4, 0, dps, &cnt);
        }
        if (attr(0x8001)) {
            int32_t v = b[0];
            kora_z3_dp_data_append(101, V_ENUM, &v, 4, 0, dps, &cnt);
        }
    } else if (cl == 0xE001) {
        // A configuration value shorter than its 48 bytes is dropped.
        if (attr(0xD011) && n >= (int32_t)CFG_LEN) {
            char hex[2 * CFG_LEN + 1];
            for (uint32_t i = 0; i < CFG_LEN; i++)
                snprintf(hex + 2 * i, 3, "%02x", b[i]);
            kora_z3_dp_data_append(14, V_STR, hex, 2 * CFG_LEN, 0, dps, &cnt);
        }
    } else if (cl == 0xE002) {
        if (attr(0xD011) && b[0] == 1)
            remote_dimmable_scene_group_retry(dev_id);
        return;
    } else {
        PR_ERR("HaRemoteDimmableSwitch don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

void kora_z3_data_report_remote_switch_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const uint8_t kind = (uint8_t)msg->read_mode;
    const char *fail = "report_dev_dp_json_cycle op_ret:%d";
    // Each key command's bytes must be in the frame: 3 for the 8-scene switch's 0xFD, else 1.
    if (msg->cmd_id == 0xFD) {
        if (st == 2) {
            if (msg->data_len < 3)
                return;
            const uint16_t gid = (uint16_t)(payload[0] | payload[1] << 8);
            const uint8_t key = payload[2];
            if (key == 0) {
                PR_ERR("remote_dimmable_scene_save_gid report key id error");
                return;
            }
            if (remote_dimmable_scene_save_group(dev_id, gid) != 0)
                PR_ERR("remote_dimmable_scene_save_gid error");
            report_one(dev_id, 52, V_ENUM, key - 1, kind, fail);
            return;
        }
        if (msg->data_len < 1)
            return;
        report_one(dev_id, (uint8_t)(st == 1 ? msg->src_endpoint : msg->src_endpoint + 1), V_ENUM, payload[0], kind,
                   fail);
    } else if (msg->cmd_id == 0xFC) {
        if (st == 1 && msg->data_len >= 1)
            report_one(dev_id, 12, V_ENUM, payload[0], kind, fail);
    } else {
        PR_ERR("Don't support cmd:%x.\n", msg->cmd_id);
    }
}
