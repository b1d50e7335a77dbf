// Gateway side of the host link: one UDP socket on 127.0.0.1, the sender with its post-send pause,
// the ZCL sender, the receiver thread "qx_z3_msg" with its dispatch by message id and the hand-off
// of incoming ZCL frames to the delay queue.
//
// The socket is bound to 127.0.0.1 on the gateway side's port without address reuse and sends every
// message too, so that the host can tell where a command comes from and no other socket can take
// the port. A datagram is taken only from 127.0.0.1 on the host's port; the ids that nothing in the
// system sends (0x1017, 0x2013, 0xFF01, 0xFF02) only from the debug tool's port, when the debug
// setting names one.
#pragma once

#include "gw_uni_msg_queue.h"
#include "pal_thread.h"
#include "z3_host_msg.h"

#include <stdint.h>

// Debug setting of the gateway side: {"debug_tool_port": n}; absent or invalid: no tool.
#define ZB_GW_DEBUG_CFG_FILE "/appconfigs/zigbee_gw.json"

// Default pause after a message, and the extra pause after a group or broadcast frame (ms).
#define Z3_MSG_DEFAULT_DELAY_MS 100
#define Z3_MSG_GROUP_EXTRA_DELAY_MS 180
#define Z3_MSG_ED00_DELAY_MS 20
#define Z3_ZCL_LINK_MAX_DATA 66 // larger frames may go by block transfer
#define Z3_UDDD2_BLOCK_TRANSFER (1u << 28)

// Trace points of the Zigbee roads: each trace line begins "%s | %s | P:%u | %s | ERR:%d |" filled
// from one row and a result code, followed by bracketed context.
typedef struct {
    const char *module;
    const char *flow;
    uint32_t step;
    const char *text;
} zb_trace_point;
#define ZB_TRACE_POINT_NUM 24
extern const zb_trace_point zb_trace_points[ZB_TRACE_POINT_NUM];
#define ZB_TRACE_GATEWAY_RCV 2
// Writes the trace line of row idx with the result code and the context text (may be null).
void kora_z3_trace(uint32_t idx, int err, const char *context);

// Channel fields of the gateway-side Zigbee record.
typedef struct {
    uint32_t eQxZ3status;   // start-up state; 0x1006 moves it from 1 to 2
    THREAD_HANDLE recv_thrd;
    int send_sock;
    int recv_sock;
    char ncp_ver[11];
    uint16_t radio_channel;
    uint32_t network_ready;
    // Start-up and network formation (kora_z3_core.h reads and writes them under its own lock).
    uint8_t create_network; // 1: a new network must be formed
    uint32_t msg_init_end;  // 1 once the host answered the comm check
    char address[17];       // coordinator EUI-64 text as the host sends it
    uint16_t pan_id;
    char ext_pan_id[17];
    uint8_t network_key[16]; // never logged
    uint16_t manufacturer_id;
    char grp_file[2][128]; // group membership file: storage path, backup path
    uint8_t sys_time_set;  // the system clock was set once from the gateway's time
    uint32_t isUg;         // an NCP update runs: the host wait of kora_z3_init ends at once
    uint32_t permit;       // a permit-join window is open
} QXZ3_GLOBALS_S;

// The record (one per process). Words the receiver writes are read under the channel's lock
// through the accessors below.
QXZ3_GLOBALS_S *kora_z3_globals(void);
uint32_t kora_z3_get_status(void);
void kora_z3_set_status(uint32_t st);
// Moves the state from `from` to `to` only when it is at `from`; 1 when moved.
int kora_z3_move_status(uint32_t from, uint32_t to);
uint16_t kora_z3_get_radio_channel(void);
// Setting the flag (from 0) hands the uplink's frames kept before it to the delay queue's thread.
void kora_z3_set_network_ready(uint32_t ready);
uint32_t kora_z3_get_network_ready(void);
// The NCP version text as the host last announced it ("" before); ver holds 11 bytes.
void kora_z3_msg_get_ncp_ver(char *ver);
// Stores a version text (at most 10 characters) and the radio channel from the network information.
void kora_z3_msg_set_ncp_ver(const char *ver);
void kora_z3_set_radio_channel(uint16_t channel);
// Pauses the calling thread as the senders do (the test hook when one is set).
void kora_z3_msg_pause(uint32_t ms);
// A wait for the state word to leave from: ends when it changes, at the latest after ms (the
// pause of the senders when a test drives it).
void kora_z3_status_wait(uint32_t from, uint32_t ms);

// Socket set-up: the bound socket serves both directions.
int kora_z3_msg_recv_sock_init(void);
int kora_z3_msg_send_sock_init(void);
int kora_z3_msg_sock_init(void); // 0 whatever the two give (failures are logged)

// Sends the 1208 bytes to the host's port, then pauses the calling thread for the delay word's
// milliseconds (100 when 0). -1 (no pause) when the datagram cannot go out.
int kora_z3_MsgSendTo(const host_msg *msg);
// Sends the 1208 bytes to the debug port, without a pause.
int kora_z3_msg_send_aux(const host_msg *msg);
// Builds a message of the id with len payload bytes (len at most 1200, else -1) and sends it.
int kora_z3_host_msg_send(uint32_t id, const void *data, uint32_t len);

// One ZCL frame to the host (the record and msg->data); a frame of more than 66 bytes to a device
// allowed block transfer goes that way instead. -1 for a null record, data over 1136 bytes, data
// without a pointer, an unknown device (frames over 66 bytes) or a failed send.
int kora_z3_zcl_send(z3_zcl_msg *msg);

// A data-point command frame: the destination endpoint set from the data point's layout, then, for
// a group frame, sent to the data point's group (the record's group id raised by the group's
// index). The layout and group modules fill the table at start; an empty endpoint slot leaves the
// endpoint, an empty group slot answers -4 for a group frame. -1 for a null record or a failed
// look-up, else the last send's result.
typedef struct {
    int (*set_apps_frame)(uint8_t dpid, z3_zcl_msg *msg);
    int (*get_grp_indexs)(uint8_t dpid, const z3_zcl_msg *msg, uint32_t idx[32], uint32_t *cnt);
} z3_dp_group_ops;
void kora_z3_zcl_dp_group_set_ops(const z3_dp_group_ops *ops); // null empties the table
int kora_z3_zcl_send_by_dp_group(uint8_t dpid, z3_zcl_msg *msg);

// One blocking receive of at most 1208 bytes; the byte count, 0 for a datagram from a peer that
// may not send it (dropped), below 0 on failure.
int kora_z3_msg_recv(host_msg *buf);
// Hands one received message of len bytes to its handler (the receiver's dispatch).
void kora_z3_msg_dispatch(const host_msg *msg, int len);
void kora_z3_msg_recv_thread(void *arg);

// Incoming ZCL: a copy of len bytes from the record (record, data, one trailing byte) posted to the
// delay queue; its callback hands record and data to kora_z3_DataReport.
int kora_z3_data_report_post(const void *rec, uint32_t len);
void kora_z3_delay_queue_msg_cb(GW_UNI_MSG_S *msg);
void kora_z3_delay_queue_replay_cb(GW_UNI_MSG_S *msg); // the kept frames (kora_z3_uplink.h)
int kora_z3_buff_module_msg_init(void);
// The uplink entry: record and data_len bytes of data behind it.
int kora_z3_DataReport(const z3_zcl_msg *rec, const uint8_t *data, uint32_t len);

// Handlers of the messages whose work lives in the other shares of the core register here at
// start; a message without a handler is dropped. payload: message offset 4; len: bytes after the id.
typedef void (*Z3_MSG_HANDLER)(const uint8_t *payload, uint32_t len);
int kora_z3_msg_set_handler(uint32_t id, Z3_MSG_HANDLER h); // -1 for an id the receiver does not take
Z3_MSG_HANDLER kora_z3_msg_get_handler(uint32_t id);

// The channel: sockets, the receiver thread, the delay-queue registration. Once per process.
int kora_z3_MsgCommInit(void);

// The debug tool's port in force (0: none); read from the debug setting by kora_z3_MsgCommInit.
uint16_t kora_z3_msg_get_tool_port(void);

// ---- Tests ----

// Ports of the link: the host's, the gateway side's (0: the kernel picks one) and the debug port.
// Set before kora_z3_MsgCommInit.
void kora_z3_msg_set_ports_for_test(uint16_t host_port, uint16_t gw_port, uint16_t aux_port);
// The port the gateway side's socket is bound to (0 before).
uint16_t kora_z3_msg_get_gw_port(void);
// Replaces the pause of the senders (null: the system's sleep).
void kora_z3_msg_set_pause_for_test(void (*pause)(uint32_t ms));
// Hands every message to the host to the recorder in place of the socket (null: the socket).
void kora_z3_msg_set_sender_for_test(int (*send)(const host_msg *msg));
