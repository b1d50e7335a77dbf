// The mesh side of the Bluetooth gateway as this library reaches it: an entry table that the mesh
// side fills at its start. An empty slot answers as a gateway without mesh: 0 (busy 0), the stack
// reset and the beacon send go straight to the Bluetooth layer.
#pragma once

#include <stdint.h>

// A vendor-model message: the model (company in the low 16 bits), the 3-byte opcode, parameters.
typedef struct {
    uint32_t model;
    uint8_t opcode[3];
    uint8_t len;
    uint8_t data[32];
} kora_gw_bt_mesh_vendor_msg;

// An advertising request for the co-processor: repeat count, interval steps, payload.
typedef struct {
    uint32_t rsv;
    uint8_t count;
    uint8_t intv_steps;
    uint8_t len;
    const uint8_t *data;
} kora_gw_bt_adv_req;

typedef struct {
    int (*init)(uint32_t mode);
    int (*start)(void);
    int (*permit_join)(int permit, uint32_t timeout_s);
    int (*busy_get)(void);
    int (*stack_reset)(uint8_t type);
    int (*iv_index_get)(uint8_t *state, uint32_t *iv_index);
    int (*beacon_send)(const kora_gw_bt_adv_req *req);
    int (*vendor_msg_send_async)(uint16_t node, uint16_t dst, const kora_gw_bt_mesh_vendor_msg *msg,
                                 const uint8_t *key16, uint16_t local_id, uint8_t prio, uint8_t kind);
    // 0 and the node's low-power and fake flags, or -6.
    int (*low_power_get)(const char *id, int *low_power, int *fake);
    int (*data_recv)(void *msg, uint32_t len);
    int (*rapid_prov_adv_proc)(const uint8_t *uuids, uint8_t len, int8_t rssi);
    int (*rapid_prov_start)(void *ctx, int flag);
    // gw_ext_uddd_report: the record's uddd/uddd2 set and reported when changed.
    int (*category_update)(const char *id, uint16_t category, uint16_t ext);
    // The rapid-provisioning vendor message to a mesh address with a 16-bit value.
    int (*rapid_prov_vendor_msg_send)(uint16_t addr, uint16_t value);
} kora_gw_bt_mesh_ops;

// Copies the table; null clears it.
void kora_gw_bt_mesh_ops_set(const kora_gw_bt_mesh_ops *ops);
// A copy of the table.
void kora_gw_bt_mesh_ops_get(kora_gw_bt_mesh_ops *out);

int kora_gw_bt_mesh_init(uint32_t mode);
int kora_gw_bt_mesh_start(void);
int kora_gw_bt_mesh_permit_join(int permit, uint32_t timeout_s);
int kora_gw_bt_mesh_busy_get(void);
int kora_gw_bt_mesh_stack_reset(uint8_t type);
int kora_gw_bt_mesh_iv_index_get(uint8_t *state, uint32_t *iv_index);
int kora_gw_bt_mesh_beacon_send(const kora_gw_bt_adv_req *req);
int kora_gw_bt_mesh_vendor_msg_send_async(uint16_t node, uint16_t dst, const kora_gw_bt_mesh_vendor_msg *msg,
                                          const uint8_t *key16, uint16_t local_id, uint8_t prio, uint8_t kind);
int kora_gw_bt_mesh_low_power_get(const char *id, int *low_power, int *fake);
int kora_gw_bt_mesh_data_recv(void *msg, uint32_t len);
int kora_gw_bt_mesh_rapid_prov_adv_proc(const uint8_t *uuids, uint8_t len, int8_t rssi);
int kora_gw_bt_mesh_rapid_prov_start(void *ctx, int flag);
int kora_gw_bt_mesh_category_update(const char *id, uint16_t category, uint16_t ext);
int kora_gw_bt_mesh_rapid_prov_vendor_msg_send(uint16_t addr, uint16_t value);
