// Data points to mesh model messages and back, by the device's class word pk_type: lights and
// switches of the standard scheme use the SIG lighting models for some DPs, everything else the
// vendor DP payload.
#pragma once

#include <stdint.h>

#include "mesh_dp.h"
#include "mesh_hal_adapter.h"

// pk_type: bits 12-13 1 or 3 the standard scheme; bits 4-7 the category; bit 11 stronger sending.
#define MESH_PK_TYPE_NONE 0xFFFFu
#define MESH_PK_CAT_LIGHT 1
#define MESH_PK_CAT_SWITCH 2
int mesh_pk_type_is_std(uint16_t pk_type);
int mesh_pk_type_category(uint16_t pk_type);

// 0 with *msg built (the destination may move to a switch gang's element), 1 otherwise.
int dp_control_dp2mesh_convert(uint16_t *dst, uint16_t pk_type, const mesh_dp_item *item, mesh_model_msg *msg);
// 0 with DPs appended to *list, 1 otherwise.
int dp_control_mesh2dp_convert(uint16_t src, mesh_dp_node **list, const mesh_model_msg *msg);

int kora_dp2mesh_vendor_data_convert(const mesh_dp_item *item, mesh_model_msg *msg, int ack);
int kora_mesh2dp_vendor_data_convert(mesh_dp_node **list, const mesh_model_msg *msg);

void dp_node_list_append(mesh_dp_node **head, mesh_dp_node *node);
void dp_node_list_unlink(mesh_dp_node **head, mesh_dp_node *node);

// The transaction id the next SIG Set takes (shared, wrapping at 256).
uint8_t dp_control_tid_peek(void);

// pk_type of a node address (0xFFFF when it is no sub-device) and, when asked, its uddd_ext.
uint16_t mesh_adapter_pk_type_get(uint16_t addr, uint16_t *uddd_ext);
// Both class words of a node address: 0, -1 no such sub-device ("not find dev:%s"), -2 no output.
int mesh_adapter_dev_words_get(uint16_t addr, uint16_t *pk_type, uint16_t *uddd_ext);
// Low power: pk_type bits 4-7 are 4, 5 or 6, or bit 10 is set, or bit 11 (not 0xFFFF).
int mesh_dev_is_low_power(uint16_t pk_type);
// The low-power flag of the device id (hex text); *strong_tx: pk_type bit 11 (not 0xFFFF).
int mesh_adapter_low_power_get(const char *id, int *low_power, int *strong_tx);
int mesh_adapter_group_op(int action, const char *node_id, const char *group_id);

// Repeats of acknowledged reports: 0 for a new (source, sequence), -1 for the same sequence from
// the same source within 10 s. The last 20 sources are remembered, the oldest written overwritten.
#define DP_ACK_FILTER_SIZE 20
#define DP_ACK_FILTER_MS 10000
int dp_control_ack_filter(uint16_t src, uint8_t seq);

// ---- DP commands and reports ----

// The mesh adapter's DP command: kind 0 a recv_obj_dp_cmd (each DP one message), any other kind a
// recv_raw_dp_cmd. A group command (transfer type 2) goes to its group address.
void mesh_adapter_dp_send(int kind, void *cmd);
// One DP to dst, classed by the device at dev_addr: queued on the reliable queue and resent 1 s
// apart until the device reports that DP (a newer command to it supersedes this one); a long
// vendor write to a device with uddd_ext bit 11 goes as a sequenced write acknowledged by 0xCB.
void dp_control_dp_send(uint16_t dst, uint16_t dev_addr, const mesh_dp_item *item);
#define DP_CONTROL_PRIORITY 3
#define DP_CONTROL_SEQ_MIN_LEN 8

// Receivers (middle event task): every model message, acknowledged reports (0xCE), sequenced
// write acknowledgements (0xCB) and query answers (0xCD 0x05, first byte rewritten to 0x01).
void dp_control_msg_recv(uint16_t src, const mesh_model_msg *msg, uint32_t time);
void dp_control_ack_dp_recv(uint16_t src, const mesh_model_msg *msg, uint32_t time);
void dp_control_seq_ack_recv(uint16_t src, const mesh_model_msg *msg);
void kora_mesh_query_resp_recv(uint16_t src, mesh_model_msg *msg, uint32_t time);

// Reports the list's DPs as the device's state (async 1 normal, 0 forced), each one also offered
// to the queue as the answer of a pending command.
void mesh_adapter_dp_report(const char *id, const mesh_dp_node *list, uint32_t time, int async);
void dp_control_dp_report_rsp(const char *id, uint8_t dp_id);
void dp_control_onoff_linkage_report(uint16_t addr, uint8_t dp_id, uint8_t onoff, int linkage);
