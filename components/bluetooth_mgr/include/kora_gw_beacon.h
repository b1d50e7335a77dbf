// Beacon devices as the rest of the Bluetooth gateway reaches them. Least forms until the beacon
// side stands: the join window is kept, the receive paths take nothing, commands go to the sender
// installed (none: -4).
#pragma once

#include <stdint.h>

int kora_beacon_dev_mgmt_start(void);
int kora_gw_beacon_join_permit(int permit, uint32_t timeout_s);
int kora_gw_beacon_join_permit_get(void);
void kora_gw_beacon_join_step(void);
// A command to a beacon device by its id: 0 or the sender's code.
int kora_gw_beacon_send_cmd3(const char *id, const uint8_t *cmd, uint8_t len);
typedef int (*KORA_BEACON_CMD_SENDER)(const char *id, const uint8_t *cmd, uint8_t len);
void kora_gw_beacon_cmd_sender_set(KORA_BEACON_CMD_SENDER sender);
// Drops the device's entry in the receive cache.
void kora_gw_beacon_rx_cache_del(const char *id);
// An advertising structure (with its length byte) of the manufacturer-data (v1) or service-list
// (v2) form.
int kora_gw_beacon_adv_v1_recv(const uint8_t *st, uint8_t len, int8_t rssi);
int kora_gw_beacon_adv_v2_recv(const uint8_t *st, uint8_t len, int8_t rssi);
// Structures offered to the v1 (0) or v2 (1) receive so far.
uint32_t kora_gw_beacon_adv_seen(int v2);
