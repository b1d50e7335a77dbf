// Engineering entry points of the rule synchronisation: the installer mode clears, compares,
// stores and loads rules of its own download through them.
#include "scene_linkage_rule_sync.h"

#include "pal_log.h"
#include "scene_linkage_storage.h"

namespace {

bool __engr_type_ok(uint8_t type)
{
    if (type >= LINKAGE_RULE_NUM) {
        PR_ERR("linkage_type:%d LINKAGE_RULE_NUM:%d", type, LINKAGE_RULE_NUM);
        return false;
    }
    return true;
}

} // namespace

// The installer is answered as soon as this returns: the emptied type is on the disk first.
void scene_linkage_engr_rule_clear(uint8_t linkage_type)
{
    if (!__engr_type_ok(linkage_type))
        return;
    scene_linkage_rule_clear(linkage_type);
    scene_linkage_storage_sync(linkage_type);
}

int scene_linkage_engr_modify_time_check(uint8_t linkage_type, uint32_t modify_time)
{
    return __engr_type_ok(linkage_type) ? scene_linkage_modify_time_changed(linkage_type, modify_time) : 0;
}

void scene_linkage_engr_rule_load(uint8_t linkage_type)
{
    if (__engr_type_ok(linkage_type))
        scene_linkage_rule_load(linkage_type);
}

int scene_linkage_engr_update(uint8_t linkage_type, uint32_t total_cnt, uint32_t modify_time, const cJSON *json)
{
    if (!__engr_type_ok(linkage_type))
        return -2;
    return scene_linkage_update_from_engr(linkage_type, total_cnt, modify_time, json);
}

void scene_linkage_engr_rule_clear_0(void)
{
    scene_linkage_engr_rule_clear(0);
}

int scene_linkage_engr_modify_time_check_0(uint32_t modify_time)
{
    return scene_linkage_engr_modify_time_check(0, modify_time);
}

void scene_linkage_engr_rule_load_0(void)
{
    scene_linkage_engr_rule_load(0);
}

int scene_linkage_engr_update_0(uint32_t total_cnt, uint32_t modify_time, const cJSON *json)
{
    return scene_linkage_engr_update(0, total_cnt, modify_time, json);
}
