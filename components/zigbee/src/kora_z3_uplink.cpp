// Uplink entry of device frames: the handler registered for 0x1004 sees each frame first, then a
// frame of a registered device goes to the DP codecs by profile and type.
#include "kora_z3_codec.h"
#include "kora_z3_msg.h"
#include "kora_z3_nwk_services.h"

#include "pal_log.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

int kora_z3_DataReport(const z3_zcl_msg *rec, const uint8_t *data, uint32_t len)
{
    if (!rec || (len && !data))
        return -1;
    if (len > Z3_ZCL_MSG_MAX_DATA)
        return -1;
    // A report of the device the status-query cycle waits for moves the cycle on.
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", rec->eui64[7 - i]);
    kora_z3_status_query_data_arrived(id);
    Z3_MSG_HANDLER h = kora_z3_msg_get_handler(HOST_MSG_ZCL_REPORT);
    if (h) {
        // Record and data as one block, the way the message carried them.
        static thread_local uint8_t buf[HOST_MSG_PAYLOAD_LEN];
        memcpy(buf, rec, Z3_ZCL_MSG_WIRE_LEN);
        if (len)
            memcpy(buf + Z3_ZCL_MSG_WIRE_LEN, data, len);
        h(buf, Z3_ZCL_MSG_WIRE_LEN + len);
    }
    const subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev)
        return 0;
    z3_zcl_msg m;
    memcpy(&m, rec, Z3_ZCL_MSG_WIRE_LEN);
    m.dp_id = 0;
    m.data = (uint8_t *)data;
    if (m.data_len > len)
        m.data_len = (uint16_t)len;
    if (m.cluster_id == 0x0001) {
        // The battery DP of every device kind is decided in one table, before the type codecs.
        PR_DEBUG("Update power config.");
        kora_z3_zcl_query_type_get(&m, data, m.data_len);
        kora_z3_data_report_power_cfg(&m, dev->id, dev->uddd, data);
        return 0;
    }
    kora_z3_data_report_by_profile(&m, dev->id, dev->uddd, data, (uint16_t)len);
    return 0;
}
