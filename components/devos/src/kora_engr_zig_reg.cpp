// The engineering service's Zigbee operations.
#include "kora_engr_zig_reg.h"

#include <atomic>

namespace {
ENGR_ZIG_OPS_S s_ops;
std::atomic<bool> s_used{false};
} // namespace

int kora_engineer_reg_zig_cb(const ENGR_ZIG_OPS_S *ops)
{
    if (!ops)
        return -2;
    s_ops = *ops;
    s_used = true;
    return 0;
}

const ENGR_ZIG_OPS_S *kora_engineer_get_zig_cb(void) { return s_used ? &s_ops : nullptr; }
