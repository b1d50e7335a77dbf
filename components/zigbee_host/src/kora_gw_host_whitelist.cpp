// Zigbee host: the join whitelist. The cloud's whitelist is not kept in this build, so no device
// is on it and every join goes through the permit check.
#include "kora_gw_host_whitelist.h"

int kora_whitelist_mgr_check(const char *dev_id)
{
    (void)dev_id;
    return 0;
}
