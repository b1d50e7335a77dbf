// INTERIM (removed at the merge of the rule synchronisation's state)
#include "scene_linkage_rule_sync.h"
int scene_linkage_rule_sync_rules_current(uint8_t t)
{
    return scene_linkage_rule_sync_settled(t) &&
           (scene_linkage_rule_full_update_count(t) > 0 ||
            (scene_linkage_rule_is_loaded(t) && scene_linkage_rule_stored_count(t) > 0));
}
void scene_linkage_rule_sync_fetch_soon(uint8_t t) { scene_linkage_update_from_server(t, 1000); }
