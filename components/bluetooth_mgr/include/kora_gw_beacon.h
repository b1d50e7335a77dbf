// Beacon devices as the rest of the Bluetooth gateway reaches them: battery switches and remotes
// that only advertise. The module keeps their list and join state machine, receives their
// advertising, sends them commands, groups, pings and link-quality queries as advertising data.
#pragma once

#include <stdint.h>

struct beacon_dev_node;

// ---- Management ----
int kora_beacon_dev_mgmt_start(void);
// Opens (1) or closes (0) the beacon join window; 1 (nothing done before the start).
int kora_gw_beacon_join_permit(int permit, uint32_t timeout_s);
int kora_gw_beacon_join_permit_get(void);
// 1 while beacon joining is active.
int kora_gw_beacon_join_active(void);
// One step of the join state machine, the receive processing and the module's timers; returns
// its argument.
int kora_gw_beacon_join_step(int arg = 0);
// The first second (of the beacon clock) in which the join step has something to do: now while
// joining runs or received frames wait, UINT32_MAX when nothing is due.
uint32_t kora_gw_beacon_due_s(uint32_t now);
int kora_gw_beacon_add_device(const char *id, char *key_buf, uint32_t len);
int kora_gw_beacon_v2_add_device(const char *id, char *key_buf, uint32_t len);
int kora_gw_beacon_v2_pair_request(const uint8_t frame[26], int8_t rssi);
int kora_gw_beacon_v1_pair_packet(const uint8_t mac[6], uint8_t index, const uint8_t packet[29], int8_t rssi);
int kora_gw_beacon_prov_result(const uint8_t frame[26]);
void kora_gw_beacon_prebind_cb(const char *mac_str, const char *local_key, const char *node_addr, const char *uuid);
int kora_gw_beacon_v1_bind_result(const char *id, int result);
int kora_gw_beacon_v2_bind_result(const char *id, int result);
int kora_gw_beacon_v2_set_join_info(uint16_t node_addr, const char *info);
int kora_gw_beacon_get_dev_key(const char *id, char *buf, uint32_t len);
int kora_gw_beacon_get_dev_key_by_addr(uint16_t addr, char *buf, uint32_t len);
uint8_t kora_gw_beacon_get_dev_flags(const char *id);
int kora_gw_beacon_set_dev_stat(const char *id, uint32_t stat);
int kora_gw_beacon_set_dev_stat_by_addr(uint16_t addr, uint32_t stat);
int kora_gw_beacon_set_stat(struct beacon_dev_node *dev, uint32_t stat);
int kora_gw_beacon_get_mac_by_addr(uint16_t addr, uint8_t mac[6]);
int kora_gw_beacon_get_addr_by_mac(const uint8_t mac[6], uint16_t *addr);
// The entry itself: valid only under kora_gw_beacon_lock.
struct beacon_dev_node *kora_gw_beacon_dev_get(const char *id);
struct beacon_dev_node *kora_gw_beacon_dev_get_by_addr(uint16_t addr);
int kora_gw_beacon_dev_remove(const char *id);
void kora_gw_beacon_lock(void);
void kora_gw_beacon_unlock(void);
// A copy of the state of the device (-6 when it is not in the list) and the list's size.
int kora_gw_beacon_dev_stat_get(const char *id, uint32_t *stat);
uint32_t kora_gw_beacon_dev_num(void);
// Tests: the module back to before its start.
void kora_gw_beacon_reset(void);

// ---- Services ----
// v1 unicast (a null id: all devices): 0, -2 for an encoding over 17 bytes.
int kora_gw_beacon_send(const char *id, uint16_t code, const uint8_t *payload, uint32_t len);
int kora_gw_beacon_group_send(const char *id, const char *grp_id, uint16_t code, const uint8_t *payload,
                              uint32_t len);
int kora_gw_beacon_v2_send(const char *id, uint8_t sub_cmd, const uint8_t *payload, uint32_t len);
int kora_gw_beacon_v2_send_ex(const char *id, uint8_t sub_cmd, const uint8_t *payload, uint32_t len);
int kora_gw_beacon_v2_group_send(const char *grp_addr, uint8_t sub_cmd, const uint8_t *payload, uint32_t len);
// A command 3 with the caller's payload to a beacon device by its id: 0 or an error.
int kora_gw_beacon_send_cmd3(const char *id, const uint8_t *cmd, uint8_t len);
int kora_gw_beacon_resend(const char *id, uint16_t code, const uint8_t *payload, uint32_t len);
int kora_gw_beacon_ping(const char *id, uint8_t kind);
int kora_gw_beacon_ping_resp(const char *id);
int kora_gw_beacon_lqi_query(const char *id, uint8_t kind);
int kora_gw_beacon_dp_resend(const char *id);
// Tests: commands of command 3 go to this sender instead of the air.
typedef int (*KORA_BEACON_CMD_SENDER)(const char *id, const uint8_t *cmd, uint8_t len);
void kora_gw_beacon_cmd_sender_set(KORA_BEACON_CMD_SENDER sender);

// ---- Receive ----
// An advertising element (from its length byte) of the service-list (v2) or manufacturer-data
// (v1) form.
int kora_gw_beacon_adv_v1_recv(const uint8_t *st, uint8_t len, int8_t rssi);
int kora_gw_beacon_adv_v2_recv(const uint8_t *st, uint8_t len, int8_t rssi);
int kora_gw_beacon_v2_frame_recv(const uint8_t frame[26], int8_t rssi);
int kora_gw_beacon_v1_frame_recv(const uint8_t mac[6], const uint8_t *frame, uint32_t len, int8_t rssi);
void kora_gw_beacon_rx_process(void);
// Drops the device's entry in the receive cache.
void kora_gw_beacon_rx_del(const char *id);
void kora_gw_beacon_rx_cache_del(const char *id);
int kora_gw_beacon_rx_init(void);
void kora_gw_beacon_rx_lock(void);
void kora_gw_beacon_rx_unlock(void);
int kora_gw_beacon_hb_update(const char *id);
int kora_gw_beacon_sn_check(const uint8_t mac[6], uint32_t sn_unc, uint32_t sn_grp);
int kora_gw_beacon_debug_filter_on(void);
// Elements offered to the v1 (0) or v2 (1) receive so far.
uint32_t kora_gw_beacon_adv_seen(int v2);
uint32_t kora_gw_beacon_rx_dev_num(void);
void kora_gw_beacon_rx_reset(void);

// ---- Groups ----
int beacon_group_sync_mgr(int action, int kind, const char *id, uint32_t group);
int kora_gw_beacon_group_answer(int kind, const char *id, uint8_t code, const uint8_t *list, uint32_t len);
int kora_gw_beacon_group_action(int action, const char *id, const char *grp_id);
int kora_gw_beacon_v2_group_action(int action, const char *id, const char *grp_addr);

// ---- Debug pre-activation ----
int kora_gw_beacon_debug_msg(void *json);
int __kora_gw_beacon_add_device_debug(const char *id);
int kora_gw_beacon_debug_preactive(const char *srand, const char *enc_srand);
int kora_gw_beacon_debug_bind(void);
