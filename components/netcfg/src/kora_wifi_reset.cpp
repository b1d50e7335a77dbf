// Wi-Fi reset module.
#include "kora_wifi_reset.h"

#include "kora_wifi_link.h"
#include "pal_log.h"

#include <mutex>

namespace {

#define WIFI_RESET_TIMEOUT_DEF 180 // seconds

std::mutex s_mu;
bool s_armed = false;
uint8_t s_arm_start_mode = 0;
uint8_t s_arm_mthd = 0;
bool s_custom = false;
uint32_t s_timeout = WIFI_RESET_TIMEOUT_DEF;

} // namespace

int kora_wifi_reset_arm(uint8_t start_mode, uint8_t mthd, uint32_t)
{
    if (mthd >= KORA_WIFI_RESET_MTHD_MAX) {
        PR_ERR("wifi reset mthd invalid:%d", mthd);
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_armed = true;
    s_arm_start_mode = start_mode;
    s_arm_mthd = mthd;
    return 0;
}

int kora_wifi_reset_armed(uint8_t *start_mode, uint8_t *mthd)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_armed)
        return 0;
    if (start_mode)
        *start_mode = s_arm_start_mode;
    if (mthd)
        *mthd = s_arm_mthd;
    return 1;
}

void kora_wifi_reset_start_mode_store(int on)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_custom = on != 0;
}

int kora_wifi_reset_start_mode_is_stored(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_custom ? 1 : 0;
}

void kora_wifi_reset_timeout_set(uint32_t seconds)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_timeout = seconds < KORA_WIFI_RESET_TIMEOUT_MIN ? KORA_WIFI_RESET_TIMEOUT_MIN : seconds;
}

uint32_t kora_wifi_reset_timeout_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_timeout;
}

void __gw_upd_nc_type(GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm || !kora_wifi_reset_start_mode_is_stored())
        return;
    uint8_t md = kora_wifi_link_cfg_get().start_mode;
    if (md == wsm->md)
        return;
    PR_NOTICE("<__gw_upd_nc_type> wf start mode change:%d, %d->%d", 1, wsm->md, md);
    wsm->md = md;
}

void kora_wifi_reset_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_armed = false;
    s_arm_start_mode = 0;
    s_arm_mthd = 0;
    s_custom = false;
    s_timeout = WIFI_RESET_TIMEOUT_DEF;
}
