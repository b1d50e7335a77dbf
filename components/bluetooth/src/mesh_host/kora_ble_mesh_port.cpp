// Mesh port over the BLE host's Silicon Labs calls, which post the middle-layer commands.
#include "kora_ble_mesh_port.h"

#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pkl_host_ble.h"

#include "pal_log.h"

#include <string.h>

#include <atomic>

namespace {

constexpr int NOT_SUPPORTED = -4;

std::atomic<PKL_BLE_MESH_CB> s_cb{nullptr};

} // namespace

int pkl_ble_mesh_init(uint32_t) { return 0; }

void kora_ble_mesh_port_event(void *evt)
{
    pkl_ble_mesh_event_dispatch((KORA_BLE_MESH_EVENT_S *)evt, 0, 0);
}

int pkl_ble_mesh_event_dispatch(KORA_BLE_MESH_EVENT_S *evt, uint32_t a, uint32_t b)
{
    PKL_BLE_MESH_CB cb = s_cb.load();
    return cb ? cb(evt, a, b) : 0;
}

int pkl_ble_mesh_callback_register(PKL_BLE_MESH_CB cb)
{
    PR_DEBUG("pkl_ble_mesh_callback_register");
    if (cb)
        s_cb = cb;
    return 0;
}

int pkl_ble_mesh_stack_reset(uint8_t type)
{
    kora_ble_host_reset(type);
    return 0;
}

int pkl_ble_mesh_local_info_set(KORA_BLE_MESH_INFO_S info)
{
    return kora_ble_silabs_mesh_info_set(&info, sizeof info);
}

int pkl_ble_mesh_scan_set(uint8_t enable, uint32_t timeout)
{
    return kora_ble_silabs_mesh_scan_set(enable, timeout);
}

int pkl_ble_mesh_prov_invite(KORA_BLE_MESH_INVITE_S invite)
{
    KORA_BLE_MESH_DEV_S dev = {};
    memcpy(dev.mac, invite.mac, 6);
    memcpy(dev.uuid, invite.uuid, 16);
    dev.addr = invite.addr;
    return kora_ble_silabs_mesh_prov_invite(&dev, sizeof dev);
}

int pkl_ble_mesh_model_msg_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_MSG_S *msg)
{
    return kora_ble_silabs_mesh_model_msg_send(&dev, msg);
}

int pkl_ble_mesh_config_msg_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_MSG_S *msg)
{
    return kora_ble_silabs_mesh_config_msg_send(&dev, msg);
}

int pkl_ble_mesh_beacon_message_send(KORA_BLE_MESH_DEV_S unused, const KORA_BLE_MESH_BEACON_MSG_S *msg)
{
    return kora_ble_silabs_mesh_beacon_send(&unused, msg);
}

int pkl_ble_mesh_net_transmit_set(uint8_t count, uint8_t interval)
{
    return kora_ble_silabs_mesh_nettx_set(count, interval);
}

int pkl_ble_mesh_default_ttl_set(uint8_t ttl)
{
    return kora_ble_silabs_mesh_ttl_set(ttl);
}

int pkl_ble_mesh_devkey_delete(uint16_t addr, const uint8_t dev_key[16])
{
    return kora_ble_silabs_mesh_devkey_delete(addr, dev_key);
}

int pkl_ble_mesh_iv_index_set(uint32_t iv_index, uint8_t flag)
{
    return kora_ble_silabs_mesh_iv_set(iv_index, flag);
}

int pkl_ble_mesh_iv_seq_get(uint32_t *seq, uint32_t *iv_index)
{
    uint32_t out[2] = {0, 0};
    int rt = kora_ble_silabs_mesh_iv_seq_get(out);
    if (rt == 0) {
        if (seq)
            *seq = out[0];
        if (iv_index)
            *iv_index = out[1];
    }
    return rt;
}

int pkl_ble_mesh_dev_config_sync(uint16_t, const void *)
{
    return 0;
}

int pkl_ble_mesh_noop(void *, uint32_t)
{
    return 0;
}

int pkl_ble_mesh_local_get_nid(void)
{
    return NOT_SUPPORTED;
}

int pkl_ble_mesh_proxy_command(const void *)
{
    return NOT_SUPPORTED;
}
