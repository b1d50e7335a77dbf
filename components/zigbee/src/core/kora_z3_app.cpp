// Zigbee gateway core: NCP notices.
#include "kora_z3_app.h"
#include "kora_z3_upgrade.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex s_mu;
Z3_NCP_READY_CB s_ready = nullptr;
z3_ncp_reset_ops s_reset = {};

} // namespace

int kora_z3_reg_ncp_ready_cb(Z3_NCP_READY_CB cb)
{
    if (!cb)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_ready = cb;
    return 0;
}

int kora_z3_reg_ncp_reset_ops(const z3_ncp_reset_ops *ops)
{
    if (!ops) {
        PR_ERR("ops is null");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_reset = *ops;
    return 0;
}

int kora_z3_ncp_ready(const char *version)
{
    kora_z3_ncp_ver_reported(version); // the version after a kept coordinator install
    Z3_NCP_READY_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_ready;
    }
    return cb && version ? cb(version) : 0;
}

int kora_z3_ncp_hard_reset_notify(void)
{
    PR_NOTICE("##### ncp hard reset ######");
    void (*cb)(void);
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_reset.hard_reset;
    }
    if (cb)
        cb();
    return 0;
}

void kora_z3_ncp_bootloader_cb(void)
{
    void (*cb)(void);
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_reset.second;
    }
    if (cb)
        cb();
}
