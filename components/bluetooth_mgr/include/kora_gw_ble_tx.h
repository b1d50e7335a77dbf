// BLE transmit queue ("ble cmd mgmt"): commands for BLE sub-devices, sent at once to a connected
// device, else kept per device until the connection scheduler has the device connected. Commands 2
// and 0x27 wait for the device's acknowledgement (resent after 10 s, at most three sends).
#pragma once

#include <stdint.h>

#define BLE_TX_PACKET_MAX 48 // commands queued in all
#define BLE_TX_EXPIRE_S 100  // a command's life from its creation
#define BLE_TX_RESEND_S 10   // an unacknowledged send is repeated after this
#define BLE_TX_RETRY_MAX 2   // resends after the first send
#define BLE_TX_CONN_MAX 10   // connection requests before a device queue is given up

typedef void (*ble_tx_done_cb)(int result, void *arg);

int kora_ble_cmd_mgmt_start(void);
// 0, the send or queueing result, -1 the device is not reachable, -2 null id, or the lookup's code.
int kora_ble_cmd_send(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len, ble_tx_done_cb done_cb,
                      void *done_arg);
// An answer that carries the sequence number of the device's frame (never queued).
int kora_ble_tx_ack_send(const char *id, const uint8_t mac[6], uint32_t ack_sn, uint16_t cmd, const uint8_t *data,
                         uint32_t len);
// The device acknowledged cmd with ack_sn.
void kora_ble_tx_sn_response(const char *id, uint16_t cmd, uint32_t ack_sn);
// The device's queue dropped at once; the callbacks run with result 0.
void kora_ble_tx_pack_clean(const char *id);
// One pass of the "ble_mgr" thread: at most one command sent.
void kora_ble_tx_proc(void);
// The central framed a command: packet is the record handed to the send, sn the frame's number.
void kora_ble_tx_sent_cb(void *packet, const uint8_t mac[6], uint16_t cmd, uint32_t sn);
// Commands queued in all.
int kora_ble_tx_packet_num(void);

// Tests: the central's send replaced (null: the central's own); every queue and command dropped.
typedef int (*ble_tx_send_fn)(const uint8_t mac[6], uint32_t ack, uint16_t cmd, const uint8_t *data, uint32_t len,
                              void *ctx);
void kora_ble_tx_send_fn_set(ble_tx_send_fn fn);
void kora_ble_tx_reset(void);
