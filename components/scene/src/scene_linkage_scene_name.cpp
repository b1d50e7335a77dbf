// One-click scene name table.
#include "scene_linkage_scene_name.h"

#include "scene_linkage.h"

#include <atomic>

namespace {
// Keeps an enable flag and two function pointers as process-wide atomics, which the setters store
// and scene_linkage_name_deinit clears. Names and rule ids are not kept: the add and delete calls
// return 0, and the lookups by name return -6 or a null list. A slot can be set and read from
// different threads without a lock, but the slots do not change together as one step.
std::atomic<int> s_name_enable{0};
std::atomic<scene_linkage_name_notify_cb> s_notify_cb{nullptr};
std::atomic<scene_linkage_cond_act_hook> s_cond_act_hook{nullptr};
} // namespace

int scene_linkage_name_init(void)
{
    return 0;
}

int scene_linkage_oneclick_name_enable_set(int enable)
{
    s_name_enable = 1;
    return enable;
}

int scene_linkage_oneclick_get_name_enable_get(void)
{
    return s_name_enable.load();
}

int scene_linkage_oneclick_name_enable_get(void)
{
    return scene_linkage_oneclick_get_name_enable_get();
}

// Null and "" give -2; "a" gives 0. The pointer is tested first, so name[0] is not read through
// null.
int scene_linkage_name_check(const char *name)
{
    return name && name[0] ? 0 : -2;
}

int scene_linkage_name_add(uint8_t linkage_type, const char *name, const char *rule_id)
{
    (void)linkage_type;
    (void)name;
    (void)rule_id;
    return 0;
}

int scene_linkage_name_del(uint8_t linkage_type, const char *rule_id)
{
    (void)linkage_type;
    (void)rule_id;
    return 0;
}

int scene_linkage_name_del_all(uint8_t linkage_type)
{
    (void)linkage_type;
    return 0;
}

int scene_linkage_name_id_get(const char *name, uint32_t size, char *id)
{
    (void)name;
    (void)size;
    (void)id;
    return -6;
}

int scene_linkage_scene_exe_by_name(const char *name)
{
    (void)name;
    return -6;
}

scene_linkage_name_list *scene_linkage_name_list_get(void)
{
    return nullptr;
}

void scene_linkage_name_list_free(scene_linkage_name_list *list)
{
    (void)list;
}

void scene_linkage_name_notify_cb_set(scene_linkage_name_notify_cb cb)
{
    s_notify_cb = cb;
}

void scene_linkage_name_id_update_notify(void) {}

int scene_linkage_cond_act_hook_register(scene_linkage_cond_act_hook hook)
{
    s_cond_act_hook = hook;
    return 0;
}

// Null before a registration and after scene_linkage_name_deinit, so the caller tests the result
// before calling it.
scene_linkage_cond_act_hook scene_linkage_cond_act_hook_get(void)
{
    return s_cond_act_hook.load();
}

void scene_linkage_name_deinit(void)
{
    s_name_enable = 0;
    s_notify_cb = nullptr;
    s_cond_act_hook = nullptr;
}
