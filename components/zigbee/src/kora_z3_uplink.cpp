// Uplink entry of device frames. Until the per-type codecs run here, a frame goes to the handler
// registered for 0x1004.
#include "kora_z3_msg.h"
#include "kora_z3_nwk_services.h"

#include <stdio.h>
#include <string.h>

int kora_z3_DataReport(const z3_zcl_msg *rec, const uint8_t *data, uint32_t len)
{
    if (!rec || (len && !data))
        return -1;
    // A report of the device the status-query cycle waits for moves the cycle on.
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", rec->eui64[7 - i]);
    kora_z3_status_query_data_arrived(id);
    Z3_MSG_HANDLER h = kora_z3_msg_get_handler(HOST_MSG_ZCL_REPORT);
    if (!h)
        return 0;
    // Record and data as one block, the way the message carried them.
    static thread_local uint8_t buf[HOST_MSG_PAYLOAD_LEN];
    if (len > Z3_ZCL_MSG_MAX_DATA)
        return -1;
    memcpy(buf, rec, Z3_ZCL_MSG_WIRE_LEN);
    if (len)
        memcpy(buf + Z3_ZCL_MSG_WIRE_LEN, data, len);
    h(buf, Z3_ZCL_MSG_WIRE_LEN + len);
    return 0;
}
