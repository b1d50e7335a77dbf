// The restored device list of a gateway fault replacement.
#include "fault_replace.h"

#include "pal_log.h"

#include <mutex>
#include <vector>

namespace {

std::mutex s_mu;
bool s_restored = false;
std::vector<fault_replace_dev_inf> s_devs;

} // namespace

int fault_replace_dev_inf_set(const fault_replace_dev_inf *devs, uint32_t num)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_devs.clear();
    s_restored = devs && num;
    if (s_restored)
        s_devs.assign(devs, devs + num);
    return 0;
}

// The iterator cell holds the index of the next record plus one; the list is only replaced by a
// restore, before the walks that read it.
const fault_replace_dev_inf *fault_replace_dev_inf_traversal(void **iter)
{
    if (!iter)
        return nullptr;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_restored) {
        PR_ERR("dev not initialized.");
        return nullptr;
    }
    uintptr_t i = (uintptr_t)*iter;
    if (i >= s_devs.size()) {
        PR_DEBUG("traversal dev not found.");
        return nullptr;
    }
    *iter = (void *)(i + 1);
    return &s_devs[i];
}
