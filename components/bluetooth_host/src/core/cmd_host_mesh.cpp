// The host's calls for the mesh host (kora_ble_host_mesh.h) over the host task's BLE operations:
// the table the port's start fills, or a test's stand-ins.
#include "kora_ble_host_mesh.h"

#include "core/cmd_host.h"

#include <string.h>

int kora_ble_host_mesh_event_post(CMD_HOST_MID_RELEASE_CB release, void *record)
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (!ops->up_mesh_post)
        return KORA_BLE_MID_ERR_NOT_READY;
    // The middle layer owns the record from here, delivered or not (it releases what it drops).
    ops->up_mesh_post(release, record);
    return 0;
}

int kora_ble_host_mesh_cmd_post(uint16_t cmd, const void *params, CMD_HOST_DWN_RELEASE_CB release)
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (!ops->dwn_post_async) {
        if (release) {
            uint8_t block[52] = {0};
            if (params)
                memcpy(block, params, sizeof block);
            release(cmd, block);
        }
        return KORA_BLE_MID_ERR_NOT_READY;
    }
    return ops->dwn_post_async(cmd, params, release);
}

void kora_ble_host_mesh_scan_control(uint8_t users, uint8_t on)
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (ops->scan_control)
        ops->scan_control(users, on);
}

uint8_t kora_ble_host_mesh_adv_handle(void)
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    return ops->adv_handle ? ops->adv_handle() : 0;
}
