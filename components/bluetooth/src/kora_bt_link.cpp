// Bluetooth link.
#include "kora_bt_link.h"

#include "kora_svc_netmgr_linkage.h"
#include "pal_log.h"

namespace {

int bt_init(void *) { return 0; }
int bt_reset(int) { return 0; }

netmgr_link s_bt = {NETMGR_LINK_BT, NETMGR_LINK_FLAG_ACTIVATE, bt_init, nullptr, bt_reset, nullptr, nullptr};

} // namespace

int kora_bt_link_init(void)
{
    int rt = netmgr_linkage_register(&s_bt);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}
