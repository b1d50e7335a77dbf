// The data-point engine's start: the one-shot initialisation thread that brings the engine's
// modules up in order, the engine status, user functions, a device's file removal and the clean.
#include "gw_matter_check_task.h"
#include "gw_matter_engine.h"

#include "dp_eng_pid_table.h"
#include "gw_dp_eng_special.h"
#include "gw_matter_trans_file_mana.h"
#include "gw_zigbee_bridge.h"
#include "gw_zigbee_transition.h"
#include "kora_matter_eng_inf.h"
#include "kora_matter_file_map.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "subdev_sdk_api.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <atomic>

#define DP_ENGINE_INIT_TASK "dp_eng_init_task"
#define DP_ENGINE_INIT_STACK 10240
#define DP_ENGINE_INIT_PRIO 2
#define DP_ENGINE_PID_ENTRIES 100
#define DP_ENGINE_FUNC_NAME_MAX 64

namespace {

MUTEX_HANDLE g_dp_engine_status_mutex = nullptr;
int s_status = 0;
std::atomic<bool> s_started{false};
THREAD_HANDLE s_init_thread = nullptr;

const matter_mutex_intf kMutexes = {pal_mutex_create_init, pal_mutex_lock, pal_mutex_unlock, pal_mutex_release};

int param_create(const char *dir, int max, int zigbee, int matter, dp_engine_start_param **out)
{
    if (max < 1) {
        PR_ERR("Invalid param");
        return -2;
    }
    dp_engine_start_param *p = (dp_engine_start_param *)pal_calloc(1, sizeof *p);
    if (!p) {
        PR_ERR("Malloc fail");
        return -3;
    }
    if (dir) {
        size_t n = strlen(dir);
        p->trans_file_sto_path = (char *)pal_malloc(n + 1);
        if (!p->trans_file_sto_path) {
            PR_ERR("Malloc fail");
            pal_free(p);
            return -3;
        }
        memcpy(p->trans_file_sto_path, dir, n + 1);
    }
    p->trans_file_sto_max = max;
    p->enable_zigbee = zigbee;
    p->enable_matter = matter;
    *out = p;
    return 0;
}

void param_free(dp_engine_start_param *p)
{
    if (p)
        pal_free(p->trans_file_sto_path);
    pal_free(p);
}

void param_log(const dp_engine_start_param *p)
{
    PR_DEBUG("-------------dp engine start param--------start---");
    PR_DEBUG("trans_file_sto_path : %s", p->trans_file_sto_path ? p->trans_file_sto_path : "NULL");
    PR_DEBUG("trans_file_sto_max  : %d", p->trans_file_sto_max);
    PR_DEBUG("enable_zigbee  : %d", p->enable_zigbee);
    PR_DEBUG("enable_matter  : %d", p->enable_matter);
    PR_DEBUG("-------------dp engine start param--------stop---");
}

void init_body(dp_engine_start_param *p, bool bridge)
{
    if (!bridge)
        param_log(p);
    int r = pal_mutex_create_init(&g_dp_engine_status_mutex);
    if (r != 0) {
        PR_ERR("Create g_dp_engine_status_mutex fail, %d.", r);
        param_free(p);
        return;
    }
    if (bridge)
        param_log(p);
    if (kora_matter_eng_init(&kMutexes) != 0) {
        PR_ERR("dp engine transition module init fail");
        param_free(p);
        return;
    }
    PR_NOTICE("dp engine transition module init success.");
    if (gw_matter_trans_file_init(p->trans_file_sto_path, p->trans_file_sto_max) != 0)
        PR_ERR("dp engine file init fail.");
    else
        PR_NOTICE("dp engine file init success.");
    // The special handlers first: they are the user functions 1001 to 1016 (1015 for a bridge).
    dp_eng_special_register(bridge ? DP_ENG_SPECIAL_NUM - 1 : DP_ENG_SPECIAL_NUM);
    if (p->enable_zigbee)
        gw_zigbee_transition_init();
    dp_eng_pid_table_init(DP_ENGINE_PID_ENTRIES);
    if (!bridge) {
        gw_matter_check_task_init(p->enable_zigbee, p->enable_matter);
        gw_matter_check_task_start_once();
    }
    pal_mutex_lock(g_dp_engine_status_mutex);
    s_status = 1;
    pal_mutex_unlock(g_dp_engine_status_mutex);
    param_free(p);
}

void init_task(void *arg) { init_body((dp_engine_start_param *)arg, false); }
void init_task_bridge(void *arg) { init_body((dp_engine_start_param *)arg, true); }

int start(const char *dir, int max, int zigbee, int matter, bool bridge)
{
    PR_NOTICE(bridge ? "dp_engine bridgeSDK init file_sto_path:%s rcd_max_node:%d enable_zigbee:%d enable_matter:%d<---"
                     : "dp_engine init file_sto_path:%s rcd_max_node:%d enable_zigbee:%d enable_matter:%d<---",
              dir ? dir : "NULL", max, zigbee, matter);
    dp_engine_start_param *p = nullptr;
    int r = param_create(dir, max, zigbee, matter, &p);
    if (r != 0) {
        PR_ERR("_create_dp_engine_start_param fail.");
        return r;
    }
    // One initialisation per process: a second start is refused.
    if (s_started.exchange(true)) {
        PR_ERR("dp_engine already started");
        param_free(p);
        return -1;
    }
    THREAD_CFG_T cfg = {DP_ENGINE_INIT_STACK, DP_ENGINE_INIT_PRIO, DP_ENGINE_INIT_TASK};
    r = pal_thread_create_and_start(&s_init_thread, nullptr, nullptr, bridge ? init_task_bridge : init_task, p, &cfg);
    if (r != 0) {
        PR_ERR(bridge ? "start __dp_engine_bridgeSDK_init_task fails %d" : "start __dp_engine_init_task thread fails %d",
               r);
        s_started = false;
        param_free(p);
        return r;
    }
    return 0;
}

// 1 in *none when no other bound device of the record type has a key beginning with key.
template <class KeyOf> int none_other(const char *dev_id, uint8_t tp, const char *key, KeyOf key_of, int *none)
{
    *none = 1;
    if (!kora_iot_get_dev_if(dev_id)) {
        PR_DEBUG("kora_gw_matter_engine get dev_if fail, %s", dev_id);
        return -1;
    }
    size_t n = strlen(key), idn = strlen(dev_id);
    subdev_node *cursor = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cursor)) {
        if (d->tp != tp || strncmp(d->id, dev_id, idn) == 0)
            continue;
        char other[DP_ENGINE_FILE_KEY_LEN];
        key_of(d, other, sizeof other);
        if (strncmp(other, key, n) == 0) {
            *none = 0;
            break;
        }
    }
    return 0;
}

void type_key_of(const subdev_dev_if *d, int pro_type, char *out, size_t size)
{
    int type = 0;
    gw_zigbee_bridge_type_get(d, &type);
    snprintf(out, size, "%d_%s_%d", type, DP_ENGINE_TYPE_KEY_TEXT, pro_type);
}

} // namespace

int dp_engine_start(const char *dir, int trans_file_sto_max, int enable_zigbee, int enable_matter)
{
    return start(dir, trans_file_sto_max, enable_zigbee, enable_matter, false);
}

int dp_engine_bridgeSDK_start(const char *dir, int trans_file_sto_max, int enable_zigbee, int enable_matter)
{
    return start(dir, trans_file_sto_max, enable_zigbee, enable_matter, true);
}

int dp_engine_status_get(void)
{
    if (!g_dp_engine_status_mutex)
        return 0;
    pal_mutex_lock(g_dp_engine_status_mutex);
    int s = s_status;
    pal_mutex_unlock(g_dp_engine_status_mutex);
    return s;
}

int dp_engine_user_func_reg(const char *name, mt_user_trans_func func)
{
    if (!name || !func) {
        PR_ERR("Invalid param");
        return -1;
    }
    size_t n = strlen(name);
    if (n >= DP_ENGINE_FUNC_NAME_MAX) {
        PR_ERR("dp_engine user reg func_name too long, %d> %d", (int)n, DP_ENGINE_FUNC_NAME_MAX);
        return -1;
    }
    return kora_dp_eng_user_func_register(name, func);
}

int dp_engine_clean_all(void)
{
    kora_dp_eng_file_clear();
    gw_matter_trans_file_clean();
    return 0;
}

int kora_dp_eng_del_device(const char *dev_id, int pro_type)
{
    const subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev) {
        PR_ERR("kora_dp_eng_del_device kora_iot_get_dev_if fail");
        return -1;
    }
    const uint8_t tp = dev->tp;
    char key[DP_ENGINE_FILE_KEY_LEN];
    int found = 0;
    if (dp_engine_file_key_get(dev_id, pro_type, sizeof key, key, &found) != 0)
        return 0;
    int none = 1;
    if (found == 1) {
        int r = none_other(
            dev_id, tp, key,
            [pro_type](const subdev_dev_if *d, char *out, size_t size) {
                snprintf(out, size, "%s_%s_%d", d->pk, d->s_id, pro_type);
            },
            &none);
        if (r != 0) {
            PR_ERR("__check_same_dev_file_key fail.");
            return r;
        }
        if (!none)
            return 0;
        if (pro_type == TRANS_FILE_PRO_ZIGBEE) {
            // The product's pid entry goes with its last device's file.
            mt_des *des = nullptr;
            char pid_key[DP_ENG_PID_KEY_MAX + 1] = {0};
            if (kora_dp_eng_get_z3_des(key, &des) == 0 && dp_engine_des_pid_key_get(des, pid_key, sizeof pid_key) == 0 &&
                dp_eng_pid_table_remove(pid_key) == 0)
                PR_NOTICE("dp_engine remove pid: %s", pid_key);
            kora_dp_eng_mt_des_free(des);
        }
        gw_matter_trans_file_remove(key);
        PR_NOTICE("dp_engine remove file: %s", key);
        if (!(pro_type == TRANS_FILE_PRO_BRIDGE && tp == 3))
            return 0;
        type_key_of(dev, pro_type, key, sizeof key);
    }
    int r = none_other(
        dev_id, tp, key, [pro_type](const subdev_dev_if *d, char *out, size_t size) { type_key_of(d, pro_type, out, size); },
        &none);
    if (r != 0) {
        PR_ERR("__check_same_type_file_key fail.");
        return r;
    }
    if (none) {
        gw_matter_trans_file_remove(key);
        PR_NOTICE("dp_engine remove file: %s", key);
    }
    return 0;
}

int dp_engine_des_pid_key_get(const mt_des *des, char *out, size_t size)
{
    if (!des || !des->basic || !out || size == 0) {
        PR_ERR("Invalid param");
        return -2;
    }
    cJSON *root = cJSON_Parse(des->basic);
    if (!cJSON_IsArray(root)) {
        PR_ERR("dp_engine pid_key json parse fail");
        cJSON_Delete(root);
        return -1;
    }
    int r = -1;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, root)
    {
        if (!cJSON_IsObject(el)) {
            PR_ERR("get pid_key fail 111");
            cJSON_Delete(root);
            return -1;
        }
        const cJSON *keys = cJSON_GetObjectItem(el, "pidKey");
        if (!cJSON_IsArray(keys))
            continue;
        const cJSON *k = nullptr;
        cJSON_ArrayForEach(k, keys)
        {
            if (!cJSON_IsObject(k)) {
                PR_ERR("get pid_key fail 333");
                cJSON_Delete(root);
                return -1;
            }
            const cJSON *str = cJSON_GetObjectItem(k, "str");
            if (cJSON_IsString(str)) {
                snprintf(out, size, "%s", str->valuestring);
                r = 0;
            }
        }
    }
    cJSON_Delete(root);
    if (r != 0)
        PR_ERR("get pid_key fail 444");
    return r;
}

static void des_cmds_print(const mt_des_cmd *cmds, uint8_t num, const char *label)
{
    for (uint8_t i = 0; cmds && i < num; i++) {
        PR_DEBUG("          %s: %d", label, (int)cmds[i].CmdID);
        PR_DEBUG("          param_fmt: %d", cmds[i].fmt_num);
        for (uint8_t j = 0; cmds[i].fmt && j < cmds[i].fmt_num; j++) {
            PR_DEBUG("          param_fmt_len: %d", cmds[i].fmt[j].L);
            PR_DEBUG("          param_fmt_type: %d", cmds[i].fmt[j].T);
        }
    }
}

int dp_engine_des_print(const mt_des *des)
{
    if (!des) {
        PR_ERR("Invalid param");
        return -2;
    }
    PR_DEBUG("basic info          :%s", des->basic ? des->basic : "");
    PR_DEBUG("  ep_cnt         :%d", des->ep_num);
    for (uint8_t e = 0; des->eps && e < des->ep_num; e++) {
        const mt_des_ep *ep = &des->eps[e];
        PR_DEBUG("  epID          :%d", ep->EPID);
        PR_DEBUG("  matterDev     :%d", ep->MTDevID);
        PR_DEBUG("  ClusterCnt    :%d", ep->cluster_num);
        for (uint8_t c = 0; ep->clusters && c < ep->cluster_num; c++) {
            const mt_des_cluster *cl = &ep->clusters[c];
            PR_DEBUG("      ClusterID     :%d", (int)cl->CID);
            PR_DEBUG("      ClusterType   :%d", cl->CType);
            PR_DEBUG("      FeatureMap    :%d", (int)cl->FMap);
            PR_DEBUG("      AttributeCnt:%d", cl->attr_num);
            for (uint8_t a = 0; cl->attrs && a < cl->attr_num; a++)
                PR_DEBUG("          AttrID: %d", (int)cl->attrs[a].AID);
            PR_DEBUG("      in_cmd_cnt:%d", cl->icmd_num);
            des_cmds_print(cl->icmds, cl->icmd_num, "in_cmds");
            PR_DEBUG("      out_cmd_cnt:%d", cl->ocmd_num);
            des_cmds_print(cl->ocmds, cl->ocmd_num, "out_cmds");
        }
    }
    return 0;
}
