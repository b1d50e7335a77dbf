// On/off lights (type 2), on/off switches (type 13) and ZLL on/off lights (ZLL types 4, 5): their
// downlink and uplink tables and the logic that is no row (Default Response, 0xD040, statistics,
// the button binding record, the scene button).
#include "kora_z3_codec.h"
#include "kora_z3_sce_switch.h"

#include "pal_log.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <string.h>

namespace {

constexpr uint8_t BY_DP = Z3_SEND_BY_DP, DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint16_t LVL254_T1 = 254 << 8 | 1, LVL255_T0 = 255 << 8;

// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_plain[] = {
    {0, 255, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_special_81[] = {
    {101, 101, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_special[] = {
    {1, 1, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {101, 101, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x5001, 0x20, 0, BY_DP, 0, Z3_SCE_NONE, 0, 1},
    {102, 102, 0x0008, 2, 0x00, Z3_DN_MOVE_LEVEL, 0, 0, LVL255_T0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {103, 103, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x5003, 0x30, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {104, 104, 0x0006, 2, 0x00, Z3_DN_CMD, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_std_12[] = {
    {1, 1, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_DP, 0, ANY},
    {7, 7, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_DP, 0, ANY},
    {2, 2, 0x0008, 2, 0x00, Z3_DN_MOVE_LEVEL, 0, 0, LVL254_T1, BY_DP, 0, Z3_SCE_DP_MINUS, 6, ANY},
    {8, 8, 0x0008, 2, 0x00, Z3_DN_MOVE_LEVEL, 0, 0, LVL254_T1, BY_DP, 0, Z3_SCE_DP_MINUS, 6, ANY},
    {3, 3, 0x0008, 1, 0x02, Z3_DN_WRITE_LEVEL, 0x0002, 0x20, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {9, 9, 0x0008, 1, 0x02, Z3_DN_WRITE_LEVEL, 0x0002, 0x20, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {5, 5, 0x0008, 1, 0x02, Z3_DN_WRITE_LEVEL, 0x0003, 0x20, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {11, 11, 0x0008, 1, 0x02, Z3_DN_WRITE_LEVEL, 0x0003, 0x20, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {6, 6, 0x0006, 2, 0x42, Z3_DN_TIMED_ON, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {12, 12, 0x0006, 2, 0x42, Z3_DN_TIMED_ON, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {14, 14, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8002, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {31, 31, 0x0008, 1, 0x02, Z3_DN_WRITE, 0x0010, 0x21, 10, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {47, 47, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD030, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {},
};
constexpr z3_dn_row k_std_11[] = {
    {42, 42, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD050, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {43, 43, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD070, 0x10, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {},
};
constexpr z3_dn_row k_card[] = {
    {1, 1, 0x0006, 2, 0x00, Z3_DN_CMD_VALUE, 0, 0, 0, DIRECT, 1, Z3_SCE_DP, 0, ANY},
    {2, 2, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x5001, 0x20, 0, DIRECT, 1, Z3_SCE_DP, 0, ANY},
    {3, 6, 0x0006, 2, 0x00, Z3_DN_SKIP, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_std[] = {
    {1, 6, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_DP, 0, ANY},
    {7, 12, 0x0006, 2, 0x42, Z3_DN_TIMED_ON, 0, 0, 0, BY_DP, 0, Z3_SCE_DP_MINUS, 6, ANY},
    {13, 13, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, DIRECT, 0xFF, Z3_SCE_DP, 0, ANY},
    {14, 14, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8002, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {15, 15, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8001, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {16, 16, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x5000, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {19, 19, 0xE000, 2, 0xFB, Z3_DN_TEXT, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, 1, 2},
    {29, 34, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD010, 0x30, 0, BY_DP, 0, Z3_SCE_DP_MINUS, 28, ANY},
    {40, 40, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD020, 0x30, 0, DIRECT, 1, Z3_SCE_DP, 0, ANY},
    {41, 41, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD020, 0x30, 0, DIRECT, 2, Z3_SCE_DP, 0, ANY},
    {42, 42, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD020, 0x30, 0, DIRECT, 3, Z3_SCE_DP, 0, ANY},
    {43, 43, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD020, 0x30, 0, DIRECT, 4, Z3_SCE_DP, 0, ANY},
    {45, 45, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD072, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {46, 46, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD080, 0x10, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {47, 47, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD030, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {48, 48, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD082, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {49, 49, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD083, 0x21, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {50, 50, 0xE001, 1, 0x02, Z3_DN_WRITE, 0xD084, 0x21, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {},
};
constexpr z3_dn_raw_row k_std_raw[] = {
    {209, 0xE000, 0xF8, BY_DP, 0},
    {210, 0xE000, 0xF7, BY_DP, 0},
};
constexpr z3_dn_row k_xm[] = {
    {1, 4, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_DP, 0, ANY},
    {7, 10, 0x0006, 2, 0x42, Z3_DN_TIMED_OR_READ, 0, 0, 0, BY_DP, 0, Z3_SCE_DP_MINUS, 6, ANY},
    {101, 101, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8001, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {},
};
constexpr z3_dn_row k_switch[] = {
    {1, 1, 0x0006, 2, 0x01, Z3_DN_ONOFF_NZ, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {10, 10, 0xE001, 2, 0xFE, Z3_DN_PREFIX_U8, 0, 0, 0x0A, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {11, 11, 0xE001, 2, 0xFE, Z3_DN_PREFIX_BE32, 0, 0, 0x0B, DIRECT, 1, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr z3_dn_raw_row k_switch_raw[] = {
    {17, 0xE001, 0xFC, DIRECT, 1},
    {28, 0xE001, 0xFB, DIRECT, 1},
    {16, 0xE001, 0xFD, DIRECT, 1},
};
constexpr z3_dn_row k_zll[] = {
    {0, 3, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {},
};

constexpr const z3_dn_row *t_plain[] = {k_plain};
constexpr const z3_dn_row *t_special[] = {k_special};
constexpr const z3_dn_row *t_special_81[] = {k_special_81, k_special};
constexpr const z3_dn_row *t_std_12[] = {k_std_12};
constexpr const z3_dn_row *t_std_11[] = {k_std_11, k_std};
constexpr const z3_dn_row *t_std[] = {k_std};
constexpr const z3_dn_row *t_card[] = {k_card, k_std};
constexpr const z3_dn_row *t_xm[] = {k_xm};
constexpr const z3_dn_row *t_switch[] = {k_switch};
constexpr const z3_dn_row *t_zll[] = {k_zll};

#define TABLES(t) t, (uint8_t)(sizeof t / sizeof t[0])
#define RAWS(t) t, (uint8_t)(sizeof t / sizeof t[0])

constexpr z3_dn_codec c_plain = {"Light on/off set", nullptr, TABLES(t_plain), nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_LAST, Z3_WT_SKIP, Z3_SCE_IDS_FIRST};
constexpr z3_dn_codec c_special = {"Light on/off set", "on/off light error", TABLES(t_special), nullptr, 0,
                                   Z3_UNK_SKIP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_IDS_FIRST};
constexpr z3_dn_codec c_special_81 = {"Light on/off set", "on/off light error", TABLES(t_special_81), nullptr, 0,
                                      Z3_UNK_SKIP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_IDS_FIRST};
constexpr z3_dn_codec c_std_12 = {"Light on/off set", "HaOnOfLight_Standard error", TABLES(t_std_12), RAWS(k_std_raw),
                                  Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_std_11 = {"Light on/off set", "HaOnOfLight_Standard error", TABLES(t_std_11), RAWS(k_std_raw),
                                  Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_std = {"Light on/off set", "HaOnOfLight_Standard error", TABLES(t_std), RAWS(k_std_raw),
                               Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_card = {"plug card", "HaOnOfLight_Standard error", TABLES(t_card), RAWS(k_std_raw),
                                Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_xm = {"Light on/off set", "HaOnOfLight_XM error", TABLES(t_xm), nullptr, 0,
                              Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_switch = {"Switch on/off set ", "HaOnOffSwitch error", TABLES(t_switch), RAWS(k_switch_raw),
                                  Z3_UNK_IGNORE, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_OFF};
constexpr z3_dn_codec c_zll = {"Zll On/off Light set", "call msg send api failed.", TABLES(t_zll), nullptr, 0,
                               Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_OFF};

void eui_text(const z3_zcl_msg *msg, char *id)
{
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Raw DP 39: the button binding record {button, group, scene (32-bit big-endian each), name[8]}.
int std_raw39(const recv_raw_dp_cmd *raw, z3_zcl_msg *msg)
{
    if (raw->len < 12) {
        PR_ERR("data is too short, %d", (int)raw->len);
        return -1;
    }
    uint32_t btn = be32(raw->data), grp = be32(raw->data + 4), sce = be32(raw->data + 8);
    PR_DEBUG("bind grp id:%d.", (int)grp);
    PR_DEBUG("bind sce id:%d.", (int)sce);
    PR_DEBUG("bind sce btn:%d.", (int)btn);
    char id[17];
    eui_text(msg, id);
    const subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev || !kora_z3_uddd2_scene_e000_support(dev->uddd2))
        return 0;
    PR_DEBUG("Standart DP39 Data Down Send.");
    uint8_t buf[4] = {(uint8_t)btn, (uint8_t)grp, (uint8_t)(grp >> 8), (uint8_t)sce};
    msg->cluster_id = 0xE000;
    msg->cmd_type = 2;
    msg->cmd_id = 0xE1;
    msg->src_endpoint = 1;
    msg->dst_endpoint = 1;
    msg->data = buf;
    msg->data_len = sizeof buf;
    kora_z3_zcl_frame_print(msg, "Light on/off set");
    kora_z3_zcl_send(msg);
    msg->data = nullptr;
    return 0;
}

} // namespace

int HaOnOfLight_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("HaOnOfLight_Standard handle");
    if (!cmd || !*cmd)
        return -1;
    uint8_t st = kora_z3_uddd_subtype(uddd);
    if (kind == 0 && ((const recv_raw_dp_cmd *)*cmd)->dpid == 39) {
        const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
        if (raw->len > Z3_BUF_MAX) {
            PR_ERR("data is too long, %d", (int)raw->len);
            return -1;
        }
        return std_raw39(raw, msg);
    }
    const z3_dn_codec *c = st == 0x12 ? &c_std_12 : st == 0x11 ? &c_std_11 : st == 0x30 ? &c_card : &c_std;
    return kora_z3_dn_run(c, cmd, kind, msg);
}

int HaOnOfLight_XM(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("HaOnOfLight_XM handle");
    return kind ? kora_z3_dn_run(&c_xm, cmd, kind, msg) : -1;
}

int kora_z3_DevDataDown_onoff_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_is_std_dev(uddd))
        return HaOnOfLight_Standard(uddd, cmd, kind, msg);
    if (kora_z3_uddd_is_xm_model(uddd))
        return HaOnOfLight_XM(uddd, cmd, kind, msg);
    if (!kind)
        return -1;
    uint8_t st = kora_z3_uddd_subtype(uddd);
    if (st < 0x80)
        return kora_z3_dn_run(&c_plain, cmd, kind, msg);
    PR_DEBUG("special handle");
    return kora_z3_dn_run(st == 0x81 ? &c_special_81 : &c_special, cmd, kind, msg);
}

int HaOnOffSwitch(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("HA ON/OFF SWITCH Handler!");
    char id[17];
    eui_text(msg, id);
    const subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev)
        return -1;
    uint8_t buf[Z3_BUF_MAX];
    int r = kora_z3_std_dp15_data_down(dev->uddd2, kind, cmd, buf, msg);
    if (r != -4)
        return r;
    return kora_z3_dn_run(&c_switch, cmd, kind, msg);
}

int kora_z3_DevDataDown_zll_onoff(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!kind || !cmd || !*cmd)
        return -1;
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    if (obj->dtt_tp == DTT_SCT_SCENE) {
        const uint8_t ep = 1;
        if (__update_sce_list(obj->cid, 1, &ep) != 0) {
            PR_ERR("__update_sce_list err:%d", -1);
            return -1;
        }
    }
    return kora_z3_dn_run(&c_zll, cmd, kind, msg);
}

// ---- Uplink ----

namespace {

constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_STR = 2, V_ENUM = 3, V_BITMAP = 4;

// cluster attr dp_rule a b dp_type xf mul div flags
constexpr z3_up_row k_up_std[] = {
    {0x0006, 0x0000, Z3_UP_DP_EP_PLUS, 0, 0, V_BOOL, Z3_UP_BYTE, 0, 0, Z3_UP_F_FIRST_DP, 0, 0x10},
    {0x0006, 0x4001, Z3_UP_DP_EP_PLUS, 6, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0006, 0x4002, Z3_UP_DP_EP_PLUS, 6, 0, V_VALUE, Z3_UP_U16, 0, 0, Z3_UP_F_ALT_PREV, 0, 0x21},
    {0x0006, 0x8001, Z3_UP_DP_FIXED, 15, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x8002, Z3_UP_DP_FIXED, 14, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x8003, Z3_UP_DP_FIXED, 29, 0, V_BITMAP, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x5000, Z3_UP_DP_FIXED, 16, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x5001, Z3_UP_DP_FIXED, 2, 0, V_VALUE, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x5002, Z3_UP_DP_FIXED, 3, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0x0008, 0x0000, Z3_UP_DP_EP_MUL, 6, -4, V_VALUE, Z3_UP_LEVEL_1000, 0, 0, 0, 0, 0x20},
    {0x0008, 0x0002, Z3_UP_DP_EP_MUL, 6, -3, V_VALUE, Z3_UP_LEVEL_1000, 0, 0, 0, 0, 0x20},
    {0x0008, 0x0003, Z3_UP_DP_EP_MUL, 6, -1, V_VALUE, Z3_UP_LEVEL_1000, 0, 0, 0, 0, 0x20},
    {0x0008, 0x0010, Z3_UP_DP_FIXED, 31, 0, V_VALUE, Z3_UP_U16, 0, 10, 0, 0, 0x21},
    {0xE000, 0xD003, Z3_UP_DP_FIXED, 19, 0, V_STR, Z3_UP_TEXT, 0, 0, 0},
    {0xE001, 0xD010, Z3_UP_DP_EP_PLUS, 28, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD020, Z3_UP_DP_EP_PLUS, 39, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD030, Z3_UP_DP_FIXED, 47, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD050, Z3_UP_DP_FIXED, 42, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD070, Z3_UP_DP_FIXED, 43, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD071, Z3_UP_DP_FIXED, 44, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD072, Z3_UP_DP_FIXED, 45, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD080, Z3_UP_DP_FIXED, 46, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD081, Z3_UP_DP_FIXED, 47, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD082, Z3_UP_DP_FIXED, 48, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0xE001, 0xD083, Z3_UP_DP_FIXED, 49, 0, V_VALUE, Z3_UP_U16, 0, 0, 0},
    {0xE001, 0xD084, Z3_UP_DP_FIXED, 50, 0, V_VALUE, Z3_UP_U16, 0, 0, 0},
    {0x0702, 0x0000, Z3_UP_DP_FIXED, 20, 0, V_VALUE, Z3_UP_U32, 10, 0, 0, 0, 0x25},
    {0x0B04, 0x0508, Z3_UP_DP_FIXED, 21, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0B04, 0x050B, Z3_UP_DP_FIXED, 22, 0, V_VALUE, Z3_UP_U16, 10, 0, 0, 0, 0x29},
    {0x0B04, 0x0505, Z3_UP_DP_FIXED, 23, 0, V_VALUE, Z3_UP_U16, 10, 0, 0, 0, 0x21},
};
// Sub-type 0x12 numbers its DPs per gang of six: rows in place of the first three of 0x0006.
constexpr z3_up_row k_up_std_12[] = {
    {0x0006, 0x4001, Z3_UP_DP_EP_MUL, 6, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0006, 0x4002, Z3_UP_DP_EP_MUL, 6, 0, V_VALUE, Z3_UP_U16, 0, 0, Z3_UP_F_ALT_PREV, 0, 0x21},
};
// Attributes of 0xE001 taken from the split list (the first four value bytes, little-endian).
constexpr struct {
    uint16_t attr;
    uint8_t dpid;
} k_up_e001_list[] = {{0xD000, 24}, {0xD002, 28}, {0xD003, 25}, {0xD004, 26}, {0xD005, 27}};

bool is_bool(uint8_t tp, const void *) { return tp == 0x10; }

bool has_cluster(const z3_up_row *rows, size_t n, uint16_t cl)
{
    for (size_t i = 0; i < n; i++)
        if (rows[i].cluster == cl)
            return true;
    return false;
}

void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    if (*cnt < Z3_DP_REPORT_MAX)
        kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

// 0xD040: the first value byte names the DP.
void std_d040(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload, obj_dp_data *dps, uint32_t *cnt)
{
    uint8_t b[64];
    int32_t n = 0;
    if (kora_z3_GetAttributerVal(payload, msg->data_len, 0xD040, b, sizeof b, &n, msg->cmd_id) != 0 || n < 1)
        return;
    uint8_t dp = b[0];
    PR_DEBUG("dpid:%d!", dp);
    switch (dp) {
    case 4:
        if (n >= 2)
            append_i(4, V_BITMAP, b[1], dps, cnt);
        break;
    case 10:
    case 12:
        if (n >= 2)
            append_i(dp, V_ENUM, b[1], dps, cnt);
        break;
    case 11:
    case 15:
        if (n >= 5)
            append_i(dp, V_VALUE, (int32_t)be32(b + 1), dps, cnt);
        break;
    case 16:
    case 17:
    case 28:
        if (kora_z3_dev_dp_report_sync(dev_id, dp, b + 1, (uint32_t)(n - 1), 3) != 0)
            PR_ERR("report_dev_dp_raw_sync op_ret:%d", -1);
        break;
    default:
        break;
    }
}

void std_e001_list(const z3_zcl_msg *msg, const uint8_t *payload, obj_dp_data *dps, uint32_t *cnt)
{
    z3_attr_item items[20];
    int32_t n = 0;
    if (kora_z3_GetAttributerList(payload, msg->data_len, msg->cmd_id, items, 20, &n) != 0)
        return;
    for (int32_t i = 0; i < n; i++) {
        bool found = false;
        for (const auto &m : k_up_e001_list)
            if (m.attr == items[i].attr_id) {
                uint32_t v = 0;
                uint16_t l = items[i].len;
                uint16_t take = m.dpid == 24 ? 1 : 4;
                for (uint16_t k = 0; k < l && k < take; k++)
                    v |= (uint32_t)items[i].val[k] << (8 * k);
                append_i(m.dpid, V_VALUE, (int32_t)v, dps, cnt);
                found = true;
            }
        if (!found)
            PR_ERR("don't support attr:%0x.", items[i].attr_id);
    }
}

} // namespace

void kora_z3_onoff_report_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const uint16_t cl = msg->cluster_id;
    const size_t nstd = sizeof k_up_std / sizeof k_up_std[0];
    if (!has_cluster(k_up_std, nstd, cl)) {
        PR_ERR("OnofLight don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    if (kora_z3_up_onoff_shared(msg, dev_id, payload))
        return;
    if (cl == 0x0006 && st == 0x12) {
        // Gangs of six: On/Off is DP 1 on endpoint 1, else endpoint + 5.
        z3_attr_item it;
        if (kora_z3_attr_find(payload, msg->data_len, msg->cmd_id, 0x0000, is_bool, nullptr, &it, nullptr) == 0) {
            PR_DEBUG("ucOnOffVal = %u.", it.val[0]);
            append_i(msg->src_endpoint == 1 ? 1 : (uint8_t)(msg->src_endpoint + 5), V_BOOL, it.val[0], dps, &cnt);
        }
        kora_z3_up_run(k_up_std_12, 2, msg, dev_id, payload, dps, &cnt, Z3_DP_REPORT_MAX);
        kora_z3_up_run(k_up_std + 3, nstd - 3, msg, dev_id, payload, dps, &cnt, Z3_DP_REPORT_MAX);
    } else {
        kora_z3_up_run(k_up_std, nstd, msg, dev_id, payload, dps, &cnt, Z3_DP_REPORT_MAX);
    }
    if (cl == 0xE000) {
        uint8_t b[64];
        int32_t n = 0;
        if (kora_z3_GetAttributerVal(payload, msg->data_len, 0xD004, b, sizeof b, &n, msg->cmd_id) == 0) {
            const uint8_t zero = 0;
            if (kora_z3_dev_dp_report_sync(dev_id, 39, &zero, 1, 0) != 0)
                PR_ERR("report_dev_dp_raw_sync op_ret:%d", -1);
        }
    }
    if (cl == 0xE001) {
        std_d040(msg, dev_id, payload, dps, &cnt);
        std_e001_list(msg, payload, dps, &cnt);
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

void kora_z3_onoff_report_xm(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    if (msg->cluster_id != 0x0006) {
        PR_ERR("SmartPlug don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    const uint8_t ep = msg->src_endpoint;
    if (msg->cmd_id == 0x0B) {
        if (msg->data_len >= 1)
            append_i(ep, V_BOOL, payload[0], dps, &cnt);
    } else {
        uint32_t v = 0, w = 0;
        if (kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) == 0) {
            append_i(ep, V_BOOL, (uint8_t)v, dps, &cnt);
            kora_z3_first_dp_check(dev_id, ep);
        }
        bool on = kora_z3_attr_u32(msg, payload, 0x4001, &v, nullptr) == 0;
        bool off = kora_z3_attr_u32(msg, payload, 0x4002, &w, nullptr) == 0;
        if (on || off)
            append_i((uint8_t)(ep + 6), V_VALUE, (int32_t)(uint16_t)(on && !(v == 0 && off) ? v : w), dps, &cnt);
        if (ep == 1 && kora_z3_attr_u32(msg, payload, 0x8001, &v, nullptr) == 0)
            append_i(101, V_ENUM, (uint8_t)v, dps, &cnt);
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

namespace {

// Plain mapping: a Default Response's first byte, or attribute 0x0000 of any cluster, to DP = endpoint.
bool plain_onoff(const z3_zcl_msg *msg, const uint8_t *payload, obj_dp_data *dps, uint32_t *cnt)
{
    uint32_t v = 0;
    if (msg->cmd_id == 0x0B) {
        if (msg->data_len < 1)
            return false;
        v = payload[0];
    } else if (kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) != 0) {
        return false;
    }
    PR_DEBUG("attributer id: 0x%04x, ucOnOffVal val is: 0x%x.\n", 0, (unsigned)(uint8_t)v);
    if (msg->src_endpoint > 10)
        PR_ERR("Wraing: Don't support dp id: %d.\n", msg->src_endpoint);
    append_i(msg->src_endpoint, V_BOOL, (uint8_t)v, dps, cnt);
    return true;
}

void special_global(z3_zcl_msg *msg, const char *dev_id, uint8_t st, const uint8_t *payload)
{
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    const uint8_t ep = msg->src_endpoint;
    uint32_t v = 0;
    if (msg->cluster_id == 0x0006) {
        bool dr = msg->cmd_id == 0x0B;
        bool got = dr ? msg->data_len >= 1 : kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) == 0;
        if (dr && got)
            v = payload[0];
        if (got) {
            uint8_t dp = st == 0x82 ? 1 : st == 0x81 ? 101 : (st == 0x83 && !dr) ? (uint8_t)(ep + 104) : ep;
            uint8_t tp = st == 0x82 || (st == 0x83 && !dr) ? V_ENUM : V_BOOL;
            append_i(dp, tp, (uint8_t)v, dps, &cnt);
            if (!dr)
                kora_z3_first_dp_check(dev_id, dp);
        }
        if (!dr) {
            if (kora_z3_attr_u32(msg, payload, 0x5001, &v, nullptr) == 0)
                append_i(101, V_VALUE, (uint8_t)v, dps, &cnt);
            if (kora_z3_attr_u32(msg, payload, 0x5002, &v, nullptr) == 0)
                append_i(102, V_BOOL, (uint8_t)v, dps, &cnt);
            if (kora_z3_attr_u32(msg, payload, 0x5003, &v, nullptr) == 0)
                append_i(103, V_ENUM, (uint8_t)v, dps, &cnt);
        }
    } else if (msg->cluster_id == 0x0008) {
        if (kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) == 0) {
            PR_DEBUG("LEVEL:%d", (int)(uint8_t)v);
            append_i(102, V_VALUE, (int32_t)(((uint8_t)v * 2000 + 255) / 510), dps, &cnt);
        }
    } else {
        PR_ERR("don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

} // namespace

void kora_z3_daily_stat_report(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload, uint8_t dpid)
{
    kora_encrypt_hex_dump(payload, msg->data_len, "buffer");
    if (msg->data_len < 5)
        return;
    uint32_t items = payload[0];
    uint32_t cap = (uint32_t)(msg->data_len - 5) / 4;
    if (items > cap)
        items = cap;
    uint32_t t = (uint32_t)payload[1] | (uint32_t)payload[2] << 8 | (uint32_t)payload[3] << 16 |
                 (uint32_t)payload[4] << 24;
    int tz = 0;
    uni_get_time_zone_seconds(&tz);
    for (uint32_t i = 0; i < items; i++) {
        const uint8_t *p = payload + 5 + 4 * i;
        uint32_t e = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        obj_dp_data d;
        memset(&d, 0, sizeof d);
        d.dpid = dpid;
        d.type = V_VALUE;
        d.value.dp_value = (int32_t)(e * 10);
        d.time_stamp = t - (i * 86400 + (uint32_t)tz);
        PR_DEBUG("SMARTPLUG_TOTAL_ELEC = %u.", e * 10);
        PR_DEBUG("totalItem:%d, timestamp_%d = %d, time_zone:%d, queryType: %d", (int)items, (int)i, (int)d.time_stamp,
                 tz, (int)msg->read_mode);
        int r = kora_z3_dev_dp_stat_report(dev_id, &d);
        if (r != 0) {
            PR_ERR("dev_report_dp_stat_sync_extend op_ret:%d", r);
            return;
        }
    }
}

void kora_z3_onoff_light_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if (msg->cmd_type == 1) {
        if (kora_z3_uddd_is_std_dev(uddd)) {
            kora_z3_onoff_report_std(msg, dev_id, uddd, payload);
        } else if (kora_z3_uddd_is_xm_model(uddd)) {
            kora_z3_onoff_report_xm(msg, dev_id, uddd, payload);
        } else if (st >= 0x80) {
            special_global(msg, dev_id, st, payload);
        } else {
            obj_dp_data dps[1];
            uint32_t cnt = 0;
            plain_onoff(msg, payload, dps, &cnt);
            kora_z3_up_report(msg, dev_id, dps, cnt, 1);
        }
    } else if (msg->cmd_type == 2) {
        if (msg->cluster_id == 0xE001) {
            if (msg->cmd_id == 0xE1)
                kora_z3_daily_stat_report(msg, dev_id, payload, 20);
            else
                PR_ERR("Waring: don't susport qx command :0x%x.\n", msg->cmd_id);
            return;
        }
        if (msg->cluster_id != 0x0006) {
            PR_ERR("onoff light don't support cluster id: 0x%04x.\n", msg->cluster_id);
            return;
        }
        obj_dp_data dps[1];
        uint32_t cnt = 0;
        if (msg->cmd_id == 0xFD && msg->data_len >= 1)
            append_i((uint8_t)(msg->src_endpoint + 34), V_ENUM, payload[0], dps, &cnt);
        kora_z3_up_report(msg, dev_id, dps, cnt, 1);
    } else {
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
    }
}

void kora_z3_onoff_switch_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 1) {
        // A scene switch over the private scene cluster answers a button binding here.
        if (kora_z3_scene_btn_bind_report(msg, dev_id, msg->data_len, payload) == 0)
            return;
        if (kora_z3_uddd_is_std_dev(uddd)) {
            kora_z3_onoff_report_std(msg, dev_id, uddd, payload);
            return;
        }
        obj_dp_data dps[1];
        uint32_t cnt = 0;
        plain_onoff(msg, payload, dps, &cnt);
        kora_z3_up_report(msg, dev_id, dps, cnt, 0);
    } else if (msg->cmd_type == 2) {
        if (msg->cmd_id != 0xFD || msg->data_len < 1) {
            PR_DEBUG("Don't support cmd:%x.\n", msg->cmd_id);
            return;
        }
        obj_dp_data dps[1];
        uint32_t cnt = 0;
        uint8_t st = kora_z3_uddd_subtype(uddd);
        if ((st >> 4) == 1) {
            PR_DEBUG("match typeA onoff switch");
            append_i((uint8_t)(msg->src_endpoint * (payload[0] + 1)), V_ENUM, 0, dps, &cnt);
        } else {
            append_i(msg->src_endpoint, V_ENUM, payload[0], dps, &cnt);
        }
        PR_DEBUG("dp[%d] enum val is: 0x%x.\n", dps[0].dpid, (unsigned)dps[0].value.dp_enum);
        kora_z3_up_report(msg, dev_id, dps, cnt, 0);
    } else {
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
    }
}

void kora_z3_zll_onoff_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 2)
        return;
    if (msg->cmd_type != 1) {
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
        return;
    }
    if (msg->cluster_id != 0x0006) {
        PR_ERR("SmartPlug don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    uint8_t dp = msg->src_endpoint > 3 || kora_z3_uddd_devtype(uddd) == 5 ? 1 : msg->src_endpoint;
    obj_dp_data dps[1];
    uint32_t cnt = 0;
    uint32_t v = 0;
    bool got = false;
    if (msg->cmd_id == 0x0B) {
        got = msg->data_len >= 1;
        if (got)
            v = payload[0];
    } else {
        got = kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) == 0;
        if (got)
            PR_DEBUG("ucOnOffVal = %u.", (unsigned)(uint8_t)v);
    }
    if (got)
        append_i(dp, V_BOOL, (uint8_t)v, dps, &cnt);
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}
