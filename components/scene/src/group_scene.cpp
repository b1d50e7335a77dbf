// Group scenes: start and the wipe of the stored data.
#include "group_scene.h"

#include "group_scene_base.h"
#include "group_scene_cmd.h"
#include "group_scene_sto.h"
#include "pal_log.h"

#include <atomic>

namespace {
std::atomic<int> s_inited{0};
}

int group_scene_init(const char *sto_path)
{
    if (!sto_path)
        return -2;
    if (s_inited.load())
        return 0;
    int r = group_scene_base_init();
    if (r != 0) {
        PR_ERR("group_scene_base_init %d", r);
        return r;
    }
    group_scene_serve_sto_path_set(sto_path);
    r = group_scene_core_init(sto_path);
    if (r != 0) {
        PR_ERR("group_scene_core_init %d", r);
        return r;
    }
    r = group_scene_cmd_init();
    if (r != 0) {
        PR_ERR("group_scene_cmd_init %d", r);
        return r;
    }
    r = group_scene_mq_init();
    if (r != 0) {
        PR_ERR("group_scene_mq_init %d", r);
        return r;
    }
    s_inited = 1;
    return 0;
}

int group_scene_is_inited(void)
{
    return s_inited.load();
}

int group_scene_clear_all(void)
{
    group_scene_sto_grp_clear();
    group_scene_sto_scene_clear();
    clear_group_scene_file();
    return 0;
}

void group_scene_deinit(void)
{
    s_inited = 0;
}
