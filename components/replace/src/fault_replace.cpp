// Gateway fault replacement: the restored device list, the stored state and the upgrade refusal
// while the gateway is backed up or restored.
#include "fault_replace.h"

#include "gw_cntl.h"
#include "kora_gw_replace.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_sw_timer.h"

#include <stdlib.h>
#include <string.h>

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

int fault_replace_is_enabled(void)
{
    return kora_gw_fault_zigbee_is_enabled();
}

int fault_replace_stat_get(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (wd_common_read(FAULT_REPLACE_STAT_KEY, &data, &len) != 0)
        return FAULT_REPLACE_STAT_NORMAL;
    char num[12] = "";
    memcpy(num, data, len < sizeof num - 1 ? len : sizeof num - 1);
    wd_common_free(data);
    return atoi(num);
}

int fault_replace_is_restoring(void)
{
    int st = fault_replace_stat_get();
    return st == 2 || st == 3;
}

int fault_replace_stat_clear(void)
{
    int rt = wd_common_write(FAULT_REPLACE_STAT_KEY, (const uint8_t *)"0", 1);
    if (rt != 0)
        PR_ERR("wd_common_write err:%d", rt);
    return rt;
}

int fault_replace_upgrade_allowed(void)
{
    uint8_t st = get_gw_ext_stat();
    if (st == GW_EXT_STAT_BACKUP || st == GW_EXT_STAT_RESTORE) {
        PR_NOTICE("Gateway stat is %d, not upgrade.", st);
        return 0;
    }
    return 1;
}

namespace {
std::mutex s_bk_mu;
TIMER_ID s_bk_timer = nullptr;

void backup_due(TIMER_ID, void *) { PR_NOTICE("fault replace: configuration backup due"); }
} // namespace

int fault_replace_backup_timer_start(void)
{
    if (!fault_replace_is_enabled())
        return -1;
    std::lock_guard<std::mutex> g(s_bk_mu);
    if (!s_bk_timer && pal_sw_timer_create(backup_due, nullptr, &s_bk_timer) != 0) {
        s_bk_timer = nullptr;
        return -1;
    }
    return sys_start_timer(s_bk_timer, FAULT_REPLACE_BACKUP_PERIOD_MS, TIMER_ONCE) == 0 ? 0 : -1;
}

int fault_replace_backup_timer_is_running(void)
{
    std::lock_guard<std::mutex> g(s_bk_mu);
    return s_bk_timer && pal_sw_timer_is_running(s_bk_timer) ? 1 : 0;
}

namespace {
std::mutex s_mac_mu;
FAULT_REPLACE_NCP_MAC_GET_CB s_mac_get = nullptr;
FAULT_REPLACE_NCP_MAC_SET_CB s_mac_set = nullptr;
} // namespace

void fault_replace_ncp_mac_cbs_register(FAULT_REPLACE_NCP_MAC_GET_CB get, FAULT_REPLACE_NCP_MAC_SET_CB set)
{
    if (!get || !set)
        return;
    std::lock_guard<std::mutex> g(s_mac_mu);
    s_mac_get = get;
    s_mac_set = set;
}

void fault_replace_ncp_mac_cbs_get(FAULT_REPLACE_NCP_MAC_GET_CB *get, FAULT_REPLACE_NCP_MAC_SET_CB *set)
{
    std::lock_guard<std::mutex> g(s_mac_mu);
    if (get)
        *get = s_mac_get;
    if (set)
        *set = s_mac_set;
}
