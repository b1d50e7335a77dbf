// Composite scenes of scene switches set in engineering mode: sent to the switch button by button,
// and kept per switch once sent.
#include "kora_engr_zigbee.h"

#include "kora_z3_sce_switch.h"

#include "pal_log.h"

#include <map>
#include <mutex>
#include <string>
#include <string.h>
#include <vector>

namespace {

struct panel_binds {
    int dp_id;
    std::vector<ENGR_SCE_BIND_S> binds;
};

std::mutex s_mu;
std::map<std::string, panel_binds> s_panels;

} // namespace

int kora_engineer_composite_sce_set(const char *dev_id, const ENGR_SCE_BIND_S *binds, int num, int dp_id)
{
    if (!dev_id || !*dev_id || !binds || num < 1 || num > ENGR_SCE_BIND_MAX || dp_id < 1 || dp_id > 255) {
        PR_ERR("composite sce param invalid");
        return -2;
    }
    // Each button goes to the switch as one raw DP through its downlink codec; the binding is
    // kept once the switch has all of them.
    if (kora_z3_composite_sce_send(dev_id, binds, num, dp_id) != 0)
        return -1;
    std::lock_guard<std::mutex> g(s_mu);
    s_panels[dev_id] = {dp_id, std::vector<ENGR_SCE_BIND_S>(binds, binds + num)};
    return 0;
}

int kora_engineer_composite_sce_get(const char *dev_id, ENGR_SCE_BIND_S *binds, int *dp_id)
{
    if (!dev_id)
        return 0;
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_panels.find(dev_id);
    if (it == s_panels.end())
        return 0;
    if (binds)
        memcpy(binds, it->second.binds.data(), it->second.binds.size() * sizeof(ENGR_SCE_BIND_S));
    if (dp_id)
        *dp_id = it->second.dp_id;
    return (int)it->second.binds.size();
}
