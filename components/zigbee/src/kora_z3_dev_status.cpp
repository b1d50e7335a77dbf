// Zigbee gateway core: device status queries.
//
// This build reads the On/Off state of every queried device; the per-type read lists of the other
// device kinds are not in it yet.
#include "kora_z3_dev_status.h"

#include "kora_z3_msg.h"
#include "kora_z3_product.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

namespace {

int read_attrs(const char *dev_id, uint32_t uddd, uint16_t profile, uint16_t cluster, uint8_t ep,
               const uint16_t *attrs, int n, uint32_t read_mode)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 8; i++) {
        unsigned v;
        if (sscanf(dev_id + 2 * i, "%2x", &v) != 1)
            return -2;
        m.eui64[7 - i] = (uint8_t)v;
    }
    uint8_t data[2 * 8];
    int len = 0;
    for (int i = 0; i < n && len + 2 <= (int)sizeof data; i++) {
        data[len++] = (uint8_t)attrs[i];
        data[len++] = (uint8_t)(attrs[i] >> 8);
    }
    if (read_mode == 1 && len + 2 <= (int)sizeof data) { // the read mode's end mark
        data[len++] = 0xFE;
        data[len++] = 0xFE;
    }
    m.profile_id = profile;
    m.cluster_id = cluster;
    m.src_endpoint = 1;
    m.dst_endpoint = ep;
    m.cmd_type = 1;
    m.cmd_id = 0x00; // Read Attributes
    m.read_mode = read_mode;
    m.no_aps_retry = (uddd & Z3_UDDD_BATTERY) ? 1 : 0;
    m.data = data;
    m.data_len = (uint16_t)len;
    return kora_z3_zcl_send(&m);
}

} // namespace

int kora_Z3_GetDevStatusPro_process(const char *dev_id, uint32_t uddd)
{
    if (!dev_id || strlen(dev_id) < 16)
        return -2;
    if (uddd & 0x80)
        return 0; // a bridge's child device: its father answers for it
    const uint16_t onoff[] = {0x0000};
    switch (Z3_UDDD_PROFILE_KIND(uddd)) {
    case 1:
        return read_attrs(dev_id, uddd, 0xC05E, 0x0006, 0xFF, onoff, 1, 1);
    case 3:
        PR_DEBUG("Green power device don't get tDevStatus");
        return 0;
    case 0:
        return read_attrs(dev_id, uddd, 0x0104, 0x0006, 0xFF, onoff, 1, 1);
    default:
        PR_WARN("Waring: don't susport qx profileid :0x%x.", Z3_UDDD_PROFILE_KIND(uddd));
        return -4;
    }
}

int kora_z3_dev_power_read(const char *dev_id, uint32_t uddd)
{
    if (!dev_id || strlen(dev_id) < 16)
        return -2;
    if (Z3_UDDD_PROFILE_KIND(uddd) != 0) {
        PR_WARN("Waring:Don't Support profiled: 0x%x.", Z3_UDDD_PROFILE_KIND(uddd));
        return 0;
    }
    if (uddd & Z3_UDDD_PRIVATE) {
        PR_DEBUG("Don't read power val.");
        return 0;
    }
    const uint16_t power[] = {0x0020, 0x0021};
    return read_attrs(dev_id, uddd, 0x0104, 0x0001, 1, power, 2, 0);
}
