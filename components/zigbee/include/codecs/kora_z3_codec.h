// Zigbee DP codecs: the downlink entry and its route, profile and type dispatch; the uplink
// dispatch by profile and type; the helpers the codecs share; and the two table engines that run
// each family's constexpr rows (one per direction, a closed set of transforms, per-codec policy).
#pragma once

#include "kora_z3_attr.h"
#include "kora_z3_msg.h"
#include "smart_frame.h"
#include "subdev_sdk_api.h"
#include "kora_z3_svc.h" // the gateway core services the codecs call

#include <stddef.h>
#include <stdint.h>

// ---- Device descriptor words ----
static inline uint8_t kora_z3_uddd_subtype(uint32_t uddd) { return (uint8_t)(uddd & 0xFF); }
static inline uint8_t kora_z3_uddd_devtype(uint32_t uddd) { return (uint8_t)((uddd >> 8) & 0xFF); }
static inline uint8_t kora_z3_uddd_profile(uint32_t uddd) { return (uint8_t)((uddd >> 16) & 0x0F); }
int kora_z3_uddd_is_dimmable_switch(uint32_t uddd); // bit 7

// ---- Record fields the codecs use ----
// The object flag travels in the word at offset 40; the DP-command mark is trace_kind; the query
// kind of an uplink frame (0 none, 1 gateway, 2 cloud) is read_mode.
#define Z3_MSG_OBJ_FLAG(m) ((m)->reserved1)
#define Z3_QUERY_GATEWAY 0xFEFE
#define Z3_QUERY_CLOUD 0xFEFD

#define Z3_ERR_DEV_NOT_FOUND (-12807)
#define Z3_ERR_STD_RELIABLE (-12815)
#define Z3_ERR_PROFILE_ROUTE (-12816)

#define Z3_DP_REPORT_MAX 32
#define Z3_BUF_MAX 128

// ---- Downlink ----
typedef int (*Z3_DOWN_CODEC)(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown(const char *dev_id, void **cmd, uint8_t kind);
int kora_z3_DevDataDown_by_profile(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_by_type(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_zll_by_type(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_std_reliable(const subdev_dev_if *dev, uint32_t uddd, void **cmd, uint8_t kind,
                                     z3_zcl_msg *msg, uint32_t *sce_flag);
int kora_z3_DevDataDown_type10(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// The DP-command counter's last value (0 before the first command).
uint32_t kora_z3_dp_cmd_seq(void);

// ---- Uplink ----
typedef void (*Z3_UP_CODEC)(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_by_profile(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                    uint16_t len);
void kora_z3_data_report_by_type(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                 uint16_t len);
void kora_z3_data_report_zll_by_type(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_zll_light_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_zcl_query_type_get(z3_zcl_msg *msg, const uint8_t *payload, uint16_t len);

// ---- Shared helpers ----
void kora_z3_zcl_frame_print(const z3_zcl_msg *msg, const char *module);
int kora_z3_dp_data_append(uint8_t dpid, uint8_t type, const void *val, uint32_t len, uint32_t time,
                           obj_dp_data *dps, uint32_t *cnt);
// Frees the string values of a report array.
void kora_z3_dp_data_free(obj_dp_data *dps, uint32_t cnt);
void kora_z3_bosch_ias_zone_report(const char *dev_id, uint32_t uddd, uint16_t zone_status, uint8_t kind);
void kora_z3_rand_btn_id(uint8_t btn, uint16_t *out);

// ---- Table engines ----

// Downlink transforms: how a row turns the DP into command and payload.
typedef enum {
    Z3_DN_ONOFF,         // cluster command 0x01 for 1, 0x00 for 0, 0x02 otherwise; no payload
    Z3_DN_ONOFF_NZ,      // 0x01 for any nonzero value, else 0x00
    Z3_DN_CMD_BOOL,      // cmd_id when the value is nonzero, arg when it is 0; no payload
    Z3_DN_CMD_VALUE,     // the value's low byte is the command id; no payload
    Z3_DN_CMD,           // cmd_id, no payload
    Z3_DN_TIMED_ON,      // 0x42 On With Timed Off [0x00, t, t] (u16 little-endian each)
    Z3_DN_TIMED_OR_READ, // value 43201: Read Attributes 0x4001, 0x4002; else as TIMED_ON
    Z3_DN_WRITE,         // Write Attributes of attr/zcl_type with the value (times arg when nonzero)
    Z3_DN_WRITE_NOT,     // Write Attributes of 1 when the value is 0, else 0
    Z3_DN_WRITE_LEVEL,   // Write Attributes of value x 254 / 1000 rounded
    Z3_DN_MOVE_LEVEL,    // Move to Level [level, arg (transition), 0]; level = value x scale / 1000 rounded
    Z3_DN_U8,            // [value]
    Z3_DN_PREFIX_U8,     // [arg, value]
    Z3_DN_PREFIX_BE32,   // [arg, value as 32-bit big-endian]
    Z3_DN_TEXT,          // the string DP's text without its terminator
    Z3_DN_SKIP,          // no frame: the DP is logged and skipped
    Z3_DN_WRITE_BIT15,   // Write Attributes of 0x8000 when the value is nonzero, else 0
    Z3_DN_IDENTIFY,      // Identify time 0xFFFF when the value is nonzero, else 0
    Z3_DN_IDENTIFY_SECS, // Identify time of the value in seconds, 3 for 0
    Z3_DN_IF_TRUE,       // cmd_id with payload [0x00] when the value is 1; else the row does not apply
    Z3_DN_U16_BE,        // [value as 16-bit big-endian]
    Z3_DN_U16_LE,        // [value as 16-bit little-endian]
    Z3_DN_HEX_TEXT,      // the bytes of the string DP's hexadecimal text
    Z3_DN_CMD_IF_VALUE,  // cmd_id, no payload, when the value equals arg; else the row does not apply
    Z3_DN_START_WARNING, // IAS WD Start Warning [value (warning information), 0, 0, arg (strobe duty cycle), 0]
    Z3_DN_LEVEL_PCT,     // Move to Level with On/Off [value x 252 / 100 + 2, 0, 0] (0-100 % to levels 2-254)
    Z3_DN_LEVEL_DIR,     // 1: Stop (0x03); 0 and 2: Move to Level with On/Off [(2 - value) x 126 + 2, 0, 0]
} z3_dn_xf;

// What a DP adds to the scene list.
typedef enum { Z3_SCE_NONE, Z3_SCE_DP, Z3_SCE_DP_MINUS, Z3_SCE_CONST } z3_sce_rule;

#define Z3_SEND_BY_DP 0
#define Z3_SEND_DIRECT 1
#define Z3_SEND_DEV_GROUP 2 // to the device's group of the stored group-scene list (-1 without one)
#define Z3_DT_ANY 0xFF

typedef struct {
    uint8_t dp_lo, dp_hi; // DP id range (inclusive)
    uint16_t cluster;
    uint8_t cmd_type;     // 1 global, 2 cluster-specific
    uint8_t cmd_id;
    uint8_t xf;           // z3_dn_xf
    uint16_t attr;        // Write Attributes
    uint8_t zcl_type;
    uint16_t arg;         // transform argument (scale, prefix byte, alternate command, multiplier)
    uint8_t send;         // Z3_SEND_BY_DP or Z3_SEND_DIRECT
    uint8_t ep;           // direct destination endpoint
    uint8_t sce;          // z3_sce_rule
    uint8_t sce_arg;
    uint8_t dp_type;      // required DP_PROP_TP_E, Z3_DT_ANY for any
} z3_dn_row;

typedef struct {
    uint8_t dpid;
    uint16_t cluster;
    uint8_t cmd_id;       // cluster-specific, the raw bytes as payload
    uint8_t send;
    uint8_t ep;
} z3_dn_raw_row;

typedef enum { Z3_UNK_STOP, Z3_UNK_SKIP, Z3_UNK_IGNORE } z3_unk_policy;      // unknown DP: -1 / log, skip / silent
typedef enum { Z3_FAIL_STOP, Z3_FAIL_LAST, Z3_FAIL_IGNORE } z3_fail_policy;  // failed send: -1 now / last result / 0
typedef enum { Z3_WT_SKIP, Z3_WT_UNSUPPORTED } z3_wt_policy;                 // wrong DP type: skip / -4
typedef enum { Z3_SCE_AFTER, Z3_SCE_IDS_FIRST, Z3_SCE_OFF, Z3_SCE_EP1_FIRST } z3_sce_policy; // scene list: sent rows'
                                     // bytes after the loop / all ids first (max 8) / none / endpoint 1 first
typedef struct {
    const char *module;           // frame log text
    const char *fail_text;        // logged when a send fails
    const z3_dn_row *const *tables; // searched in order; the first row that holds the DP wins
    uint8_t ntables;
    const z3_dn_raw_row *raw;     // null: raw commands refused with -1
    uint8_t nraw;
    uint8_t unknown_dp;           // z3_unk_policy
    uint8_t send_fail;            // z3_fail_policy
    uint8_t wrong_type;           // z3_wt_policy
    uint8_t scene;                // z3_sce_policy
} z3_dn_codec;

// Runs a DP command (object kind 1 or raw kind 0) through the codec's rows.
int kora_z3_dn_run(const z3_dn_codec *c, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// A scene command (DTT_SCT_SCENE) records endpoint 1 as its device's scene endpoint before its
// frames go: 0, or -1 when the list could not be written. Other commands: 0.
int kora_z3_sce_list_ep1(const recv_obj_dp_cmd *obj);
// Builds and sends one row's frame for the DP: 0, 1 for a skipped DP, 2 when the row does not
// apply to the value, -1 on a failed send, -4 for a wrong DP type. A row of the wrong DP type or
// value lets the search go on to the next row that holds the DP.
int kora_z3_dn_row_send(const z3_dn_codec *c, const z3_dn_row *row, const obj_dp_data *dp, z3_zcl_msg *msg);

// Uplink: which DP id a row reports.
typedef enum { Z3_UP_DP_FIXED, Z3_UP_DP_EP_PLUS, Z3_UP_DP_EP_MUL } z3_up_dp_rule; // a / ep + a / ep x a + b
// Uplink value transforms.
typedef enum {
    Z3_UP_BYTE,        // first byte
    Z3_UP_NOT_BYTE,    // 1 when the byte is 0, else 0
    Z3_UP_U16,         // u16 little-endian
    Z3_UP_S16,         // signed 16-bit
    Z3_UP_U32,         // first four bytes (or fewer) little-endian
    Z3_UP_BE32,        // four bytes big-endian
    Z3_UP_LEVEL_1000,  // byte x 1000 / 254 rounded, at least 10
    Z3_UP_LEVEL_255,   // byte / 255 x 1000 rounded
    Z3_UP_TEXT,        // string DP of the text (at most 64 bytes)
    Z3_UP_NE,          // 1 when the byte differs from arg, else 0
    Z3_UP_ZERO,        // 1 when the value is 0, else 0
    Z3_UP_BIT,         // bit arg of the value
} z3_up_xf;

#define Z3_UP_F_EP1_ONLY 0x01   // only from endpoint 1
#define Z3_UP_F_FIRST_DP 0x02   // the first-DP rule applies
#define Z3_UP_F_ALT_PREV 0x04   // only when the row before did not match (an alternate attribute)

typedef struct {
    uint16_t cluster;
    uint16_t attr;
    uint8_t dp_rule;  // z3_up_dp_rule
    int16_t a, b;
    uint8_t dp_type;  // DP_PROP_TP_E
    uint8_t xf;       // z3_up_xf
    int32_t mul, div; // value x mul / div when nonzero (after the transform)
    uint8_t flags;
    int16_t arg = 0;  // transform argument
    // The ZCL data type of the attribute's value (strings of either kind are one type); 0 where the
    // attribute is the device maker's own: any fixed-size type of the transform's width (strings for
    // text). A record of another type is not taken.
    uint8_t zt = 0;
} z3_up_row;

// Maps the attributes of a report or read response through the rows of the frame's cluster,
// appending to dps (capacity cap). Returns the number of rows of that cluster (0: unknown cluster).
int kora_z3_up_run(const z3_up_row *rows, size_t n, const z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload,
                   obj_dp_data *dps, uint32_t *cnt, uint32_t cap);
// The group rule, then the report: a frame sent to a group reports nothing and leaves the first DP id
// in msg->dp_id. Frees string values.
void kora_z3_up_report(z3_zcl_msg *msg, const char *dev_id, obj_dp_data *dps, uint32_t cnt, int group_rule);
// What on/off and plug devices share: the On/Off Default Response (0x0B) reported as the endpoint's
// bool DP, and the 0xE000 attributes 0xD001/0xD002 as raw DPs 210/209. True when the frame was one.
bool kora_z3_up_onoff_shared(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload);
// The first-DP rule for DP dpid of the device.
void kora_z3_first_dp_check(const char *dev_id, uint8_t dpid);
// Attribute value helpers over a frame.
int kora_z3_attr_u32(const z3_zcl_msg *msg, const uint8_t *payload, uint16_t attr, uint32_t *v, int32_t *vlen);

// ---- Family codecs ----
int kora_z3_DevDataDown_onoff_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int HaOnOfLight_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int HaOnOfLight_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int HaOnOffSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_zll_onoff(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_onoff_light_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_onoff_switch_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_zll_onoff_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_onoff_report_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_onoff_report_xm(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

int kora_z3_DevDataDown_SmartPlug(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_SmartPlug_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int SmartPlug_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_smart_plug(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

int DevDataDown_HaTempSensor(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_TempSensor_HM_AIR(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_temp_sensor(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_sensor_scene_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload);
// Product key of the older sensor whose plain reports are hundredths (empty: none); a setting.
void kora_z3_temp_sensor_old_pk_set(const char *pk);

int kora_z3_DevDataDown_IasZone(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_ias_zone(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_ias_zone_status_to_dp(const char *dev_id, uint32_t uddd, uint16_t status, uint8_t kind);

// Scene switches (type 8; type 10 for its cluster-specific frames): attribute reports and key,
// alarm, level and binding-result commands. The command handler returns 0, -1 (no pending
// operation, other device, short frame) or -4 (unsupported command, cluster or arm mode).
void kora_z3_data_report_scene_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_scene_switch_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
int kora_z3_data_report_scene_switch_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// Bit 7: relays report as DPs endpoint + 18, groups are handled per endpoint.
int kora_z3_uddd_is_multi_ep_switch(uint32_t uddd);
// The same for a registered device; 0 when it is not registered.
int kora_z3_dev_is_multi_ep_switch(const char *dev_id);

// Daily statistics frames (0xE001 command 0xE1): one DP per item with its own time; items are
// capped at (length - 5) / 4.
void kora_z3_daily_stat_report(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload, uint8_t dpid);

// Dimmable and colour lights (kit types 11 and 12): the group entry splits a command carrying DP 3,
// 4 or 5 to a group of mixed light kinds into one command per kind.
int kora_z3_DevDataDown_light_grp(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// Sub-type 11: private commands, raw DPs on 0xE003. Sub-type 7: private commands, the mix-light raw
// DP 36 compressed (refused with -1 when it does not compress) and kept for the light's answer.
int kora_z3_DevDataDown_rgb_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_ceiling_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// One send per light kind of the group's flags; the message's group id is restored. -2 without flags.
int kora_z3_DevDataDown_light_mixed_grp(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg, char **flags,
                                        uint32_t count);
int HaDimmableSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// Light reports of kit types 11 and 12: global and cluster-specific frames into DPs.
void kora_z3_light_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_light_report_global(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_light_report_cluster(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// Dimmable switches (light sub-types with bit 7 set), standard and XM layouts.
void kora_z3_dimmable_switch_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_dimmable_switch_report_global(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// Brightness (0-1000) a colour report takes as V, per light and kind (0 home automation, 1 ZLL):
// set by that light's own level report, 0 before it.
void kora_z3_light_colour_v_set(uint8_t kind, const char *dev_id, uint32_t v);
uint32_t kora_z3_light_colour_v_get(uint8_t kind, const char *dev_id);
// ZLL colour lights (types 0-3): commands with a read-back of the state, and their attribute reports.
int kora_z3_DevDataDown_zll_light_grp(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_zll_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// Reads the state back from endpoint 0xFF: mode 0 all, 1 all but On/Off, 2 On/Off only.
void kora_z3_zll_light_read_state(uint32_t uddd, z3_zcl_msg *msg, uint8_t mode);
void kora_z3_zll_light_report_global(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Power configuration ----
// The battery DP of the device kind: 0 with *dpid written, -4 when the kind has none.
int kora_z3_battery_dpid_get(uint32_t uddd, uint8_t *dpid);
// Cluster 0x0001 frames of every device kind: attribute 0x0021 (half-percent steps) as the battery
// DP; a door lock at 30 % or less adds its low-battery alarm (DP 105, alarm number 11).
void kora_z3_data_report_power_cfg(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// Reports the battery DP once with 105 after a bind (nothing for a kind without one).
void kora_z3_battery_dp_init_report(const char *dev_id, uint32_t uddd);

// ---- Window coverings and curtain motors (type 7) ----
int kora_z3_DevDataDown_WindowCovering(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_WindowCovering_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_Curtainmotor(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_window_covering(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_window_covering_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                              const uint8_t *payload);
void kora_z3_data_report_window_covering_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload);
void kora_z3_data_report_curtain_motor(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Warning devices (type 15) ----
int kora_z3_DevDataDown_IasWd(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_IasWdLight(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_ias_wd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_ias_wd_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_ias_wd_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_ias_wd_light_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                           const uint8_t *payload);
void kora_z3_data_report_ias_wd_light_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Door locks (type 9) ----
int kora_z3_DevDataDown_DoorLock(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_door_lock(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_door_lock_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_door_lock_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// Command-type-3 frames of rex locks: their encrypted answers through the lock line.
void kora_z3_data_report_rex_lock(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Scene switches (types 8 and 10) ----
// Object DPs of the standard and composite switches, raw key bindings (17, 102, 103, 105: 17 bytes)
// and the private scene frame DP 15 (at most 128 bytes). 0, -1 a refused DP or failed send, -2 a
// key binding of another length, -4 a DP without a row in the standard mapping.
int kora_z3_DevDataDown_SceneSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_MixSceneSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg); // 98-100
int kora_z3_DevDataDown_CfgSceneSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg); // 0x95

// ---- Remote switches (type 18) ----
// Sub-type 1 remote on/off switch, 2 the 8-scene dimmable switch (light commands to the group its
// key presses announced), others the remote dimmable switch (its group of the group file).
int kora_z3_DevDataDown_RemoteDimmableSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_HaRemoteSwitch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_8scene_dimmable_switch(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// DPs 8, 9, 10 as the light DPs 3, 4, 5 to the message's group (0, -1 without memory).
int kora_z3_remote_dimmable_light_cmd(uint8_t kind, const obj_dp_data *dp, z3_zcl_msg *msg);
// The remote-dimmable group map (in memory, one lock): the remote's announced group.
int remote_dimmable_scene_save_group(const char *dev_id, uint16_t gid); // 0, -3 without memory, the map's error
// A copy of the stored group id: 0, -2 (bad argument, no map yet), the map's error (-6 not found).
int remote_dimmable_scene_get_gid(const char *dev_id, uint16_t *gid);
void kora_z3_data_report_remote_switch(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_remote_switch_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                            const uint8_t *payload);
void kora_z3_data_report_remote_switch_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Heating-cooling units (type 5): standard (bit 21) and plain DP numbering ----
int kora_z3_DevDataDown_HeatingCooling(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_HeatingCooling_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_heat_cool(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_heat_cool_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_heat_cool_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Shades (type 16, XM models) and PM2.5 / sensor-light reports (types 17 and 19) ----
int kora_z3_DevDataDown_Shade(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg); // 0 for other models
int kora_z3_DevDataDown_Shade_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_shade(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_shade_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_shade_attr_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_pm25(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_pm25_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_pm25_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// ---- Identify devices (type 17), sensor lights (type 19), IR remotes (type 20) ----
int kora_z3_DevDataDown_IdentifyDev(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_SimpleSensorLight(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// The IR blasters' 0xE004 frames (uddd bit 0) to the IR service; other type-20 frames are ignored.
void kora_z3_data_report_ir_remote(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                   uint16_t len);
void kora_z3_data_report_ir_remote_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_ir_remote_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                       uint16_t len);
