// Start-up of the base services.
#include "kora_base_utilities.h"

#include <atomic>

#include "pal_log.h"
#include "pkl_system.h"
#include "uni_time.h"

namespace {
std::atomic<int> s_base_inited{0};

} // namespace

int kora_base_utilities_init(void) {
    if (s_base_inited) return 0;
    int ret = pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, pkl_log_output);
    if (ret != 0) {
        PR_ERR("CreateLogManageAndInit err:%d", ret);
        return ret;
    }
    ret = uni_time_init();
    if (ret != 0) {
        PR_ERR("uni_time_init err:%d", ret);
        return ret;
    }
    // Set only once both steps have returned 0. A failure in either leaves it 0, so a later call
    // runs the sequence again instead of returning at the top.
    s_base_inited = 1;
    return 0;
}
