// Scheduling of the local group relation fetch.
#include "group_scene_relation.h"

#include "pal_log.h"
#include "pal_sw_timer.h"
#include "uni_utilities.h"

#include <atomic>
#include <mutex>

namespace {

#define RELATION_DELAY_MS 10000u
#define RELATION_SPREAD 5u

std::mutex s_mu;
TIMER_ID s_tm = nullptr;
std::atomic<int> s_posts{0};

void relation_fetch(TIMER_ID, void *)
{
    // The fetch of the Bluetooth group relation runs here once the group-scene core provides it.
    PR_DEBUG("group relation fetch due");
}

} // namespace

void group_scene_serve_relation_get_schedule(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_tm && pal_sw_timer_create(relation_fetch, nullptr, &s_tm) != 0) {
        PR_ERR("relation timer create fail");
        s_tm = nullptr;
        return;
    }
    if (pal_sw_timer_is_running(s_tm))
        return;
    uint32_t ms = RELATION_DELAY_MS + 1000u * uni_random_range(RELATION_SPREAD);
    int r = sys_start_timer(s_tm, ms, 0);
    if (r != 0)
        PR_ERR("relation timer start fail:%d", r);
}

int group_scene_serve_relation_get_post(void)
{
    s_posts++;
    PR_DEBUG("group relation fetch posted");
    return 0;
}

int group_scene_serve_relation_get_post_count(void)
{
    return s_posts.load();
}

int group_scene_serve_relation_get_pending(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_tm && pal_sw_timer_is_running(s_tm) ? 1 : 0;
}

void group_scene_serve_relation_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_tm)
        pal_sw_timer_delete(s_tm);
    s_tm = nullptr;
    s_posts = 0;
}
