// The LAN services' table of upward callbacks.
#include "lan_upper_cbs.h"

#include <mutex>

#include "gw_cntl.h"

namespace {
std::mutex s_mu;
lan_upper_cbs s_cbs;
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

int lan_engr_pack(const char *text, uint32_t protocol, uint8_t **out, uint32_t *out_len)
{
    int (*f)(uint8_t, const char *, uint32_t, uint32_t, uint8_t **, uint32_t *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        f = s_cbs.engr_pack;
    }
    return f ? f(0, text, 0, protocol, out, out_len) : LAN_UPPER_NOT_READY;
}
