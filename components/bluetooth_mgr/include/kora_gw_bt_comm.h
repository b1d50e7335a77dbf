// What every side of the Bluetooth gateway shares: the BT type of a device, the adapter registry
// through which the public Bluetooth operations reach each side, the configuration words, the codec
// of the compact DP records that BLE devices exchange, and small text helpers.
#pragma once

#include <stdint.h>

#include "kora_gw_bt_hex.h"
#include "smart_frame.h"

// BT type of a sub-device.
enum {
    BT_TYPE_BLE = 1,
    BT_TYPE_MESH = 2,
    BT_TYPE_BEACON = 3,
    BT_TYPE_BEACON_V2 = 4,
    BT_TYPE_ROAM = 5,
    BT_TYPE_NONE = 6,
};

// Kinds the gateway serves (the types word).
#define BT_CFG_BLE 0x01u
#define BT_CFG_MESH 0x02u
#define BT_CFG_BEACON 0x04u
#define BT_CFG_BEACON_V2 0x08u
#define BT_CFG_ROAM 0x10u
// Rules word: hand the BLE side the HAL ABI number minus one.
#define BT_RULE_ABI_MINUS_ONE 0x200u

#define BT_ADAPTER_MAX 5
#define BT_RC_MAX 255

// A remote controller removal order: the device and its controllers (group byte, MAC).
typedef struct {
    char dev_id[26];
    uint8_t num;
    uint8_t sub_tp;
    struct {
        uint8_t grp;
        uint8_t mac[6];
    } ctrl[];
} bt_rc_record;

// The operations of one BT type, in slot order. Each may be absent. An operation's int result is
// handed back by the public operation that calls it.
typedef struct {
    int32_t bt_type;                                                     // 0
    int (*dp_send)(int kind, void *cmd);                                 // 1: 0 object DPs, 1 raw DP
    int (*dp_query)(const recv_dp_query *q, uint8_t cnt);                // 2
    int (*permit_join)(int permit, uint32_t timeout_s);                  // 3
    int (*dev_del)(const char *id, int type);                            // 4
    int (*group_action)(int action, const char *id, const char *grp_id); // 5
    int (*bind_res)(const char *id, int result);                         // 6
    int (*dev_reset)(const char *id, int type);                          // 7
    void *reserved;                                                      // 8: never filled
    int (*conn_req)(const char *text);                                   // 9
    int (*hb_query)(const char *id);                                     // 10
    int (*change_notify)(const char *id, int kind);                      // 11: 1 topology, 2 cache deleted
    int (*gw_stat)(int stat);                                            // 12
    int (*ping)(const char *id);                                         // 13
    int (*lqi_query)(const char *id);                                    // 14
    int (*rc_del)(const bt_rc_record *rec, const uint8_t mac[6], uint8_t grp); // 15
} bt_adapter;

// Registry. Registration copies the record: 0, -2 null or table full.
int kora_gw_bt_adapter_register(const bt_adapter *a);
// The first record of the type, or null (module disabled, type not registered). Records are never
// changed once registered.
const bt_adapter *kora_gw_bt_adapter_get(int32_t bt_type);
// The table and its count, for the walks over every adapter.
const bt_adapter *kora_gw_bt_adapter_table_get(uint8_t *count);
void kora_gw_bt_adapter_enable_set(int enable);
int kora_gw_bt_adapter_enable_get(void);
// BT type of a sub-device id (6 for none).
int32_t kora_gw_bt_dev_type_get(const char *dev_id);
int32_t kora_gw_bt_type_of(uint8_t tp, uint8_t sub_tp);

typedef struct {
    uint32_t rules;
    uint32_t types;
} gs_bt_config;
void kora_gw_bt_config_set(const gs_bt_config *cfg);
uint32_t kora_gw_bt_rules_get(void);
uint32_t kora_gw_bt_types_get(void);

// BT DP record: DP id, wire type (0 raw, 1 bool, 2 value, 3 string, 4 enum, 5 bitmap), 16-bit
// little-endian length, data.
#define BT_DP_HEAD_LEN 4
// Decodes one record of at most avail bytes into an object DP (a string value is a new text the
// caller frees with pal_free): 0, -4 wire type, -1 length or memory, -9 a record longer than avail.
int kora_gw_bt_dp_decode(const uint8_t *rec, uint32_t avail, obj_dp_data *out);
// A new record (pal_malloc) of an object DP or a raw DP command and its size: 0, -2, -3, -4.
int kora_gw_bt_obj_dp_encode(const obj_dp_data *dp, uint8_t **out, uint32_t *out_len);
int kora_gw_bt_raw_dp_encode(const recv_raw_dp_cmd *cmd, uint8_t **out, uint32_t *out_len);

// A new text (pal_malloc) with every backslash and double quote escaped: 0, -2, -3.
int kora_bt_trans_escaped_json_str(const char *in, char **out);

// What the mesh side asks of a node's device record.
typedef struct {
    uint16_t addr;
    uint8_t mac[6];
    uint8_t dev_key[16];
} kora_gw_bt_node_info;
// Fills mac and dev_key from the record of the id "%04x" of addr: 0, -2, -1 no such device.
int kora_gw_bt_node_info_get(kora_gw_bt_node_info *node);

// Tests: the registry emptied, the configuration zeroed.
void kora_gw_bt_adapter_reset(void);
