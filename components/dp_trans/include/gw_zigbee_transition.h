// The Zigbee transition: the translation engine's hooks in the Zigbee gateway core. A Zigbee device
// whose product has a translation file (".Z", file key "<pk>_<s_id>_3") is driven by it: DP
// commands become ZCL frames, ZCL messages become DPs, the core's endpoint and group lookups are
// answered from the file's "ProData", and after binding its "RTable", "WTable" and "CTable" are sent.
#pragma once

#include "kora_matter_types.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define GW_ZT_FRAMES_MAX 100 // frames of one DP command
#define GW_ZT_RAW_DPS_MAX 10 // raw DPs of one report
#define GW_ZT_VAL_LEN 15     // characters of a table's value text
#define GW_ZT_CLUSTER_SCENES 0x0005

typedef struct {
    uint8_t d_ep;
    uint32_t c_id;
    uint16_t read_attr[21];
    uint8_t attrs_num;
} zg_read_table_item;

typedef struct {
    uint8_t d_ep;
    uint32_t c_id;
    uint16_t a_id;
    uint8_t type;
    char val[GW_ZT_VAL_LEN + 1];
} zg_write_table_item;

typedef struct {
    uint8_t d_ep;
    uint32_t c_id;
    uint16_t a_id;
    uint16_t min;
    uint16_t max;
    uint8_t type;
    char val[GW_ZT_VAL_LEN + 1];
} zg_rep_table_item;

#ifdef __cplusplus
extern "C" {
#endif

int gw_zigbee_transition_init(void);
int gw_zigbee_transition_engr_process_cb(int status);
// The engineering requests "engr_lua_dev_file_download", "engr_get_lua_ability" and
// "engr_trd_pid_table" with the LAN extension: 0, or the first failing registration's code.
int gw_zigbee_transition_lan_api_reg(void);
// The engineering process callback, the three requests and the schema-change refresh.
int gw_zigbee_transition_engr_reg(void);

// The hooks (slot numbers of the core's table).
int gw_zigbee_transition_get_grp_indexs(const char *dev_id, uint8_t ep, uint8_t *idx, uint32_t *cnt); // 0
int gw_zigbee_transition_get_grp_eps(const char *dev_id, uint8_t *eps, uint32_t *cnt);               // 1
int gw_zigbee_transition_get_dp_ep(const char *dev_id, uint8_t dpid, uint8_t *ep);                   // 2
int gw_zigbee_transition_is_fast_join(const char *dev_id, int *flag);                                // 3
int gw_zigbee_transition_dev_query_ep(const char *dev_id, uint8_t *ep);                              // 4
int gw_zigbee_transition_dev_join_by_model(const char *dev_id, const char *key);                     // 5
int gw_zigbee_transition_dev_file_bind(void *dev);                                                   // 6
int gw_zigbee_transition_dev_del(const char *dev_id);                                                // 7
int gw_zigbee_transition_dev_data_down(const char *dev_id, void **cmd, uint8_t kind);                // 8
int gw_zigbee_transition_data_report(const z3_zcl_msg *msg);                                         // 9
int gw_zigbee_transition_write_table_send(void *dev);                                                // 10
int gw_zigbee_transition_read_table_send(void *dev);                                                 // 11
int gw_zigbee_transition_rep_cfg_send(void *dev);                                                    // 12
int gw_zigbee_transition_clean_all(void);                                                            // 13
// The group index of a DP from "EPs" (0 and *idx, -1 or -9).
int gw_zigbee_transition_get_dp_grp_index(const char *dev_id, uint8_t dpid, uint32_t *idx);

// A timing trace mark (text): does nothing.
void gw_zigbee_transition_trace(const char *text);

// The tables of a ProData text: 0 and a new array (pal_free) with its count; -1 or -9.
int gw_zigbee_transition_read_table_parse(const char *pro_data, zg_read_table_item **out, uint32_t *cnt);
int gw_zigbee_transition_write_table_parse(const char *pro_data, zg_write_table_item **out, uint32_t *cnt);
int gw_zigbee_transition_rep_table_parse(const char *pro_data, zg_rep_table_item **out, uint32_t *cnt);

#ifdef __cplusplus
}
#endif
