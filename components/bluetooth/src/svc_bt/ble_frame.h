// Frames of the gateway's BLE service: an envelope (mode, IV, encrypted plain frame) around
// sn u32, ack u32, command u16, length u16, data and a CRC-16/MODBUS, all big-endian.
#pragma once

#include <stdint.h>

#define BLE_FRAME_MAX 1024      // envelope
#define BLE_FRAME_DATA_MAX 1010 // data bytes of one plain frame
#define BLE_FRAME_OVERHEAD 14   // sn, ack, command, length and CRC
#define BLE_DEV_INFO_LEN 84

// Command codes.
#define BLE_CMD_DEV_INFO 0x0000
#define BLE_CMD_PAIR_REQ 0x0001
#define BLE_CMD_FRM_CMD_SEND 0x0002
#define BLE_CMD_DP_QUERY 0x0003
#define BLE_CMD_PRE_PAIR_4 0x0004
#define BLE_CMD_PRE_PAIR_12 0x0012
#define BLE_CMD_NET_STATUS 0x001E
#define BLE_CMD_ACT_INFO 0x001A
#define BLE_CMD_ACT_RESULT 0x001B
#define BLE_CMD_NETCFG 0x0021
#define BLE_CMD_CONN_STATUS 0x0022
#define BLE_CMD_DP_REPORT 0x8001
#define BLE_CMD_TIME 0x8011

// A command: a received one carries its sn; a send request carries the ack to put in the frame.
typedef struct {
    uint32_t sn;
    uint16_t cmd;
    uint16_t len;
    uint8_t *data;
    uint8_t mode;
} ble_cmd;

// A packaged message, ready for the transfer layer.
typedef struct {
    uint32_t len;
    uint8_t data[];
} ble_pkg;

// Checks a whole envelope (protocol version from sub-package 0) into a command record whose data
// is a heap copy (none when the length is 0): 0; -2 refused; -3 out of memory.
int ble_frame_check(ble_cmd *out, const uint8_t *env, uint32_t len, uint8_t version);

// The answers the service gives itself: 0 (-3 when memory is short); out->data is heap memory.
int ble_cmd_default_handle(const ble_cmd *req, ble_cmd *out);
int kora_ble_handle_dev_infor_req(const ble_cmd *req, ble_cmd *out);
int ble_pair_req_handle(const ble_cmd *req, ble_cmd *out);

// Packages a send record (its mode set) into a heap message: 0; -1 too long or a cipher failure;
// -2 not connected or an unknown mode.
int ble_data_pkg(const ble_cmd *cmd, ble_pkg **out);

// One write of the app: reassembles and checks it. 0 with a verified command, MTP_CONTINUE while
// sub-packages are missing, or a negative code.
int qx_ble_rx_proc(ble_cmd *out, const uint8_t *in, uint32_t len);

// The entry for every write of the app: check, the service's own answer, the hand-off.
void ble_rev_package(const uint8_t *data, uint32_t len);
// Packages a command with the mode its code calls for and queues its sending: 0 (also when no
// phone is connected), -2 packaging error, or the work queue's error.
int kora_ble_sdk_send(const ble_cmd *cmd);
// Whether the last PAIR_REQ answered in this thread calls for the time query (and clears it).
bool ble_time_req_take_due(void);
// Whether the last PAIR_REQ answered in this thread was refused, so the phone must be dropped
// once the answer is out (and clears it).
bool ble_drop_take_due(void);
// Drops the phone once every answer and report queued before this call is on the air.
void ble_drop_after_answers(void);
// Sends the time query 0x8011 when the gateway is activated without a cloud connection.
void ble_time_req(void);

// Command handlers: every accepted command reaches each registered handler on the system work
// queue, in slot order.
#define BLE_HANDLER_SLOTS 10
typedef struct {
    void (*handler)(const ble_cmd *cmd);
    int (*bound_get)(void);
    void (*bound_set)(int bound);
} ble_cmd_handler;
// 0; -22 when all slots are taken (the record is still handed out); -3 out of memory.
int kora_bt_sdk_handler_register(ble_cmd_handler **out, void (*handler)(const ble_cmd *cmd));
int kora_bt_sdk_handler_unregister(ble_cmd_handler *h);
// Drops every hand-off still queued on the system work queue (the service stops).
void ble_handoff_cancel_all(void);
// Registers the handler into *rec unless *rec already holds a record: 0, or the registration's
// error (then *rec stays null and no slot is taken).
int kora_bt_sdk_handler_take(ble_cmd_handler **rec, void (*handler)(const ble_cmd *cmd));
