// Scene switches (kit types 8 and 10): relay endpoints and keys of the standard switches, the
// composite switches of sub-types 98-100 and the configurable composite switch 0x95; the key
// binding record (raw DPs 17, 102, 103, 105) and the private scene frame DP 15 on cluster 0xE000.
#include "kora_z3_codec.h"

#include "kora_z3_grp_scene.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

namespace {

// BY_DP and DIRECT are handed through in each row's frame to kora_z3_dn_row_send; nothing in
// run_loop branches on them. ANY switches off the DP type test there.
constexpr uint8_t BY_DP = Z3_SEND_BY_DP, DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_VALUE = 1, V_ENUM = 3;
constexpr uint16_t ONOFF = 0x0006, LEVEL = 0x0008, SHADE_CFG = 0x0100, E000 = 0xE000, E001 = 0xE001;
// One DP adds at most one byte to the list, so refusing scene commands of more than eight DPs is
// enough to keep run_loop inside its array.
constexpr uint32_t SCE_MAX = 8;      // scene-endpoint bytes of one command
constexpr uint32_t DP15_MAX = 128;   // the bound of the DP 15 sender
constexpr uint32_t BIND_LEN = 17;    // key, group, scene (32-bit big-endian each), 5 name bytes
constexpr uint8_t ST_86 = 0x86, ST_61 = 0x61, ST_CFG = 0x95;

// Where a row's frame goes and what it adds to the scene list.
enum { EP_FIXED, EP_DP_MINUS, EP_VALUE_PLUS, EP_VALUE_ZERO }; // ep / DP - ep / value + ep / 6 for 0 else 5
// The scene byte need not equal the endpoint the frame went to. DP 20 of sub-type 0x86 goes to
// endpoint 20 - 18 = 2 but records 20 - 12 = 8, while the common row for the same DP records 20 -
// 18 = 2.
enum { SB_NONE, SB_EP, SB_DP_MINUS, SB_CONST };               // none / the endpoint / DP - arg / arg
// One row covers the inclusive DP range lo to hi, and hi == 0 marks the end of a table, so a real
// row needs a non-zero hi. The frame in f is a template: its endpoint stays 0 until run_loop works
// it out from ep_rule, ep and the DP.
struct sw_row {
    uint8_t lo, hi;
    uint8_t ep_rule;
    uint8_t ep;
    uint8_t sce_rule;
    uint8_t sce_arg;
    int16_t vlo, vhi; // accepted values; vhi < vlo: any
    bool fire;        // sent at once, its result not examined
    z3_dn_row f;      // cluster, command and transform; dp_type is the required DP type
};

// The DP range, endpoint and scene rule inside the frame are left neutral because sw_row carries
// its own versions of them and run_loop applies those.
#define FRAME(cl, ct, cmd, xf, attr, tp, send, dpt) {0, 0, cl, ct, cmd, xf, attr, tp, 0, send, 0, Z3_SCE_NONE, 0, dpt}
#define ONOFF_NZ(send) FRAME(ONOFF, 2, 0, Z3_DN_ONOFF_NZ, 0, 0, send, ANY)
#define TIMED(send) FRAME(ONOFF, 2, 0x42, Z3_DN_TIMED_ON, 0, 0, send, ANY)
#define WR(cl, attr, send) FRAME(cl, 1, 0x02, Z3_DN_WRITE, attr, 0x30, send, ANY)
#define CMD_FE(send) FRAME(ONOFF, 2, 0xFE, Z3_DN_CMD, 0, 0, send, ANY)
// The limits 0 and -1 form an empty interval, which run_loop reads as "accept any value". R_FIRE
// and ENDR use the same pair.
#define R(lo, hi, epr, ep, sr, sa, f) {lo, hi, epr, ep, sr, sa, 0, -1, false, f}
#define R_FIRE(lo, hi, epr, ep, f) {lo, hi, epr, ep, SB_NONE, 0, 0, -1, true, f}
// The scene argument is fixed at 0 here, so this macro suits SB_EP and SB_NONE, which ignore it,
// but not SB_CONST or SB_DP_MINUS.
#define R_RANGE(lo, hi, epr, ep, sr, vlo, vhi, f) {lo, hi, epr, ep, sr, 0, vlo, vhi, false, f}
#define ENDR {0, 0, 0, 0, 0, 0, 0, -1, false, {}}

// ---- Standard switches (uddd bit 21): rows of sub-type 0x86 and 0x61 before the common ones ----
constexpr sw_row k_std_86[] = {
    R(18, 18, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8001, BY_DP)),
    R(19, 24, EP_DP_MINUS, 18, SB_DP_MINUS, 12, ONOFF_NZ(BY_DP)),
    R(31, 31, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x5000, BY_DP)),
    ENDR,
};
// This table is searched before k_std, so DP 37 writes attribute 0x8001 for sub-type 0x61 instead
// of the common 0x8005. The other DPs fall through to the common rows.
constexpr sw_row k_std_61[] = {
    R(37, 37, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8001, DIRECT)),
    ENDR,
};
// The endpoint is the DP less the row's offset: DP 5 switches endpoint 5, DP 19 endpoint 1 and DP
// 25 the timed command of endpoint 1. DP 101 takes it from the value instead, so value 2 goes to
// endpoint 3.
constexpr sw_row k_std[] = {
    R(1, 16, EP_DP_MINUS, 0, SB_DP_MINUS, 0, ONOFF_NZ(DIRECT)),
    R(18, 18, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8001, DIRECT)),
    R(19, 24, EP_DP_MINUS, 18, SB_DP_MINUS, 18, ONOFF_NZ(BY_DP)),
    R(25, 30, EP_DP_MINUS, 24, SB_NONE, 0, TIMED(BY_DP)),
    R(31, 31, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x5000, DIRECT)),
    R(37, 37, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8005, DIRECT)),
    R(39, 44, EP_DP_MINUS, 32, SB_NONE, 0, WR(E001, 0xD010, BY_DP)),
    R(101, 101, EP_VALUE_PLUS, 1, SB_NONE, 0, CMD_FE(DIRECT)),
    ENDR,
};

// ---- Composite switches of sub-types 98, 99 and 100 ----
// DPs 24-26 of sub-types 98 and 100 would address endpoints below 1 and have no row.
#define MIX_COMMON()                                                           \
    R(14, 14, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8001, BY_DP)),              \
    R(37, 37, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8001, BY_DP)),              \
    R(30, 35, EP_DP_MINUS, 29, SB_EP, 0, TIMED(BY_DP)),                        \
    R_FIRE(104, 104, EP_VALUE_PLUS, 3, CMD_FE(DIRECT))
// DPs 1 and 4 drive the same endpoint, as do 2 and 5, and 3 and 6. These six record the constant 3
// in a scene, not their endpoint. DP 101 with value 0 goes to endpoint 4, and DP 104 with value 0
// to endpoint 3.
constexpr sw_row k_mix_98[] = {
    R(1, 1, EP_FIXED, 4, SB_CONST, 3, ONOFF_NZ(BY_DP)), R(4, 4, EP_FIXED, 4, SB_CONST, 3, ONOFF_NZ(BY_DP)),
    R(2, 2, EP_FIXED, 5, SB_CONST, 3, ONOFF_NZ(BY_DP)), R(5, 5, EP_FIXED, 5, SB_CONST, 3, ONOFF_NZ(BY_DP)),
    R(3, 3, EP_FIXED, 6, SB_CONST, 3, ONOFF_NZ(BY_DP)), R(6, 6, EP_FIXED, 6, SB_CONST, 3, ONOFF_NZ(BY_DP)),
    R(27, 29, EP_DP_MINUS, 26, SB_EP, 0, ONOFF_NZ(BY_DP)),
    R_FIRE(101, 101, EP_VALUE_PLUS, 4, CMD_FE(DIRECT)),
    MIX_COMMON(),
    ENDR,
};
// DPs 3 and 6 of sub-types 99 and 100 share this write. They use SB_NONE, so setting them within a
// scene command adds no endpoint to the scene list.
#define SHADE_WR FRAME(SHADE_CFG, 1, 0x02, Z3_DN_WRITE_NOT, 0x0011, 0x30, BY_DP, ANY)
// DP 101 follows the endpoints of the on/off rows above it: value 0 selects endpoint 6, the one of
// DPs 1 and 4, and other values select endpoint 5, the one of DPs 2 and 5.
constexpr sw_row k_mix_99[] = {
    R(1, 1, EP_FIXED, 6, SB_CONST, 3, ONOFF_NZ(BY_DP)), R(4, 4, EP_FIXED, 6, SB_CONST, 3, ONOFF_NZ(BY_DP)),
    R(2, 2, EP_FIXED, 5, SB_CONST, 3, ONOFF_NZ(BY_DP)), R(5, 5, EP_FIXED, 5, SB_CONST, 3, ONOFF_NZ(BY_DP)),
    R(3, 3, EP_FIXED, 1, SB_NONE, 0, SHADE_WR), R(6, 6, EP_FIXED, 2, SB_NONE, 0, SHADE_WR),
    R(24, 29, EP_DP_MINUS, 23, SB_EP, 0, ONOFF_NZ(BY_DP)),
    R_FIRE(101, 101, EP_VALUE_ZERO, 0, CMD_FE(DIRECT)),
    MIX_COMMON(),
    ENDR,
};
// The two level frames are the ones here that demand a DP type. A direction must arrive as an enum
// from 0 to 2 and a percentage as a value from 0 to 100; run_loop returns -4 for a wrong type and
// -1 for a wrong range.
#define LVL_DIR FRAME(LEVEL, 2, 0x04, Z3_DN_LEVEL_DIR, 0, 0, BY_DP, V_ENUM)
#define LVL_PCT FRAME(LEVEL, 2, 0x04, Z3_DN_LEVEL_PCT, 0, 0, BY_DP, V_VALUE)
// DPs 1 to 3 belong to endpoint 1 and DPs 4 to 6 to endpoint 2, in the order direction,
// percentage, configuration. DPs 101 and 102 are plain on/off for endpoints 3 and 4, unlike DP 101
// of sub-types 98 and 99, which picks an endpoint by value.
constexpr sw_row k_mix_100[] = {
    R_RANGE(1, 1, EP_FIXED, 1, SB_EP, 0, 2, LVL_DIR), R_RANGE(4, 4, EP_FIXED, 2, SB_EP, 0, 2, LVL_DIR),
    R_RANGE(2, 2, EP_FIXED, 1, SB_EP, 0, 100, LVL_PCT), R_RANGE(5, 5, EP_FIXED, 2, SB_EP, 0, 100, LVL_PCT),
    R(3, 3, EP_FIXED, 1, SB_NONE, 0, SHADE_WR), R(6, 6, EP_FIXED, 2, SB_NONE, 0, SHADE_WR),
    R(27, 29, EP_DP_MINUS, 26, SB_EP, 0, ONOFF_NZ(BY_DP)),
    R(101, 101, EP_FIXED, 3, SB_EP, 0, ONOFF_NZ(BY_DP)),
    R(102, 102, EP_FIXED, 4, SB_EP, 0, ONOFF_NZ(BY_DP)),
    MIX_COMMON(),
    ENDR,
};

// ---- Configurable composite switch 0x95 ----
constexpr sw_row k_cfg[] = {
    R(18, 23, EP_DP_MINUS, 17, SB_NONE, 0, WR(E001, 0xD020, BY_DP)),
    R(24, 29, EP_DP_MINUS, 23, SB_EP, 0, ONOFF_NZ(BY_DP)),
    R(30, 35, EP_DP_MINUS, 29, SB_EP, 0, TIMED(BY_DP)),
    R(36, 36, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x5000, BY_DP)),
    R(37, 37, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8001, BY_DP)),
    R(38, 38, EP_FIXED, 1, SB_NONE, 0, WR(ONOFF, 0x8002, BY_DP)),
    R(39, 44, EP_DP_MINUS, 38, SB_NONE, 0, WR(E001, 0xD010, BY_DP)),
    ENDR,
};
#undef FRAME
#undef ONOFF_NZ
#undef TIMED
#undef WR
#undef CMD_FE
#undef R
#undef R_FIRE
#undef R_RANGE
#undef ENDR
#undef MIX_COMMON
#undef SHADE_WR
#undef LVL_DIR
#undef LVL_PCT

// The table pointers are null because run_loop finds the row itself and hands it over with the
// codec. The same holds for c_mix, which also serves sub-type 0x95.
constexpr z3_dn_codec c_std = {"Scense set", nullptr, nullptr, 0, nullptr, 0,
                               Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_AFTER};
constexpr z3_dn_codec c_mix = {"MODULE_MIX_SCENE_ONOFF_SET", nullptr, nullptr, 0, nullptr, 0,
                               Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_AFTER};

// The first match wins, in the order of the tables and then of the rows. A special row must
// therefore stand before the general one it replaces.
const sw_row *find(const sw_row *const *tables, uint8_t dpid)
{
    // Two different end marks are needed: a null pointer ends the list of tables and a row with hi
    // == 0 ends one table. Leaving out either lets the search run past its array.
    for (; *tables; tables++)
        for (const sw_row *r = *tables; r->hi; r++)
            if (dpid >= r->lo && dpid <= r->hi)
                return r;
    return nullptr;
}

// What differs between the device families while the loop stays the same: the tables, the codec,
// the text and return code for an unknown DP, and an optional message for a failed send. A null
// fail_text means a failed send returns -1 without a further message.
struct sw_loop {
    const sw_row *const *tables;
    const z3_dn_codec *codec;
    const char *unknown_text;
    int unknown_ret;
    const char *fail_text;
};

// One object command through the rows: frames in DP order, the scene endpoints recorded after the
// last one. A scene command of more DPs than the list holds is refused before any frame.
int run_loop(const sw_loop &l, const recv_obj_dp_cmd *obj, z3_zcl_msg *msg)
{
    const bool scene = obj->dtt_tp == DTT_SCT_SCENE;
    if (scene && obj->dps_cnt > SCE_MAX) {
        PR_ERR("dps cnt err dps_cnt:%d", (int)obj->dps_cnt);
        return -1;
    }
    uint8_t sce[SCE_MAX];
    uint32_t nsce = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        // The lookup happens DP by DP, so an unknown DP in third place stops the command after the
        // first two frames have been sent, and the scene list is then not updated.
        const sw_row *r = find(l.tables, dp->dpid);
        if (!r) {
            PR_ERR(l.unknown_text, dp->dpid);
            return l.unknown_ret;
        }
        const int32_t v = dp->value.dp_value;
        if (r->f.dp_type != ANY && dp->type != r->f.dp_type) {
            PR_ERR("the dp don't support the value type %d!\n", dp->type);
            return -4;
        }
        // The first half of the test skips rows without limits. With the limits 0 to 100 a value
        // of 101 is refused; with 0 and -1 the comparison is not made.
        if (r->vhi >= r->vlo && (v < r->vlo || v > r->vhi)) {
            PR_ERR("the value %d is not be between %d and %d!\n", (int)v, r->vlo, r->vhi);
            return -1;
        }
        // The table row is constant, so the endpoint goes into a copy. The type requirement has
        // been met at this point and is reset to ANY in that copy.
        z3_dn_row f = r->f;
        f.dp_type = ANY;
        // Worked cases: DP 32 with offset 29 gives endpoint 3; value 1 with offset 3 gives
        // endpoint 4. The result is cut to eight bits.
        switch (r->ep_rule) {
        case EP_FIXED: f.ep = r->ep; break;
        case EP_DP_MINUS: f.ep = (uint8_t)(dp->dpid - r->ep); break;
        case EP_VALUE_PLUS: f.ep = (uint8_t)(v + r->ep); break;
        default: f.ep = v == 0 ? 6 : 5; break;
        }
        int rc = kora_z3_dn_row_send(l.codec, &f, dp, msg);
        // A row marked fire moves on whatever the send returned, so a failure neither ends the
        // command nor prints fail_text. It also bypasses the scene list, which is why R_FIRE sets
        // SB_NONE.
        if (r->fire)
            continue;
        if (rc != 0) {
            if (l.fail_text)
                PR_ERR("%s", l.fail_text);
            return -1;
        }
        if (scene && r->sce_rule != SB_NONE)
            sce[nsce++] = r->sce_rule == SB_EP         ? f.ep
                          : r->sce_rule == SB_CONST    ? r->sce_arg
                                                       : (uint8_t)(dp->dpid - r->sce_arg);
    }
    // The list is handed over once, after the loop has finished. A command outside a scene, or one
    // whose rows are all SB_NONE, leaves it empty and makes no call.
    if (nsce) {
        int rc = __update_sce_list(obj->cid, nsce, sce);
        if (rc != 0) {
            PR_ERR("__update_sce_list err:%d", rc);
            return -1;
        }
    }
    return 0;
}

struct bind_rec {
    uint32_t key, gid, sid;
    char name[6];
};

// Each byte is widened to 32 bits before the shift. Without the cast a byte of 0x80 or more
// shifted by 24 would run into the sign bit of int. The bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Reads 17 bytes unconditionally, so callers must have compared the length with BIND_LEN first.
// The name field has a sixth byte for the terminator, which strlen below and the later use as a
// string depend on.
void bind_decode(const uint8_t *d, bind_rec *b)
{
    b->key = be32(d);
    b->gid = be32(d + 4);
    b->sid = be32(d + 8);
    memcpy(b->name, d + 12, 5);
    b->name[5] = 0;
    PR_DEBUG("bind grp id:%d.", (int)b->gid);
    PR_DEBUG("bind sce id:%d.", (int)b->sid);
    PR_DEBUG("bind sce btn:%d.", (int)b->key);
    PR_DEBUG("sce name length:%zu", strlen(b->name));
    PR_DEBUG("sce name :0x%x 0x%x 0x%x 0x%x 0x%x ", d[12], d[13], d[14], d[15], d[16]);
}

// Overwrites the addressing and payload fields of the caller's message and leaves the rest, such
// as eui64, as it was. A length of 0 sends a null data pointer. Any failure code is folded into
// -1.
int send_buf(z3_zcl_msg *msg, uint16_t cluster, uint8_t cmd_type, uint8_t cmd, uint8_t ep, uint8_t *buf, uint16_t n,
             const char *module)
{
    msg->cluster_id = cluster;
    msg->cmd_type = cmd_type;
    msg->cmd_id = cmd;
    msg->src_endpoint = 1;
    msg->dst_endpoint = ep;
    msg->data = n ? buf : nullptr;
    msg->data_len = n;
    kora_z3_zcl_frame_print(msg, module);
    int r = kora_z3_zcl_send(msg);
    msg->data = nullptr; // the bytes lived on the caller's stack
    return r == 0 ? 0 : -1;
}

// Prints the address from its last byte to its first, so eui64[7] supplies the first two digits.
// Each step writes two digits and a terminator that the next step overwrites; the last terminator
// lands in out[16], hence the size of 17.
void eui_text(const z3_zcl_msg *msg, char out[17])
{
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02x", msg->eui64[7 - i]);
}

// The key binding of the devices other than 0x95: the MC-compatible 0xE000 command, or Add Scene.
int key_binding(uint32_t uddd, const recv_raw_dp_cmd *raw, z3_zcl_msg *msg)
{
    bind_rec b;
    bind_decode(raw->data, &b);
    char id[17];
    eui_text(msg, id);
    const subdev_dev_if *dev = kora_iot_get_dev_if(id);
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    // This capability is tested before the sub-type, so it also takes precedence for 0x95. When
    // the device lookup yields null, the code goes on to the paths below.
    if (dev && kora_z3_uddd2_scene_e000_support(dev->uddd2)) {
        PR_DEBUG("MC Compatible Handle");
        // The group goes out low byte first and the key and scene are cut to one byte. Key 2,
        // group 0x1234 and scene 5 become 02 34 12 05.
        uint8_t buf[4] = {(uint8_t)b.key, (uint8_t)b.gid, (uint8_t)(b.gid >> 8), (uint8_t)b.sid};
        return send_buf(msg, E000, 2, 0xE1, 1, buf, sizeof buf, "MCCompatible");
    }
    if (st == ST_CFG) {
        void *p = (void *)raw;
        return kora_z3_DevDataDown_CfgSceneSwitch(uddd, &p, 0, msg);
    }
    uint8_t ext[2];
    uint8_t ext_len = 0, ep = (uint8_t)b.key;
    // Bit 4 of the sub-type decides the addressing. With it set, as in 0x18, the button travels as
    // a two-byte extension and the endpoint is fixed; with it clear, as in 0x86, there is no
    // extension and the key itself is the endpoint.
    if (st & 0x10) {
        uint16_t id16 = (uint8_t)b.key;
        // id16 already holds the key, so sub-types other than 0x18 send that value, low byte
        // first: key 3 becomes 03 00.
        if (st == 0x18)
            kora_z3_rand_btn_id((uint8_t)b.key, &id16);
        ext[0] = (uint8_t)id16;
        ext[1] = (uint8_t)(id16 >> 8);
        ext_len = 2;
        // Sub-types 0x30 to 0x3F have the high nibble 3 and use endpoint 17; the others that get
        // here use endpoint 1.
        ep = (st >> 4) == 3 ? 17 : 1;
    } else {
        PR_DEBUG("kora _Z3_ScenesHandle");
    }
    // The device's Add Scene Response reports the binding's outcome.
    int r = kora_z3_sce_set(id, 0x00, (uint16_t)b.gid, (uint8_t)b.sid, 0, b.name, ext_len ? ext : nullptr, ext_len,
                            ep);
    return r == 0 ? 0 : -1;
}

} // namespace

// Kind 0 is a raw DP and any other kind is treated as an object command. Sub-types 98 to 100 and
// 0x95 are routed away before the standard-device test, so they don't need that bit to be set.
int kora_z3_DevDataDown_SceneSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if (kind != 0) {
        if (st >= 98 && st <= 100)
            return kora_z3_DevDataDown_MixSceneSwitch(uddd, cmd, kind, msg);
        if (st == ST_CFG)
            return kora_z3_DevDataDown_CfgSceneSwitch(uddd, cmd, kind, msg);
        if (!kora_z3_uddd_is_std_dev(uddd) || kind != 1) {
            PR_ERR("the dp id don't support the cmd");
            return -1;
        }
        static const sw_row *const t_86[] = {k_std_86, k_std, nullptr};
        static const sw_row *const t_61[] = {k_std_61, k_std, nullptr};
        static const sw_row *const t_std[] = {k_std, nullptr};
        const sw_loop l = {st == ST_86 ? t_86 : st == ST_61 ? t_61 : t_std, &c_std,
                           "the dp id don't support, dpid:%d.", -4, nullptr};
        return run_loop(l, (const recv_obj_dp_cmd *)*cmd, msg);
    }
    const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
    // DP 15 has a variable length and must be handled before the fixed 17-byte test below, which
    // would otherwise turn most of its frames away.
    if (raw->dpid == 15) {
        PR_DEBUG("Standart DP15 Data Down Send.");
        // The bound protects the stack buffer, so it has to precede the copy. Exactly 128 bytes
        // are still accepted.
        if (raw->len > DP15_MAX) {
            PR_ERR("raw len is %d", (int)raw->len);
            return -1;
        }
        uint8_t buf[DP15_MAX];
        memcpy(buf, raw->data, raw->len);
        return send_buf(msg, E000, 2, 0xE1, 1, buf, (uint16_t)raw->len, "Scense set");
    }
    // The length is judged before the DP number: an unrelated raw DP returns -2 unless it happens
    // to be 17 bytes long, in which case it is ignored with 0.
    if (raw->len != BIND_LEN) {
        PR_ERR("raw len is %d", (int)raw->len);
        return -2;
    }
    switch (raw->dpid) {
    case 17:
    case 102:
    case 103:
    case 105:
        return key_binding(uddd, raw, msg);
    default:
        return 0; // no other raw DP is taken by these switches
    }
}

int kora_z3_DevDataDown_type10(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_DevDataDown_SceneSwitch(uddd, cmd, kind, msg);
}

// The kind is not looked at and the pointers are not tested, so the caller must pass a valid
// object command. kora_z3_DevDataDown_SceneSwitch does both checks before it calls this.
int kora_z3_DevDataDown_MixSceneSwitch(uint32_t uddd, void **cmd, uint8_t, z3_zcl_msg *msg)
{
    PR_DEBUG("Configurable composite scene switch handle");
    static const sw_row *const t_98[] = {k_mix_98, nullptr};
    static const sw_row *const t_99[] = {k_mix_99, nullptr};
    static const sw_row *const t_100[] = {k_mix_100, nullptr};
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    // Any sub-type other than 98 and 99 gets the table of sub-type 100; the caller's range test is
    // what limits it to that one.
    const sw_loop l = {st == 98 ? t_98 : st == 99 ? t_99 : t_100, &c_mix, "Don't support dpid:%d.\n", -1,
                       "MixSceneOnOffSwitch_Standard error"};
    return run_loop(l, (const recv_obj_dp_cmd *)*cmd, msg);
}

// Reached with an object command from the scene switch dispatcher and with kind 0 from
// key_binding, which wraps its raw command in a local pointer to fit this signature.
int kora_z3_DevDataDown_CfgSceneSwitch(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("Configurable composite scene switch handle");
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kind == 0) {
        const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
        if (raw->len != BIND_LEN) {
            PR_ERR("raw len is %d", (int)raw->len);
            return -2;
        }
        if (raw->dpid != 17)
            return 0;
        bind_rec b;
        bind_decode(raw->data, &b);
        // Two ZCL write records, each an attribute id, the type 0x21 (unsigned 16-bit) and a
        // value, with ids and values low byte first. Group 0x1234 gives 04 D0 21 34 12 for
        // attribute 0xD004; the scene follows in 0xD005.
        uint8_t buf[10] = {0x04, 0xD0, 0x21, (uint8_t)b.gid, (uint8_t)(b.gid >> 8),
                           0x05, 0xD0, 0x21, (uint8_t)b.sid, (uint8_t)(b.sid >> 8)};
        // The key has no field in the payload: it selects the destination endpoint, so key 3
        // writes to endpoint 3.
        return send_buf(msg, E000, 1, 0x02, (uint8_t)b.key, buf, sizeof buf, "MODULE_MIX_SCENE_ONOFF_SET");
    }
    static const sw_row *const t_cfg[] = {k_cfg, nullptr};
    const sw_loop l = {t_cfg, &c_mix, "Don't support dpid:%d.\n", -1, "MixSceneOnOffSwitch_Standard error"};
    return run_loop(l, (const recv_obj_dp_cmd *)*cmd, msg);
}
