// Composite scenes of scene panels set in engineering mode, kept per panel until the Zigbee core's
// scene-panel service takes them over.
#include "kora_engr_zigbee.h"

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
