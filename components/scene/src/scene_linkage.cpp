// Scene linkage: start-up.
#include "scene_linkage.h"

#include "pal_log.h"
#include "gw_base.h"
#include "lan_scene_linkage.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_offline_exe_cntl.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_parse.h"
#include "scene_linkage_rule_sta_cond.h"
#include "scene_linkage_rule_sync.h"
#include "scene_linkage_scene_name.h"
#include "scene_linkage_seq_log_upload.h"
#include "scene_linkage_storage.h"

#include <stdlib.h>

#include <atomic>

namespace {
std::atomic<int> s_linkage_inited{0};
} // namespace

int scene_linkage_init(void)
{
    if (s_linkage_inited.load()) {
        PR_NOTICE("the scene linkage is inited");
        return 0;
    }
    PR_DEBUG("scene linkage init, sync cloud:%d", scene_linkage_get_init_sync_cloud());
    // The rule sync hands fetched rules to the executor through its table.
    scene_linkage_rule_sync_exe_ops exe_ops = {};
    exe_ops.update_single = scene_linkage_rule_update_single;
    exe_ops.delete_single = scene_linkage_rule_delete_single;
    exe_ops.update_all = scene_linkage_rule_update_all;
    exe_ops.delete_all = scene_linkage_rule_delete_all;
    scene_linkage_rule_sync_exe_ops_set(&exe_ops);
    struct {
        const char *name;
        int (*fn)(void);
    } steps[] = {
        {"scene_linkage_base_init", scene_linkage_base_init},
        {"scene_linkage_name_init", scene_linkage_name_init},
        {"scene_linkage_storage_init", scene_linkage_storage_init},
        {"scene_linkage_dp_detect_init", scene_linkage_dp_detect_init},
        {"scene_linkage_rule_parse_init", scene_linkage_rule_parse_init},
        {"scene_linkage_rule_exe_init", scene_linkage_rule_exe_init},
        {"scene_linkage_rule_sta_cond_init", scene_linkage_rule_sta_cond_init},
        {"scene_linkage_rule_sync_init", scene_linkage_rule_sync_init},
    };
    for (auto &st : steps) {
        int ret = st.fn();
        if (ret != 0) {
            PR_ERR("call %s return %d", st.name, ret);
            return ret;
        }
    }
    if (gw_base_get_param(GW_BASE_PARAM_LAN_MULTI_GW)) {
        struct {
            const char *name;
            int (*fn)(void);
        } lan_steps[] = {
            {"scene_linkage_lan_cmd_init", scene_linkage_lan_cmd_init},
            {"scene_linkage_mq_init", scene_linkage_mq_init},
            {"scene_linkage_seq_log_init", scene_linkage_seq_log_init},
            {"scene_linkage_offline_exe_cntl_init", scene_linkage_offline_exe_cntl_init},
        };
        for (auto &st : lan_steps) {
            int ret = st.fn();
            if (ret != 0) {
                PR_ERR("call %s return %d", st.name, ret);
                return ret;
            }
        }
    }
    s_linkage_inited = 1;
    return 0;
}

int scene_linkage_is_inited(void)
{
    return s_linkage_inited.load();
}

void scene_linkage_deinit(void)
{
    scene_linkage_rule_sync_deinit();
    s_linkage_inited = 0;
}
