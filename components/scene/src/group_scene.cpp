// Group scenes: start and storage reset.
#include "group_scene.h"

#include "base_event.h"
#include "group_scene_serve.h"
#include "pal_log.h"

#include <atomic>

namespace {
std::atomic<int> s_inited{0};
}

int group_scene_init(const char *sto_path)
{
    if (!sto_path)
        return -2;
    int expected = 0;
    if (!s_inited.compare_exchange_strong(expected, 1))
        return 0;
    PR_DEBUG("group scene init");
    return 0;
}

int group_scene_is_inited(void)
{
    return s_inited.load();
}

int group_scene_sto_reset(void)
{
    group_scene_serve_reset();
    qx_publish_event(GRP_SCE_EVT_STO, nullptr);
    return 0;
}

void group_scene_deinit(void)
{
    s_inited = 0;
}
