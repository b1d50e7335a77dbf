// One-click scene name table: fixed name -> rule id in a hash map of 47 buckets, with a list of
// every node (newest first), both under the table mutex.
#include "scene_linkage_scene_name.h"

#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage.h"
#include "scene_linkage_seq_log_upload.h"
#include "uni_utilities.h"

#include <stddef.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// One name: list links, the rule id and the fixed name (the map's key) in one block.
struct name_node {
    name_node *next;
    name_node *prev;
    char rule_id[SCENE_NAME_RULE_ID_LEN + 1];
    char name[1];
};

struct name_table_s {
    QX_HASHMAP_S *map;
    name_node *head;
};

name_table_s s_tbl;
std::mutex s_mu;
std::atomic<int> s_inited{0};
std::atomic<int> s_name_enable{0};
std::atomic<scene_linkage_name_notify_cb> s_notify_cb{nullptr};
std::atomic<scene_linkage_cond_act_hook> s_cond_act_hook{nullptr};

// Characters a name may not hold while the table is off.
const char s_special[] = "\"'!@#$%%^&*()_+-={}[];:,.";

void copy_id(char *dst, const char *id)
{
    strncpy(dst, id, SCENE_NAME_RULE_ID_LEN);
    dst[SCENE_NAME_RULE_ID_LEN] = 0;
}

// The name with upper-case ASCII letters lowered and blanks left out; other bytes stay.
int __scene_linkage_name_fix(const char *name, char **out)
{
    size_t len = strlen(name);
    char *fixed = (char *)pal_malloc(len + 1);
    if (!fixed) {
        PR_ERR("Malloc is error.");
        return -3;
    }
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (c == ' ')
            continue;
        fixed[n++] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    fixed[n] = 0;
    *out = fixed;
    return 0;
}

name_node *__alloc_rule_node(const char *fixed, const char *rule_id)
{
    size_t len = strlen(fixed);
    name_node *n = (name_node *)pal_malloc(sizeof(name_node) + len);
    if (!n)
        return nullptr;
    memset(n, 0, sizeof(name_node));
    copy_id(n->rule_id, rule_id);
    memcpy(n->name, fixed, len + 1);
    return n;
}

void list_add_head_locked(name_node *n)
{
    n->prev = nullptr;
    n->next = s_tbl.head;
    if (s_tbl.head)
        s_tbl.head->prev = n;
    s_tbl.head = n;
}

void list_del_locked(name_node *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        s_tbl.head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

int __add_rule_node(name_node *n)
{
    list_add_head_locked(n);
    int ret = hashmap_put(s_tbl.map, n->name, n);
    if (ret != 0) {
        PR_ERR("hashmap_put err:%d id:%s", ret, n->rule_id);
        list_del_locked(n);
    }
    return ret;
}

// Frees every node and its map entry (freeing the map frees only its buckets).
void free_all_locked(void)
{
    name_node *n = s_tbl.head;
    while (n) {
        name_node *next = n->next;
        hashmap_remove(s_tbl.map, n->name, n);
        pal_free(n);
        n = next;
    }
    s_tbl.head = nullptr;
}

bool check_init(void)
{
    if (!s_inited.load()) {
        PR_WARN("not init");
        return false;
    }
    return true;
}

} // namespace

int scene_linkage_name_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_inited.load()) {
        PR_DEBUG("already init");
        return 0;
    }
    s_tbl.map = hashmap_new(SCENE_NAME_MAP_BUCKETS);
    if (!s_tbl.map) {
        PR_ERR("hashmap inited fail");
        return -3;
    }
    s_tbl.head = nullptr;
    s_inited = 1;
    return 0;
}

int scene_linkage_oneclick_name_enable_set(int enable)
{
    // On for the rest of the run, whatever the value.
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

int scene_linkage_name_check(const char *name)
{
    if (!name) {
        PR_ERR("param is null");
        return -2;
    }
    size_t len = strlen(name);
    if (len == 0) {
        PR_ERR("len is 0");
        return -2;
    }
    if (len >= SCENE_NAME_MAX_LEN) {
        PR_ERR("max len  is %d", SCENE_NAME_MAX_LEN);
        return -2;
    }
    if (scene_linkage_oneclick_get_name_enable_get())
        return 0;
    for (size_t i = 0; i < len; i++)
        if (strchr(s_special, name[i]))
            return -4;
    return 0;
}

int scene_linkage_name_add(uint8_t linkage_type, const char *name, const char *rule_id)
{
    if (!check_init())
        return -2;
    if (!name || !rule_id) {
        PR_ERR("param is null");
        return -2;
    }
    if (linkage_type != 0)
        return 0;
    char *fixed = nullptr;
    int ret = __scene_linkage_name_fix(name, &fixed);
    if (ret != 0) {
        PR_ERR("__scene_linkage_name_fix fail %d", ret);
        return ret;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        void *found = nullptr;
        if (hashmap_get(s_tbl.map, fixed, &found) == 0 && found) {
            name_node *n = (name_node *)found;
            copy_id(n->rule_id, rule_id);
            PR_DEBUG("exist scene name:%s id:%s ", n->name, n->rule_id);
        } else {
            name_node *n = __alloc_rule_node(fixed, rule_id);
            if (!n) {
                PR_ERR("__alloc_rule_node %s is error.", rule_id);
                ret = -3;
            } else if ((ret = __add_rule_node(n)) != 0) {
                PR_ERR("__add_rule_node err:%d ", ret);
                pal_free(n);
                ret = -1;
            } else {
                PR_DEBUG("add scene name:%s id:%s ", n->name, n->rule_id);
            }
        }
    }
    pal_free(fixed);
    return ret;
}

int scene_linkage_name_del(uint8_t linkage_type, const char *rule_id)
{
    if (!check_init())
        return -2;
    if (!rule_id) {
        PR_ERR("param is null");
        return -2;
    }
    if (linkage_type != 0)
        return 0;
    PR_DEBUG("name_del id:%s ", rule_id);
    char id[SCENE_NAME_RULE_ID_LEN + 1];
    copy_id(id, rule_id);
    std::lock_guard<std::mutex> g(s_mu);
    for (name_node *n = s_tbl.head; n; n = n->next) {
        if (strcmp(n->rule_id, id) != 0)
            continue;
        list_del_locked(n);
        hashmap_remove(s_tbl.map, n->name, n);
        pal_free(n);
        PR_DEBUG("del ok");
        return 0;
    }
    PR_DEBUG("no exist ");
    return 0;
}

int scene_linkage_name_del_all(uint8_t linkage_type)
{
    if (!check_init())
        return -2;
    if (linkage_type != 0)
        return 0;
    PR_DEBUG("remove all name");
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_tbl.head) {
        PR_DEBUG("name list is empty");
        return 0;
    }
    // A new map first: when none can be had the table keeps its names.
    QX_HASHMAP_S *map = hashmap_new(SCENE_NAME_MAP_BUCKETS);
    if (!map) {
        PR_ERR("Param is null.");
        return -3;
    }
    free_all_locked();
    hashmap_free(s_tbl.map);
    s_tbl.map = map;
    return 0;
}

int scene_linkage_name_id_get(const char *name, uint32_t size, char *id)
{
    if (!check_init())
        return -2;
    if (!name || !id || size == 0) {
        PR_ERR("param is null");
        return -2;
    }
    PR_DEBUG("find id by name:%s ", name);
    char *fixed = nullptr;
    int ret = __scene_linkage_name_fix(name, &fixed);
    if (ret != 0)
        return ret;
    {
        std::lock_guard<std::mutex> g(s_mu);
        void *found = nullptr;
        if (hashmap_get(s_tbl.map, fixed, &found) == 0 && found) {
            name_node *n = (name_node *)found;
            size_t len = strlen(n->rule_id);
            if (len > size - 1)
                len = size - 1;
            memcpy(id, n->rule_id, len);
            id[len] = 0;
            ret = 0;
        } else {
            PR_DEBUG("no exist ");
            ret = -6;
        }
    }
    pal_free(fixed);
    return ret;
}

int scene_linkage_scene_exe_by_name(const char *name)
{
    // Room for a whole id of 20 characters.
    char id[SCENE_NAME_RULE_ID_LEN + 1] = {0};
    int ret = scene_linkage_name_id_get(name, sizeof(id), id);
    if (ret != 0) {
        scene_linkage_seq_log_error(nullptr, SL_LOG_KIND_EXE, ret, "get by name");
        return ret;
    }
    PR_DEBUG("scene exe by name:%s id:%s", name, id);
    scene_linkage_scene_exe_by_id(id);
    return 0;
}

scene_linkage_name_list *scene_linkage_name_list_get(void)
{
    if (!scene_linkage_oneclick_get_name_enable_get()) {
        PR_ERR("[%s] wrong, error !!!", "scene_linkage_oneclick_get_name_enable_get() == TRUE");
        return nullptr;
    }
    if (!check_init())
        return nullptr;
    scene_linkage_name_list *all_rule = (scene_linkage_name_list *)pal_malloc(sizeof(scene_linkage_name_list));
    if (!all_rule) {
        PR_ERR("[%s] wrong, error !!!", "all_rule != NULL");
        return nullptr;
    }
    memset(all_rule, 0, sizeof(*all_rule));
    std::lock_guard<std::mutex> g(s_mu);
    uint32_t hashsize = hashmap_length(s_tbl.map);
    if (hashsize == 0)
        return all_rule;
    all_rule->items = (scene_linkage_name_item **)pal_malloc(sizeof(scene_linkage_name_item *) * hashsize);
    if (!all_rule->items) {
        PR_ERR("[%s] wrong, error !!!", "all_rule->items != NULL");
        pal_free(all_rule);
        return nullptr;
    }
    uint32_t ri = 0;
    for (name_node *n = s_tbl.head; n && ri < hashsize; n = n->next) {
        size_t len = strlen(n->name);
        scene_linkage_name_item *it = (scene_linkage_name_item *)pal_malloc(sizeof(scene_linkage_name_item) + len);
        if (!it) {
            PR_ERR("Malloc Error. ri: %d", (int)ri);
            all_rule->rule_num = ri;
            scene_linkage_name_list_free(all_rule);
            return nullptr;
        }
        memcpy(it->rule_id, n->rule_id, sizeof(it->rule_id));
        memcpy(it->name, n->name, len + 1);
        all_rule->items[ri++] = it;
    }
    all_rule->rule_num = ri;
    if (ri != hashsize)
        PR_ERR("[%s] wrong, error !!!", "hashsize == all_rule->rule_num");
    return all_rule;
}

void scene_linkage_name_list_free(scene_linkage_name_list *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->rule_num; i++)
        pal_free(list->items[i]);
    pal_free(list->items);
    pal_free(list);
}

void scene_linkage_name_notify_cb_set(scene_linkage_name_notify_cb cb)
{
    s_notify_cb = cb;
}

void scene_linkage_name_id_update_notify(void)
{
    PR_INFO("scene_linkage_name_id_update_notify");
    scene_linkage_name_notify_cb cb = s_notify_cb.load();
    if (scene_linkage_oneclick_get_name_enable_get() && cb)
        cb(1);
}

int scene_linkage_cond_act_hook_register(scene_linkage_cond_act_hook hook)
{
    s_cond_act_hook = hook;
    return 0;
}

scene_linkage_cond_act_hook scene_linkage_cond_act_hook_get(void)
{
    return s_cond_act_hook.load();
}

void scene_linkage_name_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_inited.load()) {
        free_all_locked();
        hashmap_free(s_tbl.map);
        s_tbl.map = nullptr;
        s_inited = 0;
    }
    s_name_enable = 0;
    s_notify_cb = nullptr;
    s_cond_act_hook = nullptr;
}
