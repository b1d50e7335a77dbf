// The middle event task "gw_bt_mid_event": BLE command frames and mesh reports handled one at a
// time, in posting order, off the threads that received them.
#include <atomic>

#include "gw_uni_msg_queue.h"
#include "kora_gw_ble_rx.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "pal_log.h"
#include "pal_system.h"

static std::atomic<MODULE_HANDLE> s_mod;
static uint16_t s_msg_id[2];

static void ble_report(GW_UNI_MSG_S *msg)
{
    gw_mid_ble_report *r = (gw_mid_ble_report *)msg->data;
    if (!r)
        return;
    PR_DEBUG("ble start report");
    kora_gw_ble_mid_event_report(r, msg->len);
    PR_DEBUG("ble end report");
    pal_free(r);
}

static void mesh_report(GW_UNI_MSG_S *msg)
{
    if (!msg->data)
        return;
    PR_DEBUG("mesh start report");
    kora_gw_bt_mesh_data_recv(msg->data, msg->len);
    PR_DEBUG("mesh end report");
    pal_free(msg->data);
}

int gw_mid_event_task_init(void)
{
    if (s_mod)
        return 0;
    MODULE_HANDLE m = nullptr;
    THREAD_CFG_T cfg = {4096, 4, "gw_bt_mid_event"};
    int rt = CreateModuleAndStart(&m, nullptr, nullptr, &cfg);
    if (rt == 0)
        rt = ModuleRegisterMsgCb(m, ble_report, &s_msg_id[GW_MID_EVT_BLE]);
    if (rt == 0)
        rt = ModuleRegisterMsgCb(m, mesh_report, &s_msg_id[GW_MID_EVT_MESH]);
    if (rt == 0)
        s_mod = m;
    PR_DEBUG("kora gw bt event task create ret %d", rt);
    return rt;
}

int gw_mid_event_post(int kind, void *data, uint32_t len)
{
    PR_DEBUG("kora gw bt event post type %d", kind);
    MODULE_HANDLE m = s_mod;
    if (!data || (kind != GW_MID_EVT_BLE && kind != GW_MID_EVT_MESH) || len > 0xFFFF)
        return -1;
    if (!m)
        return -6;
    return ModulePostMessage(m, s_msg_id[kind], data, len);
}
