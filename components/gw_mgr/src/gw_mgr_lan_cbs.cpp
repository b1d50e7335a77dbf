// The LAN services' upward callbacks, filled at the gateway manager's start.
#include "gw_mgr_lan_cbs.h"

#include "kora_svc_devos.h"
#include "lan_upper_cbs.h"

namespace {
int devos_state(void) { return (int)kora_svc_devos_get_state(); }
} // namespace

void gw_mgr_lan_cbs_fill(void)
{
    lan_upper_cbs cbs = {};
    cbs.devos_get_state = devos_state;
    lan_upper_cbs_register(&cbs);
}
