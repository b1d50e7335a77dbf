// The NCP's clear-channel threshold from a CCA level 0-4: a threshold in dBm from the table, with
// an offset by the NCP type (its manufacturer code).
#include "kora_gw_host_set_cca.h"

#include "pal_log.h"
#include "pal_zigbee_host.h"

#include <string.h>

int kora_gw_host_cca_threshold(uint8_t level, uint16_t manufacturer_code, int8_t *threshold)
{
    static const int8_t k_table[5] = {-62, -47, -32, -17, -2};
    int offset;
    if (manufacturer_code == 1)
        offset = 0;
    else if (manufacturer_code == 2 || manufacturer_code == 0x2020)
        offset = 6;
    else
        return -1;
    int v = (level < 5 ? k_table[level] : -32) + offset;
    *threshold = (int8_t)v;
    return 0;
}

int kora_gw_host_set_cca_level_manu(uint8_t level, uint16_t manufacturer_code)
{
    int8_t t = 0;
    if (kora_gw_host_cca_threshold(level, manufacturer_code, &t) != 0) {
        PR_DEBUG("no CCA threshold for NCP manufacturer code 0x%04x", manufacturer_code);
        return -1;
    }
    int rc = pal_zigbee_host_set_ncp_cca(0, (uint8_t)t);
    if (rc != 0)
        PR_ERR("pal_zigbee_host_set_ncp_cca error");
    else
        PR_DEBUG("pal_zigbee_host_set_ncp_cca to 0x%x", (uint8_t)t);
    return rc;
}

int kora_gw_host_set_cca_level(uint8_t level)
{
    z3_net_info info;
    memset(&info, 0, sizeof(info));
    int rc = pal_zigbee_host_get_network_info(0, &info);
    if (rc != 0) {
        PR_ERR("CCA level %u: no network information (%d)", level, rc);
        return rc;
    }
    return kora_gw_host_set_cca_level_manu(level, info.manufacturer_id);
}
