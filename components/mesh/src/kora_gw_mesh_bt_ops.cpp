// The Bluetooth gateway core's entry table for the mesh side, filled with the manager's
// operations: init, start, the join permit and provisioning busy mark, the beacon send, the queued vendor-message send, the low-power test,
// the receive dispatcher of the middle event task and the learned category's report.
#include "kora_gw_bt_mesh_ops.h"

#include "gw_ext_uddd_sync.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_gw_mesh_prov.h"
#include "mesh_hal_adapter.h"
#include "mesh_reliable.h"
#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include "dp_control.h"
#include "kora_mesh_utils.h"

namespace {

int beacon_send(const kora_gw_bt_adv_req *req)
{
    mesh_node_info none;
    memset(&none, 0, sizeof(none));
    pal_mesh_model_msg m = {req->rsv, req->count, req->intv_steps, req->len, req->data};
    return pal_ble_mesh_beacon_message_send(none, &m);
}

// Kind 0 or 1 as the queue's paths; a vendor-model message always travels on the model path.
int vendor_msg_send_async(uint16_t node, uint16_t dst, const kora_gw_bt_mesh_vendor_msg *msg, const uint8_t *key16,
                          uint16_t local_id, uint8_t prio, uint8_t kind)
{
    if (kind > 1)
        return -1;
    if (!msg || msg->len > sizeof(msg->data))
        return -2;
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = msg->model;
    m.opcode = (uint32_t)msg->opcode[0] << 16 | (uint32_t)msg->opcode[1] << 8 | msg->opcode[2];
    m.len = msg->len;
    memcpy(m.payload, msg->data, msg->len);
    uint8_t path = msg->model == MESH_MODEL_VENDOR ? MESH_HAL_PATH_MODEL : kind;
    return mesh_reliable_send_async(dst, node, &m, key16, local_id, prio, path);
}

int low_power_get(const char *id, int *low_power, int *fake)
{
    int lp = 0, strong = 0;
    mesh_adapter_low_power_get(id, &lp, &strong);
    if (low_power)
        *low_power = lp;
    if (fake)
        *fake = strong;
    return id && kora_iot_is_subdev_exist(id) ? 0 : -6;
}

int permit_join(int permit, uint32_t timeout_s)
{
    return kora_gw_mesh_permit_join(permit, timeout_s > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)timeout_s);
}

int data_recv(void *msg, uint32_t len)
{
    if (!msg || len != sizeof(mesh_model_msg)) {
        PR_ERR("mesh rx drop, record len:%u", len);
        return -2;
    }
    return kora_mesh_data_recv((mesh_model_msg *)msg);
}

} // namespace

void kora_gw_mesh_bt_ops_install(void)
{
    kora_gw_bt_mesh_ops o;
    memset(&o, 0, sizeof(o));
    o.init = kora_gw_mesh_init;
    o.start = kora_gw_mesh_start;
    o.permit_join = permit_join;
    o.busy_get = kora_gw_mesh_std_prov_busy;
    o.beacon_send = beacon_send;
    o.vendor_msg_send_async = vendor_msg_send_async;
    o.low_power_get = low_power_get;
    o.data_recv = data_recv;
    o.category_update = gw_ext_uddd_report; // a category the BLE side learned from a mesh device
    kora_gw_bt_mesh_ops_set(&o);
}
