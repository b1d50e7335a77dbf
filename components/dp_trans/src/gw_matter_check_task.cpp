// The version check task: every 12 hours, on the temporary thread pool, each product in use asks
// the cloud for a newer translation file.
#include "gw_matter_check_task.h"

#include "gw_cntl.h"
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_mana.h"
#include "kora_gw_base_event.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "subdev_sdk_api.h"
#include "thread_pool_temp.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::atomic<int> s_zigbee{0}, s_matter{0};
std::mutex s_mu; // timer and pool handle
TIMER_ID s_timer = nullptr;
GW_THREAD_POOL_TEMP_HDL_S *s_pool = nullptr;
int s_check_event = 0;

void check_run(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    PR_DEBUG("dp_engine check task start 1");
    if (get_gw_active_stat() < 2) {
        PR_NOTICE("Gateway not active, so don't check all dp_engine file version!!!");
        return;
    }
    if (s_zigbee)
        gw_matter_check_all_file(3, TRANS_FILE_PRO_ZIGBEE);
    if (s_matter) {
        gw_matter_check_all_file(6, TRANS_FILE_PRO_BRIDGE);
        gw_matter_check_all_file(3, TRANS_FILE_PRO_BRIDGE);
    }
    PR_NOTICE("dp_engine check task finish");
    gw_event_publish(DP_ENGINE_CHECK_EVENT, &s_check_event);
}

void check_post()
{
    std::lock_guard<std::mutex> g(s_mu);
    PR_DEBUG("dp_engine check tast create.1");
    if (!s_pool) {
        int r = gw_thread_pool_temp_get(&s_pool);
        if (r != 0 || !s_pool) {
            PR_ERR("dp_engine check task fail get thread pool temp handle fail, ret:%d.", r);
            s_pool = nullptr;
            return;
        }
        PR_DEBUG("dp_engine check tast create.2");
    }
    PR_DEBUG("dp_engine check tast create.3");
    gw_thread_pool_temp_add(s_pool, check_run, nullptr);
    PR_DEBUG("dp_engine check tast create finish.");
}

void on_timer(TIMER_ID, void *) { check_post(); }

} // namespace

int gw_matter_check_all_file(int tp, int pro_type)
{
    // One device per product key, read under the sub-device walk, asked after it.
    std::vector<std::string> ids;
    std::set<std::string> keys;
    subdev_node *cursor = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cursor)) {
        if (d->tp != tp)
            continue;
        char key[DP_ENGINE_FILE_KEY_LEN];
        snprintf(key, sizeof key, "%s_%s_%d", d->pk, d->s_id, pro_type);
        if (keys.size() >= DP_ENGINE_CHECK_MAX_PRODUCTS || !keys.insert(key).second)
            continue;
        ids.emplace_back(d->id);
    }
    PR_NOTICE("dp_engine check task all device_type:%d get_file_type:%d num : %d", tp, pro_type, (int)ids.size());
    for (const std::string &id : ids) {
        char key[DP_ENGINE_FILE_KEY_LEN], name[64] = {0};
        int found = 0;
        if (dp_engine_file_key_get(id.c_str(), pro_type, sizeof key, key, &found) != 0) {
            PR_NOTICE("dp_engine local trans_file not exist, %s", key);
            gw_matter_trans_file_cloud_get(id.c_str(), nullptr, name, sizeof name, pro_type);
            continue;
        }
        char ver[TRANS_FILE_VER_LEN] = {0};
        if (gw_matter_trans_file_ver_get(key, ver) != 0) {
            PR_ERR("dp_engine upgrade file_key:%s fail.", key);
            continue;
        }
        gw_matter_trans_file_cloud_get(id.c_str(), ver, name, sizeof name, pro_type);
    }
    return 0;
}

int gw_matter_check_task_init(int enable_zigbee, int enable_matter)
{
    s_zigbee = enable_zigbee;
    s_matter = enable_matter;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_timer && pal_sw_timer_create(on_timer, nullptr, &s_timer) != 0) {
        PR_ERR("dp_engine check task create add_timer fail.");
        s_timer = nullptr;
        return -1;
    }
    if (sys_start_timer(s_timer, DP_ENGINE_CHECK_PERIOD_MS, TIMER_CYCLE) != 0) {
        PR_ERR("dp_engine check task create start_timer fail.");
        return -1;
    }
    PR_NOTICE("dp_engine check task timer start [%d]. enable_zigbee:%d enable_matter:%d.",
              (int)DP_ENGINE_CHECK_PERIOD_MS, enable_zigbee, enable_matter);
    return 0;
}

int gw_matter_check_task_start_once(void)
{
    PR_NOTICE("dp_engine check task start once. enable_zigbee:%d enable_matter:%d.", s_zigbee.load(), s_matter.load());
    check_post();
    return 0;
}
