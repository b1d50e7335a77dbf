// Wi-Fi link configuration and start.
#include "kora_wifi_link.h"

#include "pal_log.h"

#include <atomic>

namespace {

// Each byte is written on its own; a reader may see the method of one call with the mode of the
// next, as the callers never change them concurrently.
std::atomic<uint8_t> s_mthd{0};
std::atomic<uint8_t> s_start_mode{0};

} // namespace

KORA_WIFI_LINK_CFG_S kora_wifi_link_cfg_get(void)
{
    return {s_mthd.load(), s_start_mode.load()};
}

void kora_wifi_link_cfg_set(uint8_t mthd, uint8_t start_mode)
{
    s_mthd = mthd;
    s_start_mode = start_mode;
}

int kora_wifi_link_init(uint8_t mthd, uint8_t start_mode)
{
    PR_NOTICE("kora wifi link init mthd:%d,wifi start mode:%d", mthd, start_mode);
    kora_wifi_link_cfg_set(mthd, start_mode);
    return 0;
}
