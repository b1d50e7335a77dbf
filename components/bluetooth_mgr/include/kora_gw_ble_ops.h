// BLE sub-device management above the device list: mesh nodes and proxies in the list, the
// delayed online update after a bind, binding and link status, the BLE adapter's operations,
// proxy remote controllers, roaming and the weather service.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_comm.h"
#include "subdev_hb_ol.h"
#include "smart_frame.h"

#define BLE_DEV_LONG_CONN_BIT 0x2000u

// Device list: the long-connection flag of the id's record (-6 without one) and its copy in the
// entry; a mesh node reached through the central; a node as proxy of its mesh address; the
// central told again of a connected mesh node's link information.
int kora_ble_dev_is_long_conn(const char *id, int *out);
// The whole scan record of the MAC's entry; the entry deleted (op 2); a roaming entry's online
// report stamped (op 38); the cloud's authentication key and random into an entry (0 or the
// call's code).
int kora_ble_dev_scan_info_set_by_mac(const uint8_t mac[6], const ble_master_scan_info *si);
int kora_ble_dev_del(const ble_dev_node *dev);
int kora_ble_dev_online_rpt_time_set(const char *id);
int kora_ble_dev_auth_key_get(ble_dev_node *dev);
// The "nearby" provider of the online report: the ids of the listed devices present by
// advertising (roaming ones left out).
void get_node_list_nearby_online(SUBDEV_OL_EXT_SET *out);
int kora_ble_dev_long_conn_refresh(const char *id);
int kora_ble_mesh_list_add(const kora_bt_subdev_info *rec);
int kora_ble_dev_proxy_set(const char *id);
int kora_mesh_devcie_info_update(const char *id);
// A scan record for the entry (the copy's presence decides the online report) and, after a bind,
// the stored keys taken into the entry's record with the online update delayed 100 ms while the
// device is not discovered and was just moved here.
int kora_ble_dev_scan_info_update(const ble_dev_node *copy, const ble_master_scan_info *info);
int kora_ble_dev_bind_info_update(const ble_master_scan_info *info);
// The delayed online update's step (its timer runs it; tests call it).
void kora_ble_dev_delay_online_proc(void);
int kora_ble_dev_delay_online_pending(void);
// The sub-device record of the id into the list afresh: -6 without a record, else the add's code.
int kora_ble_dev_list_add_from_id(const char *id, int roaming);
// The device notice of the Bluetooth base callbacks.
void kora_ble_dev_app_notify(const ble_dev_node *dev);

// The moved-device marker: a topology update keeps the id until the delayed online update ran.
int kora_gw_ble_moved_dev_match(const char *id);
void kora_gw_ble_moved_dev_clear(void);

// Binding and link status.
int kora_gw_ble_prebind_send_cb(void *text, uint32_t try_cnt);
void kora_gw_ble_prebind_free_cb(void *text);
int kora_gw_ble_dev_bind(const ble_dev_node *dev);
// Link status of the entry's device: up (0x1000 to bind, 0x1006 to query), failed (a device that
// is not a bound sub-device, or a mesh node, is removed), closed.
void kora_gw_ble_link_up(const ble_dev_node *dev, const uint8_t mac[6], uint32_t code,
                         const ble_master_dev_evt_info *info);
void kora_gw_ble_link_fail(const ble_dev_node *dev, uint32_t err, uint32_t give_up);
void kora_gw_ble_link_down(const char *id);
int kora_gw_ble_bind_notify(const char *id, int result);
void kora_gw_ble_dev_cap_update(const ble_dev_node *dev);
void kora_gw_ble_bind_notify_app(const char *id, int result);
// "%d.%d" below 0x1000000, else "%d.%d.%d" (buffer of at least 11 bytes).
void kora_gw_ble_ver_to_str(uint32_t version, char *buf, uint32_t size);

// The BLE adapter's operations (slots of the type-1 record) and their helpers.
void kora_gw_ble_adapter_fill(bt_adapter *a);
int kora_gw_ble_dp_send(int kind, void *cmd);
int kora_gw_ble_dp_query(const recv_dp_query *q, uint8_t cnt);
int kora_gw_ble_dev_del(const char *id, int type);
int kora_gw_ble_dev_reset(const char *id, int type);
int kora_gw_ble_conn_notify(const char *text);
int kora_gw_ble_lan_ctrl(const cJSON *root);
// The connection control of a parsed message ("subdevRefresh", "type", "nodeId").
void kora_gw_ble_conn_ctrl(const cJSON *root);
int kora_gw_ble_dev_change_notify(const char *id, int change);
int kora_gw_ble_lqi_query(const char *id);
// The RSSI the query reports for an entry: its own while connected or heard within 179 s, else -90.
int8_t kora_gw_ble_rssi_of(const ble_dev_node *dev);
int kora_gw_ble_net_info_upload(int mode, const char *id);
// A converted DP record {dp id, type, length (host order), value} into the command for the entry
// (0x27 long form for protocol 4 and 5, else 0x0002 short form); the frame is the caller's.
int kora_gw_ble_dp_frame_build(const uint8_t *rec, uint32_t rec_len, const ble_dev_node *dev, uint16_t *cmd,
                               uint8_t **frame, uint32_t *len);
// Converted records (4-byte heads) to short-form entries (3-byte heads): 0, -1.
int kora_gw_ble_dp_to_v3(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len);
void kora_gw_ble_async_send_cb(int result, void *arg);
void kora_gw_ble_delay_connect_cb(void);
int kora_gw_ble_delay_connect_pending(void);

// "key_debug_upload" of appconfigs/ble_ncp.json: key uploads only while it is true.
int kora_gw_ble_key_debug_upload_enabled(void);
// The gateway manager's debug-log uploader (null empties the slot; an empty slot answers -4).
typedef int (*KORA_GW_BT_DEBUG_LOG_UPLOAD)(const char *text);
void kora_gw_bt_reg_debug_log_upload(KORA_GW_BT_DEBUG_LOG_UPLOAD upload);
int kora_gw_bt_debug_log_upload(const char *text);

// Proxy remote controllers (command 0x8030 in, 0x8032 out).
int kora_gw_ble_rx_proxy_data(const ble_dev_node *dev, uint32_t sn, const uint8_t *data, uint32_t len);
int kora_gw_ble_proxy_data_proc(const char *id, uint32_t sn, const uint8_t *data, uint32_t len);
// The report block of the items (freed with kora_gw_ble_proxy_free_cb), or null.
void *kora_gw_ble_proxy_report_make(const char *id, uint32_t sn, const uint8_t *items, uint32_t len);
int kora_gw_ble_proxy_report(const char *id, uint32_t sn, const uint8_t *items, uint32_t len);
int kora_gw_ble_proxy_post_cb(void *report, uint32_t try_cnt);
void kora_gw_ble_proxy_free_cb(void *report);
int kora_gw_ble_proxy_del(const bt_rc_record *rec, const uint8_t mac[6], uint8_t group);
void ble_slist_unlink(void **head, void *node);
void ble_slist_append(void *head, void *node);

// Roaming.
int kora_ble_roam_dev_change_cb(const char *id, int change);
int kora_ble_roam_dev_query_handle(cJSON *json);
int kora_ble_roam_adv_proc(const uint8_t mac[6], const uint8_t *data, uint8_t len);
int kora_ble_roam_nodes_report(cJSON *root, cJSON *array);
int kora_ble_roam_unlisted_query(const char *id, const uint8_t mac[6], int reason);
// The query pass as its timer runs it (tests call it).
void kora_ble_roam_query_pass(void);
void kora_ble_roam_reset(void);
// The sender of the query reports (default: the protocol-65 extension answer, QoS 1); null
// restores it. For another channel, and for tests.
typedef int (*KORA_BLE_ROAM_SENDER)(const char *text, uint8_t qos);
void kora_ble_roam_sender_set(KORA_BLE_ROAM_SENDER sender);
// Tests: no timer; the test runs kora_ble_roam_query_pass itself.
void kora_ble_roam_manual(int on);
// The online report interval of a roaming device: a third of its heartbeat time-out (720 min
// when 0), in s.
uint32_t kora_ble_roam_online_interval(int32_t hb_tout);

// Weather.
int kora_dev_weather_request(const char *id, const uint8_t *payload, uint16_t len, uint16_t answer_cmd);
int kora_gw_weather_cache_delete(const char *id);
// The expiry check as its timer runs it (tests call it).
void kora_gw_weather_expiry_check(void);
// The answer payload for a cloud result into out (1024 bytes): its length, or -1 without a usable
// "data" object.
int kora_gw_weather_answer_build(const cJSON *result, uint16_t answer_cmd, const uint8_t *req, uint16_t req_len,
                                 uint8_t *out);
// The cloud body for the device's codes (a new text the caller frees with cJSON_free), or null.
char *kora_gw_weather_body_build(const uint8_t *codes, uint16_t len);
void kora_gw_weather_reset(void);
// The cloud job of a request (the reliable report queue runs it) and the entries kept.
int kora_gw_weather_cloud_send_cb(void *job, uint32_t try_cnt);
int kora_gw_weather_count(void);
