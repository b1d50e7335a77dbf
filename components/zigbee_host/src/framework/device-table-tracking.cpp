// Tracking of known devices: the last contact of every message, and the leave request that a
// device sent a leave gets again whenever it shows up.
#include "device-table.h"

#include "af-send.h"
#include "ash-host.h"
#include "pal_log.h"

#include <string.h>

void emberAfPluginDeviceTableSendLeave(uint16_t index)
{
    if (index >= PAL_ZG_DT_SIZE || emberAfDeviceTableGetNodeIdFromIndex(index) == 0xFFFF)
        return;
    const PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(index);
    // Mgmt_Leave_req: sequence, the device's EUI-64, leave flags
    static uint8_t seq;
    uint8_t p[10] = {++seq};
    memcpy(p + 1, e->eui64, 8);
    ember_aps_frame aps;
    memset(&aps, 0, sizeof(aps));
    aps.cluster_id = 0x0034;
    aps.options = 0x1140;
    af_send(EMBER_OUTGOING_DIRECT, e->node_id, &aps, 0, p, sizeof(p), AF_DEFAULT_RADIUS);
    PR_DEBUG("LEAVE_SENT");
    kora_dt_set_state(kora_dt_index_from_node_id(e->node_id), DT_STATE_LEAVE_SENT);
}

void deviceTableMessageReceived(uint16_t node_id)
{
    if (node_id == 0x0000)
        return;
    uint16_t first = kora_dt_index_from_node_id(node_id);
    if (first == DT_NULL_INDEX) {
        PR_DEBUG("KORA: is need found dev:0x%04x.", node_id);
        return;
    }
    PAL_ZG_DEVICE_TABLE_S *t = kora_dt_table();
    if (t[first].state >= DT_STATE_LEAVE_SENT) {
        emberAfPluginDeviceTableSendLeave(first);
        return;
    }
    uint32_t now = (uint32_t)ash_now_ms();
    for (uint16_t i = first; i != DT_NULL_INDEX; i = kora_dt_index_from_node_id_after(node_id, (uint16_t)(i + 1))) {
        if (t[i].state > 15 && t[i].state != DT_STATE_JOINED)
            t[i].state = DT_STATE_JOINED;
        t[i].last_msg_time = now;
    }
}
