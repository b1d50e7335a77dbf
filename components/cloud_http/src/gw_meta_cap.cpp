// Capability meta: the gateway capability bits, reported once as "gwCapability".
#include "gw_http_report_meta.h"

#include <atomic>
#include <stdio.h>

#include "gw_cntl.h"
#include "pal_log.h"

namespace {

std::atomic<uint32_t> s_cap{0};
std::atomic<bool> s_reported{false};

} // namespace

void gw_meta_cap_set(uint32_t bits)
{
    s_cap |= bits;
    PR_NOTICE("current gw_cap_full_attr: 0x%08x", s_cap.load());
}

uint32_t gw_meta_cap_get(void)
{
    return s_cap;
}

int gw_meta_cap_rept(void)
{
    uint32_t cap = s_cap;
    if (!cap)
        return 0;
    if (s_reported.exchange(true)) {
        PR_DEBUG("gw cap attr already reported ");
        return 0;
    }
    char frag[32];
    snprintf(frag, sizeof(frag), "\"gwCapability\":%u", cap);
    gw_http_report_meta_delay("gwCapability", frag);
    // The activation's attribute list holds its members escaped.
    char act[40];
    snprintf(act, sizeof(act), "\\\"gwCapability\\\":%u", cap);
    kora_devos_active_attr_append(act);
    return 0;
}
