// BLE middle layers between the ports and the NCP host task. Downward: any thread packs an
// operation into a command message and appends it to one bounded FIFO; the NCP host task takes one
// message per turn, runs its handler and completes it (waking a synchronous caller). Upward: the
// host task hands each GAP, GATT or mesh event record to the "ble_mod" pool thread, which calls the
// receiver (the BLE port's forwarders, the events table's mesh receiver), so that the upper layers
// never run on the host task. A command id outside the built-in BLE and maintenance rows runs the
// events table's handler for it (the mesh host's 0x2001-0x200E).
#pragma once

#include "kora_ble_port_event.h"
#include "pal_system.h"
#include "thread_pool.h"

#include <stdint.h>

#define KORA_BLE_MID_PARAMS 52
#define KORA_BLE_QUEUE_LIMIT 1000
// A command refused while the NCP host is not in its command state.
#define KORA_BLE_MID_ERR_NOT_READY (-2000)

// Command ids: host maintenance, BLE operations, mesh operations.
#define BLE_CMD_NCP_UPDATE 0x0001
#define BLE_CMD_REFRESH 0x0002
#define BLE_CMD_BROADCAST_FILTER 0x0003
#define BLE_CMD_ADV_START 0x1001
#define BLE_CMD_ADV_STOP 0x1002
#define BLE_CMD_ADV_DATA_SET 0x1003
#define BLE_CMD_ADV_DATA_UPDATE 0x1004
#define BLE_CMD_CONNECT 0x1005
#define BLE_CMD_DISCONNECT 0x1006
#define BLE_CMD_RSSI 0x1007
#define BLE_CMD_NOTIFY 0x1008
#define BLE_CMD_SVC_DISCOVERY 0x1009
#define BLE_CMD_CHAR_DISCOVERY 0x100A
#define BLE_CMD_DESC_DISCOVERY 0x100B
#define BLE_CMD_WRITE_NO_RSP 0x100C
#define BLE_CMD_MTU 0x100D
#define BLE_CMD_MESH_INFO 0x2001
#define BLE_CMD_MESH_SCAN 0x2002
#define BLE_CMD_MESH_PROV_INVITE 0x2003
#define BLE_CMD_MESH_MODEL_MSG 0x2004
#define BLE_CMD_MESH_CONFIG_MSG 0x2005
#define BLE_CMD_MESH_BEACON 0x2006
#define BLE_CMD_MESH_NODE_DELETE 0x2007
#define BLE_CMD_MESH_NETTX 0x2008
#define BLE_CMD_MESH_RPL 0x2009
#define BLE_CMD_MESH_TTL 0x200A
#define BLE_CMD_MESH_DEVKEY_DELETE 0x200B
#define BLE_CMD_MESH_PROV_ABORT 0x200C
#define BLE_CMD_MESH_IV_SET 0x200D
#define BLE_CMD_MESH_IV_SEQ_GET 0x200E

typedef struct kora_ble_mid_sync kora_ble_mid_sync;
typedef void (*kora_ble_mid_release)(uint16_t cmd, uint8_t *params);

typedef struct {
    uint16_t cmd;
    // Command blocks carry pointers (attached data): aligned, so that they are read as pointers.
    alignas(void *) uint8_t params[KORA_BLE_MID_PARAMS];
    kora_ble_mid_sync *sync;
    kora_ble_mid_release release;
} kora_ble_mid_msg;

typedef void (*kora_ble_mid_complete)(int32_t result, const void *data, uint32_t len, kora_ble_mid_sync *sync);
struct kora_ble_mid_sync {
    int32_t result;
    void *out;
    uint32_t out_len; // capacity on entry, bytes written on completion
    SEM_HANDLE sem;
    kora_ble_mid_complete complete;
};

// A command handler, run on the NCP host task; it ends with kora_ble_mid_dwn_finish.
typedef int32_t (*kora_ble_mid_handler)(kora_ble_mid_msg *msg);

int32_t kora_ble_mid_dwn_post_sync(uint16_t cmd, const void *params, void *out, uint32_t out_cap);
int32_t kora_ble_mid_dwn_post_async(uint16_t cmd, const void *params, kora_ble_mid_release release);
// One command per call, from the host task's loop; *processed tells whether one ran.
int32_t kora_ble_mid_dwn_dispatch(int *processed);
// Milliseconds until the dispatch would run a command: 0 now, the rest of a pending
// configuration request's hold while commands wait behind it, 0xFFFFFFFF when none waits (or the
// host is not in its command state, which it enters in a pass of its own).
uint32_t kora_ble_mid_dwn_idle_ms(void);
void kora_ble_mid_dwn_finish(kora_ble_mid_msg *msg, int32_t result, const void *data, uint32_t len);
void kora_ble_mid_dwn_sync_complete(int32_t result, const void *data, uint32_t len, kora_ble_mid_sync *sync);

// The queue.
int kora_bt_ez_queue_init(uint32_t limit, void (*release)(void *));
int kora_ble_ez_queue_count(uint32_t *out);
int kora_ble_ez_queue_push(kora_ble_mid_msg *msg);
int kora_ble_ez_queue_pop(kora_ble_mid_msg **out);

// Upward.
typedef void (*kora_ble_up_cb)(void *event);
int kora_ble_up_mid_init(void);
int kora_ble_mid_up_event_post(const kora_ble_up_msg *msg);
int kora_ble_mid_up_gatt_event_post(const kora_ble_up_msg *msg);
int kora_ble_mid_up_mesh_event_post(const kora_ble_up_msg *msg);
int kora_ble_mid_up_gap_cb_register(kora_ble_up_cb cb);
int kora_ble_mid_up_gatt_cb_register(kora_ble_up_cb cb);

// The "ble_mod" pool thread.
int kora_ble_mod_init(void);
int kora_ble_mod_reg_msgcb(GW_MSG_HANDLER handler, uint16_t *msg_id);
int kora_ble_mod_unreg_msgcb(uint16_t msg_id);
int kora_ble_mod_post_msg_malloc(uint16_t msg_id, const void *data, uint32_t len);
// The pool's other operations with its handle in front (no user here).
int kora_ble_mod_post_msg(uint16_t msg_id, void *data, uint32_t len);
int kora_ble_mod_post_instancy_msg(uint16_t msg_id, void *data, uint32_t len);
int kora_ble_mod_post_instancy_msg_malloc(uint16_t msg_id, const void *data, uint32_t len);
int kora_ble_mod_cr_tm_msg_hand(GW_TM_MSG_CB cb, void *data, GW_TM_MSG_S **tm_msg);
int kora_ble_mod_start_tm_msg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type);
int kora_ble_mod_stop_tm_msg(GW_TM_MSG_S *tm_msg);
int kora_ble_mod_release_tm_msg(GW_TM_MSG_S *tm_msg);
