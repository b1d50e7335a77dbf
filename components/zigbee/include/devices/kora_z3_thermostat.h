// Kit type 6 (thermostats, fan coils, XM temperature controllers): the type dispatch, the codecs of
// each mapping, and the small row engine they share. Each family keeps its own constexpr rows: a
// downlink row says which frame a DP gives and how its value is written; an uplink row which DP an
// attribute gives and how it is read. Value maps (from -> to, with a default) are data too.
#pragma once

#include "kora_z3_codec.h"
#include "temp_ctrl.h"

#include <stddef.h>
#include <stdint.h>

// ---- Value maps ----
#define Z3_TS_NO_DP (-32768) // a "to" value that gives no DP
typedef enum {
    Z3_TS_MAP_KEEP,   // unmapped values pass unchanged
    Z3_TS_MAP_CONST,  // unmapped values become dflt
    Z3_TS_MAP_PLUS1,  // value + 1
    Z3_TS_MAP_MINUS1, // value - 1
    Z3_TS_MAP_NONE,   // no DP (uplink; downlink: no frame), logged with miss_text when set
    Z3_TS_MAP_DROP,   // uplink: the whole frame is dropped (logged with miss_text)
} z3_ts_map_kind;
typedef struct {
    uint8_t n;
    int32_t from[6];
    int32_t to[6];
    uint8_t kind; // z3_ts_map_kind for values not listed
    int32_t dflt;
    const char *miss_text; // logged (error) with the value when it is not listed
} z3_ts_map;

// ---- Row conditions on the device ----
typedef enum {
    Z3_TS_C_ANY,
    Z3_TS_C_BIT7,    // sub-type bit 7 set
    Z3_TS_C_BASE,    // base sub-type (bit 7 clear) is cv's low byte or its nonzero high byte
    Z3_TS_C_SUBMASK, // bit (sub-type & 0x1F) of cv set
    Z3_TS_C_DEV,     // low 20 bits of the uddd equal cv
} z3_ts_cond;

// ---- Downlink ----
typedef enum {
    Z3_TS_F_ONOFF,   // On/Off command: On when the written value is 1, else Off
    Z3_TS_F_BASIC,   // Basic cluster command 0x01 when the written value is 1, else 0x00
    Z3_TS_F_WRITE,   // Write Attributes of attr / zcl_type
    Z3_TS_F_NOTHING, // accepted, nothing sent
} z3_ts_frame;
typedef enum {
    Z3_TS_V_SAME,
    Z3_TS_V_X100,   // value x 100 (setpoints)
    Z3_TS_V_NIB_LO, // low nibble = value's low four bits, high nibble 0xF
    Z3_TS_V_NIB_HI, // high nibble = value's low four bits, low nibble 0xF
    Z3_TS_V_NOT,    // 1 when the value is 0, else 0
    Z3_TS_V_MAP,    // through map
} z3_ts_vx;
typedef struct {
    uint8_t dpid;
    uint8_t frame; // z3_ts_frame
    uint16_t cluster;
    uint16_t attr;
    uint8_t zcl_type;
    uint8_t vx; // z3_ts_vx
    const z3_ts_map *map;
    uint8_t cond; // z3_ts_cond
    uint16_t cv;
} z3_ts_dn_row;
typedef struct {
    const char *banner;     // debug line at the start
    const char *module;     // frame log text
    const z3_ts_dn_row *rows;
    size_t nrows;
    uint8_t unknown_dp;     // z3_unk_policy: a DP without a row
    uint8_t cmd_fail_free;  // a failed On/Off command is not noticed
    const char *onoff_fail; // "%d": logged when the On/Off command fails
    const char *basic_fail;
    const char *nomatch;    // the DP's rows do not fit the device (one %x / %04X argument)
    uint8_t nomatch_uddd;   // nomatch takes the uddd (1) or the sub-type (0)
    uint8_t read_back;      // 1: a written attribute is read back after its write was sent
} z3_ts_dn_codec;
// Object command through the rows: 0, -1 (failed scene list, failed send, unknown DP with the STOP
// policy, raw command).
int kora_z3_ts_dn_run(const z3_ts_dn_codec *c, uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// The scene-list entry of a scene command (object kind 1 or raw 0; endpoint byte 1): 0, -1 on failure.
int kora_z3_ts_scene_update(const void *cmd, uint8_t kind);

// ---- Uplink ----
typedef enum {
    Z3_TS_X_BYTE,
    Z3_TS_X_U16,     // 16-bit unsigned (a one-byte item gives the byte)
    Z3_TS_X_S16,     // signed 16-bit divided by arg (truncating; 0 or 1: unscaled)
    Z3_TS_X_NE0,     // 1 when the value is not 0
    Z3_TS_X_EQ0,     // 1 when the byte is 0
    Z3_TS_X_BIT,     // bit arg
    Z3_TS_X_BITS2,   // two bits from bit arg
    Z3_TS_X_NIB_LO,  // low nibble; 0xF gives arg
    Z3_TS_X_NIB_HI,  // high nibble; 0xF gives arg
    Z3_TS_X_SWING,   // bit 0: low nibble not 0xF; bit 1: high nibble not 0xF
    Z3_TS_X_MAP,     // the byte through map
    Z3_TS_X_CONST,   // arg
    Z3_TS_X_ZERO_TO, // arg when the byte is 0, else 1
} z3_ts_xf;
#define Z3_TS_UF_ELSE 0x01 // only when no earlier row of the attribute gave a DP
#define Z3_TS_UF_ALT 0x02  // the attribute is read only when the one before gave nothing
typedef struct {
    uint16_t cluster;
    uint16_t attr;
    uint8_t dpid;
    uint8_t dp_type;
    uint8_t xf; // z3_ts_xf
    int16_t arg;
    const z3_ts_map *map;
    uint8_t cond;
    uint16_t cv;
    uint8_t flags;
} z3_ts_up_row;
typedef struct {
    const char *banner;
    const z3_ts_up_row *rows;
    size_t nrows;
    uint8_t frame_order;          // 1: the frame's attributes in its order (list split); 0: table order
    uint8_t onoff_rsp_dp;         // table order: the On/Off Default Response's first byte as this DP (0: none)
    const char *cluster_text;     // unsupported cluster ("%04X")
    uint8_t cluster_text_err;     // logged at error (1) or warning (0) level
    const char *nomatch;          // an attribute's rows do not fit the device (sub-type argument)
} z3_ts_up_codec;
void kora_z3_ts_up_run(const z3_ts_up_codec *c, z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                       const uint8_t *payload);

// ---- Type 6 dispatch and mappings ----
int kora_z3_DevDataDown_Thermostat(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_Thermostat_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_Thermostat_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_thermostat(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_thermostat_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_thermostat_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
void kora_z3_data_report_thermostat_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);

// XM temperature controllers 1 (sub-type 0x21) and 2 (0x22).
int kora_z3_DevDataDown_TempController1_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
int kora_z3_DevDataDown_TempController2_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_temp_controller1_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload);
void kora_z3_data_report_temp_controller2_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload);
// XM M3 controllers (sub-types 0x23-0x26).
int kora_z3_DevDataDown_TempControllerM3_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_temp_controller_m3_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                               const uint8_t *payload);
// XM all-in-one thermostat (other XM sub-types with bit 5 set).
int kora_z3_DevDataDown_AllInOneThermostat_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
void kora_z3_data_report_all_in_one_thermostat_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                                  const uint8_t *payload);
