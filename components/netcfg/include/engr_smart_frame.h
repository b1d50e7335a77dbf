// The engineering DP engine: the slim data-point engine of engineering mode, whose only channel
// is the engineering LAN agent. Its module state and start, the command path with its reliable
// retransfer, the DP composer and the LAN posting tools the report side shares.
#pragma once

#include "smart_frame.h"

#include <stdint.h>

#define ENGR_SF_PREHANDLE_MAX 5
#define ENGR_SF_EQUAL_MAX 64
#define ENGR_SF_DP_DONE (-953) // a DP pre-handler has taken the DP
#define ENGR_SF_NOT_BIND (-910)

// Starts the module once (the message ids, the sync timer message, the 200 ms sweep tick): 0 or
// the failing step's code; a second call logs "smart frame inited" and answers 0.
int engr_smart_frame_init(void);
// 1 once started.
int engr_smart_frame_inited(void);

// Queues a copy of the descriptor for the command handler (the high-priority work queue), which
// then owns the JSON command: the post's result (the caller keeps the JSON on failure).
int engr_send_gw_dev_cmd(const sf_dp_cmd_desc *desc);
// Queues a scene-panel bind request {"cid", "binds":[{"btnId","gid","sid","ruleName"}, 1 to 9]}
// for the scene-panel slot of the engineering table; the handler answers the LAN with 248
// {"cid"} on success, and a LAN request (source 0) with 248 flag 1 {"cid","reason"} on failure.
// The post's result (the caller keeps the JSON on failure).
int sf_send_scene_panel_cmd(const sf_dp_cmd_desc *desc);
// The sub-device manager's four operations (all required, -2): 0, -3 without memory.
int engr_sf_reg_dev_ops(const sf_dev_ops *ops);
// A handler offered DP ids 200 and above first (answer ENGR_SF_DP_DONE to take the DP): at most
// five, -2 beyond.
typedef int (*ENGR_SF_DP_PREHANDLE)(uint16_t dpid, const cJSON *value, const cJSON *cmd);
int engr_sf_dp_prehandle_register(ENGR_SF_DP_PREHANDLE cb);

// The current values of the listed DPs to the LAN as type "query": 0 once posted or refused,
// -2 bad arguments, -7 or -3 without memory.
int engr_sf_obj_dp_qry_dpid(DEV_CNTL_N_S *dev, const uint8_t *dpid, uint8_t cnt);
// The DP text {"<id>":value,...} of the entries (and, when time is asked for and an entry has a
// time, the same with the times): 0 with new texts (pal_free); -2, -3, -3585 no usable entry,
// -3586 a type mismatch, -3588 an enum index out of range, -1 a type above 4.
int engr_sf_obj_dp_compose(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, char **out,
                           char **time_out);
// {"dps":...[,"cid":...][,"t":...][,"type":...]}: 0 with a new text (pal_free), -2, -3.
int engr_sf_add_devid_time_to_dpstr(const char *dev_id, const char *dps, const char *time_str, const char *type,
                                    char **out);
// A report block {message number, length, text, 0} with two references: 0, -3.
int engr_sf_mk_rfc_msg_data(const char *text, uint32_t len, RFC_DATA_S **out);
// Posts the block to the LAN agent and drops the poster's reference (both when refused): the
// post's result; -940 (no tool connected) is not logged.
int engr_sf_lan_post(RFC_DATA_S *blk);
// The text to the LAN tools as a status report: the post's result.
int engr_sf_lan_multi_send(const char *text, uint32_t len);
// The next message number of the LAN report blocks (a random start below 65535, then + 1).
uint32_t engr_sf_get_serial_no(void);
// The kept device operations (null before engr_sf_reg_dev_ops).
const sf_dev_ops *engr_sf_get_dev_ops(void);
// The DP of a device with that id, or null.
DP_CNTL_S *engr_sf_find_dp_cntl(DEV_CNTL_N_S *dev, uint8_t dpid);

// One sweep of the reliable transfer over every sub-device (the 200 ms tick's work; tests call it
// directly with the driven clock).
void engr_sf_reliable_sweep_all(void);

// Registers the engineering DP report pre-handle with the DP engine.
int engr_dp_rept_pre_handle_register(void);
