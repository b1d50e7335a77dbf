// The mesh side's entry table and the calls through it.
#include <mutex>
#include <string.h>

#include "kora_ble_mesh_port.h"
#include "kora_gw_bt_mesh_ops.h"
#include "pal_ble.h"

static std::mutex s_mu;
static kora_gw_bt_mesh_ops s_ops;

void kora_gw_bt_mesh_ops_set(const kora_gw_bt_mesh_ops *ops)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (ops)
        s_ops = *ops;
    else
        memset(&s_ops, 0, sizeof(s_ops));
}

void kora_gw_bt_mesh_ops_get(kora_gw_bt_mesh_ops *out)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (out)
        *out = s_ops;
}

static kora_gw_bt_mesh_ops ops(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_ops;
}

int kora_gw_bt_mesh_init(uint32_t mode)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.init ? o.init(mode) : 0;
}

int kora_gw_bt_mesh_start(void)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.start ? o.start() : 0;
}

int kora_gw_bt_mesh_permit_join(int permit, uint32_t timeout_s)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.permit_join ? o.permit_join(permit, timeout_s) : 0;
}

int kora_gw_bt_mesh_busy_get(void)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.busy_get ? o.busy_get() : 0;
}

int kora_gw_bt_mesh_stack_reset(uint8_t type)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.stack_reset ? o.stack_reset(type) : pal_ble_stack_reset(type);
}

int kora_gw_bt_mesh_iv_index_get(uint8_t *state, uint32_t *iv_index)
{
    kora_gw_bt_mesh_ops o = ops();
    if (o.iv_index_get)
        return o.iv_index_get(state, iv_index);
    if (state)
        *state = 0;
    if (iv_index)
        *iv_index = 0;
    return 0;
}

int kora_gw_bt_mesh_beacon_send(const kora_gw_bt_adv_req *req)
{
    if (!req || !req->data)
        return -2;
    kora_gw_bt_mesh_ops o = ops();
    if (o.beacon_send)
        return o.beacon_send(req);
    KORA_BLE_MESH_DEV_S none;
    memset(&none, 0, sizeof(none));
    KORA_BLE_MESH_BEACON_MSG_S m;
    memset(&m, 0, sizeof(m));
    m.count = req->count;
    m.intv_steps = req->intv_steps;
    m.data_len = req->len;
    m.data = (uint8_t *)req->data;
    return pkl_ble_mesh_beacon_message_send(none, &m);
}

int kora_gw_bt_mesh_vendor_msg_send_async(uint16_t node, uint16_t dst, const kora_gw_bt_mesh_vendor_msg *msg,
                                          const uint8_t *key16, uint16_t local_id, uint8_t prio, uint8_t kind)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.vendor_msg_send_async ? o.vendor_msg_send_async(node, dst, msg, key16, local_id, prio, kind) : 0;
}

int kora_gw_bt_mesh_low_power_get(const char *id, int *low_power, int *fake)
{
    kora_gw_bt_mesh_ops o = ops();
    if (o.low_power_get)
        return o.low_power_get(id, low_power, fake);
    if (low_power)
        *low_power = 0;
    if (fake)
        *fake = 0;
    return -6;
}

int kora_gw_bt_mesh_data_recv(void *msg, uint32_t len)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.data_recv ? o.data_recv(msg, len) : 0;
}

int kora_gw_bt_mesh_rapid_prov_adv_proc(const uint8_t *uuids, uint8_t len, int8_t rssi)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.rapid_prov_adv_proc ? o.rapid_prov_adv_proc(uuids, len, rssi) : 0;
}

int kora_gw_bt_mesh_rapid_prov_start(void *ctx, int flag)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.rapid_prov_start ? o.rapid_prov_start(ctx, flag) : 1;
}

int kora_gw_bt_mesh_category_update(const char *id, uint16_t category, uint16_t ext)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.category_update ? o.category_update(id, category, ext) : 0;
}

int kora_gw_bt_mesh_rapid_prov_vendor_msg_send(uint16_t addr, uint16_t value)
{
    kora_gw_bt_mesh_ops o = ops();
    return o.rapid_prov_vendor_msg_send ? o.rapid_prov_vendor_msg_send(addr, value) : 0;
}
