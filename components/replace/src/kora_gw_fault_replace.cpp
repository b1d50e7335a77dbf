// Gateway replacement adapter: the handler table and the callback set given to fault replacement.
#include "kora_gw_replace.h"

#include "fault_replace.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

struct adapter_state {
    int inited;
    int num;
    gw_replacement_handler handlers[GW_REPLACE_HANDLER_MAX];
};

std::mutex s_mu;
adapter_state s_ad;
kora_gw_fault_zigbee_rcd s_zrcd;

// Copies the table so that the handlers run without the lock.
int snapshot(gw_replacement_handler *out)
{
    std::lock_guard<std::mutex> g(s_mu);
    memcpy(out, s_ad.handlers, sizeof s_ad.handlers);
    return s_ad.num;
}

#define FOR_EACH_HANDLER(slot, log_text, ...)                                                      \
    gw_replacement_handler hs[GW_REPLACE_HANDLER_MAX];                                             \
    int n = snapshot(hs);                                                                          \
    int sum = 0;                                                                                   \
    for (int i = 0; i < n; i++) {                                                                  \
        if (!hs[i].slot)                                                                           \
            continue;                                                                              \
        int r = hs[i].slot(__VA_ARGS__);                                                           \
        PR_DEBUG(log_text, (void *)hs[i].slot, r);                                                 \
        sum += r;                                                                                  \
    }

int ad_backup(uint16_t *app_ver)
{
    FOR_EACH_HANDLER(backup, "fr backup addr: %p, ret: %d", app_ver);
    return sum;
}

void ad_backup_done(int result)
{
    FOR_EACH_HANDLER(backup_done, "fr backup done addr: %p, ret: %d", result);
    (void)sum;
}

int ad_restore_stage1(uint16_t app_ver, int *errcode)
{
    FOR_EACH_HANDLER(restore_stage1, "fr restore stage1 addr: %p, ret: %d", app_ver, errcode);
    return sum;
}

int ad_restore_stage2(void)
{
    FOR_EACH_HANDLER(restore_stage2, "fr restore stage2 addr: %p, ret: %d");
    return sum;
}

void ad_restore_done(int failed)
{
    FOR_EACH_HANDLER(restore_done, "fr restore done addr: %p, ret: %d", failed);
    (void)sum;
}

const gw_flt_rpl_cbs AD_CBS = {ad_backup, ad_backup_done, ad_restore_stage1, ad_restore_stage2, ad_restore_done};

} // namespace

void kora_gw_fault_replace_enable(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_ad = adapter_state{};
    }
    fault_replace_enable();
}

int kora_gw_fault_replace_handler_register(const gw_replacement_handler *handler)
{
    if (!handler) {
        PR_ERR("%s null", "handler");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_ad.inited) {
        int rt = fault_replace_init(&AD_CBS);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
        s_ad.inited = 1;
    }
    if (s_ad.num >= GW_REPLACE_HANDLER_MAX) {
        PR_ERR("out of max handler, max: %d", GW_REPLACE_HANDLER_MAX);
        return -1;
    }
    s_ad.handlers[s_ad.num++] = *handler;
    PR_DEBUG("gateway replacement handler num: %d, %p", s_ad.num, (const void *)handler);
    return 0;
}

int kora_gw_replacement_handler_register(const gw_replacement_handler *handler)
{
    return kora_gw_fault_replace_handler_register(handler);
}

int kora_gw_replacement_init(const char *min_ver)
{
    int rt = kora_gw_replacement_zigbee_init(min_ver);
    if (rt != 0)
        PR_ERR("kora_gw_replacement_zigbee_init error.");
    return rt;
}

kora_gw_fault_zigbee_rcd *kora_gw_fault_zigbee_enable(void)
{
    kora_gw_fault_replace_enable();
    std::lock_guard<std::mutex> g(s_mu);
    s_zrcd.enabled = 1;
    return &s_zrcd;
}

int kora_gw_fault_zigbee_is_enabled(void) { return fault_replace_is_enabled(); }

int kora_zigbee_replace_init(const kora_gw_fault_zigbee_rcd *rcd)
{
    if (!rcd)
        return -2;
    if (rcd->enabled)
        fault_replace_enable();
    return 0;
}
