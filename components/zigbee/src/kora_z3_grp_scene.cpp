// Zigbee gateway core: groups and scenes. This build keeps no group membership of its own yet, so
// removing a device from all groups has nothing to do.
#include "kora_z3_grp_scene.h"

#include "pal_log.h"

int __gw_adapter_all_grp_del(const char *dev_id)
{
    PR_DEBUG("all groups of %s removed", dev_id ? dev_id : "");
    return 0;
}
