// Zigbee gateway replacement: the records kept at start-up.
#include "kora_gw_replace.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_mu;
kora_gw_fault_zigbee_rcd s_fault;
kora_gw_fault_zigbee_rcd s_kept;

} // namespace

kora_gw_fault_zigbee_rcd *kora_gw_fault_zigbee_enable(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_fault.enabled = 1;
    return &s_fault;
}

int kora_gw_fault_zigbee_is_enabled(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_fault.enabled ? 1 : 0;
}

int kora_zigbee_replace_init(const kora_gw_fault_zigbee_rcd *rcd)
{
    if (!rcd)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_kept = *rcd;
    return 0;
}

int kora_gw_replacement_zigbee_init(const char *ncp_ver)
{
    if (!ncp_ver || strlen(ncp_ver) > GW_REPLACE_NCP_VER_LEN)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    snprintf(s_kept.ncp_ver, sizeof s_kept.ncp_ver, "%s", ncp_ver);
    return 0;
}

const char *kora_gw_replacement_zigbee_ncp_ver(void)
{
    return s_kept.ncp_ver;
}
