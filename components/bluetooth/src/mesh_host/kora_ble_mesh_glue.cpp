// The mesh host's neighbours: the BLE layers through the host's calls for the mesh host
// (kora_ble_host_mesh.h), the gateway's sub-device records through the table the gateway fills
// (kora_bt_gw_svc).
#include "mesh_host/kora_ble_mesh_glue.h"

#include "mesh_host/kora_ble_host_rpl.h"
#include "kora_ble_mesh_port.h"
#include "kora_ble_host_mesh.h"
#include "kora_bt_gw_svc.h"

#include <stdio.h>
#include <string.h>

namespace {

// Must equal the number kora_ble_host_rpl_release tests for; with another value the address
// buffers would not be freed.
constexpr uint16_t CMD_RPL = 0x2009;
constexpr uint8_t SCAN_BLE_AND_MESH = 3;

void mesh_release(uint32_t, void *record)
{
    cmd_host_mesh_msg_free(0, record);
}

void rpl_release(uint16_t cmd, uint8_t *params)
{
    kora_ble_host_rpl_release(cmd, params);
}

// Strings are cut to the size of the target and stay terminated; a 33-byte field keeps at most 32
// characters.
void copy_subdev(const kora_bt_subdev_info *in, KORA_BLE_MESH_SUBDEV_S *out)
{
    memset(out, 0, sizeof *out);
    snprintf(out->id, sizeof out->id, "%s", in->id);
    out->tp = in->tp;
    out->sub_tp = in->sub_tp;
    snprintf(out->sm_dev_key, sizeof out->sm_dev_key, "%s", in->sm_dev_key);
}

// Carries the caller's callback and its argument through the single pointer that the service's
// walk offers.
struct Walk {
    KORA_BLE_MESH_SUBDEV_WALK_CB cb;
    void *user;
};

// The converted record lives on this stack frame, so a callback must copy what it wants to keep,
// as kora_ble_host_rpl_collect does.
int walk_one(const kora_bt_subdev_info *dev, void *arg)
{
    Walk *w = (Walk *)arg;
    KORA_BLE_MESH_SUBDEV_S d;
    copy_subdev(dev, &d);
    return w->cb(&d, w->user);
}

} // namespace

int kora_ble_mesh_glue_event_post(KORA_BLE_MESH_EVENT_S *evt)
{
    return kora_ble_host_mesh_event_post(mesh_release, evt);
}

// The block carries the buffer's address, not its bytes, so the buffer has to outlive this call.
// The type goes first, then length and address, in the layout that on_rpl unpacks.
int kora_ble_mesh_glue_rpl_post(uint32_t type, uint8_t *buf, uint32_t len)
{
    uint8_t params[52] = {0};
    KORA_BLE_RPL_PARAM_S p = {type, len, buf};
    memcpy(params, &p, sizeof p);
    return kora_ble_host_mesh_cmd_post(CMD_RPL, params, rpl_release);
}

void kora_ble_mesh_glue_scan_control(int on)
{
    kora_ble_host_mesh_scan_control(SCAN_BLE_AND_MESH, on ? 1 : 0);
}

uint8_t kora_ble_mesh_glue_adv_handle(void)
{
    return kora_ble_host_mesh_adv_handle();
}

int kora_ble_mesh_glue_gw_stat(void)
{
    // The gateway's activation state is not among the services the gateway gives this library.
    return KORA_BT_SVC_NONE;
}

int kora_ble_mesh_glue_subdev_walk(KORA_BLE_MESH_SUBDEV_WALK_CB cb, void *user)
{
    Walk w = {cb, user};
    return kora_bt_svc_subdev_walk(walk_one, &w);
}

// On failure the service's code is passed on and the caller's record stays untouched.
int kora_ble_mesh_glue_subdev_get(const char *id, KORA_BLE_MESH_SUBDEV_S *out)
{
    kora_bt_subdev_info info;
    memset(&info, 0, sizeof info);
    int rt = kora_bt_svc_subdev_get(id, &info);
    if (rt != 0)
        return rt;
    copy_subdev(&info, out);
    return 0;
}

// Folds error codes into 0, so that an unfilled service slot reads as "does not exist" and not as
// a true value.
int kora_ble_mesh_glue_subdev_exists(const char *id)
{
    return kora_bt_svc_subdev_exists(id) == 1 ? 1 : 0;
}

int kora_ble_mesh_glue_devkey_delete(uint16_t addr, const uint8_t dev_key[16])
{
    return pkl_ble_mesh_devkey_delete(addr, dev_key);
}
