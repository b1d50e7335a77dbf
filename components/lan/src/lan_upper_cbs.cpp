// The LAN services' tables of upward callbacks.
#include "lan_upper_cbs.h"

#include <stddef.h>

#include <mutex>

#include "gw_cntl.h"
#include "lan_engr_cbs.h"

namespace {
std::mutex s_mu;
lan_upper_cbs s_cbs;
lan_engr_cbs s_engr;
} // namespace

void lan_upper_cbs_register(const lan_upper_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = cbs ? *cbs : lan_upper_cbs{};
}

int lan_devos_state(void)
{
    int (*f)(void);
    {
        std::lock_guard<std::mutex> g(s_mu);
        f = s_cbs.devos_get_state;
    }
    if (f)
        return f();
    return get_gw_cntl()->gw_wsm.stat == 2 ? 3 : 2;
}

void lan_engr_cbs_register(const lan_engr_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!cbs) {
        s_engr = lan_engr_cbs{};
        return;
    }
    // Slot by slot: the engineering mode and the gateway manager each fill their own.
    lan_cbs_slots_merge(&s_engr, cbs, sizeof(lan_engr_cbs));
}

void lan_cbs_slots_merge(void *dst, const void *src, size_t size)
{
    void **d = (void **)dst;
    void *const *s = (void *const *)src;
    for (size_t i = 0; i < size / sizeof(void *); i++)
        if (s[i])
            d[i] = s[i];
}

lan_engr_cbs lan_engr_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_engr;
}

int lan_engr_pack(const char *text, uint32_t protocol, uint8_t **out, uint32_t *out_len)
{
    lan_engr_cbs c = lan_engr_cbs_get();
    return c.pack ? c.pack(text, protocol, out, out_len) : LAN_UPPER_NOT_READY;
}
