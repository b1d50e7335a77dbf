// Rule synchronisation with the cloud: start-up.
#include "scene_linkage_rule_sync.h"

#include "pal_log.h"

int scene_linkage_rule_sync_init(void)
{
    PR_DEBUG("scene_linkage_rule_sync_init");
    return 0;
}

int scene_linkage_mq_init(void)
{
    return 0;
}
