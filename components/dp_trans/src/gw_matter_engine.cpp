// The data-point engine's front: a device's file keys, its binding to its translation file with
// the failed keys of the last 300 s, and the bridge callbacks. One lock serialises the binds and
// the failed-key table.
#include "gw_matter_engine.h"

#include "gw_matter_trans_file_mana.h"
#include "gw_zigbee_bridge.h"
#include "kora_matter_eng_inf.h"
#include "kora_matter_file_map.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

struct fail_key {
    uint32_t time; // POSIX seconds, 0 when free
    char key[DP_ENGINE_FILE_KEY_LEN];
};

std::recursive_mutex s_bind_mu;
fail_key s_fail[DP_ENGINE_FAIL_KEY_NUM];
dp_engine_bridge_cb s_bridge_cb = {};

// Seconds since a stamp; a stamp in the future (the clock went back) is taken as now.
uint32_t age_of(uint32_t &stamp, uint32_t now)
{
    if (stamp > now)
        stamp = now;
    return now - stamp;
}

void product_key(const subdev_dev_if *dev, int pro_type, char *out, uint32_t size)
{
    snprintf(out, size, "%s_%s_%d", dev->pk, dev->s_id, pro_type);
}

} // namespace

int dp_engine_fail_key_check(const char *key)
{
    std::lock_guard<std::recursive_mutex> g(s_bind_mu);
    uint32_t now = uni_time_get_posix();
    size_t n = strlen(key);
    for (fail_key &f : s_fail) {
        if (!f.time || strncmp(f.key, key, n) != 0)
            continue;
        uint32_t age = age_of(f.time, now);
        if (age < DP_ENGINE_FAIL_KEY_S) {
            PR_NOTICE("dp_engine not request %s %d < %d", key, (int)age, DP_ENGINE_FAIL_KEY_S);
            return 1;
        }
        memset(&f, 0, sizeof f);
    }
    return 0;
}

void dp_engine_fail_key_add(const char *key)
{
    std::lock_guard<std::recursive_mutex> g(s_bind_mu);
    uint32_t now = uni_time_get_posix();
    for (fail_key &f : s_fail)
        if (!f.time || age_of(f.time, now) >= DP_ENGINE_FAIL_KEY_S) {
            f.time = now ? now : 1;
            snprintf(f.key, sizeof f.key, "%s", key);
            return;
        }
}

void dp_engine_fail_key_reset(void)
{
    std::lock_guard<std::recursive_mutex> g(s_bind_mu);
    memset(s_fail, 0, sizeof s_fail);
}

int dp_engine_bridge_cb_reg(const dp_engine_bridge_cb *cb)
{
    if (!cb) {
        PR_ERR("Invalid param");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> g(s_bind_mu);
    s_bridge_cb = *cb;
    return 0;
}

dp_engine_bridge_cb dp_engine_bridge_cb_get(void)
{
    std::lock_guard<std::recursive_mutex> g(s_bind_mu);
    return s_bridge_cb;
}

int dp_engine_file_key_get(const char *dev_id, int pro_type, uint32_t size, char *key, int *found)
{
    if (!dev_id || !key || !found || size == 0) {
        PR_ERR("Invalid param");
        return -2;
    }
    *found = 0;
    const subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
    if (!dev) {
        PR_ERR("kora_iot_get_dev_if fail, %s", dev_id);
        return -1;
    }
    product_key(dev, pro_type, key, size);
    if (gw_matter_trans_file_exist(dev->pk, dev->s_id, pro_type) == 1) {
        PR_DEBUG("dp_engine get file_key: %s", key);
        *found = 1;
        return 0;
    }
    if (dev->tp == 3 && pro_type == TRANS_FILE_PRO_BRIDGE) {
        int type = 0;
        gw_zigbee_bridge_type_get(dev, &type);
        char tk[DP_ENGINE_FILE_KEY_LEN];
        snprintf(tk, sizeof tk, "%d_%s_%d", type, DP_ENGINE_TYPE_KEY_TEXT, pro_type);
        if (kora_dp_eng_file_exist(tk) == 1) {
            snprintf(key, size, "%s", tk);
            *found = 2;
            return 0;
        }
    }
    return -1;
}

int dp_engine_dev_file_bind(const char *dev_id, int pro_type)
{
    if (!dev_id) {
        PR_ERR("Invalid param");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> g(s_bind_mu);
    const subdev_dev_if *dev = kora_iot_get_dev_if(dev_id);
    if (!dev) {
        PR_ERR("kora_iot_get_dev_if fail, %s", dev_id);
        return -1;
    }
    char key1[DP_ENGINE_FILE_KEY_LEN], key2[DP_ENGINE_FILE_KEY_LEN] = {0};
    product_key(dev, pro_type, key1, sizeof key1);
    const uint8_t tp = dev->tp;
    if (tp == 3 && pro_type == TRANS_FILE_PRO_BRIDGE) {
        int type = 0;
        if (gw_zigbee_bridge_type_get(dev, &type) != 0)
            return -1;
        snprintf(key2, sizeof key2, "%d_%s_%d", type, DP_ENGINE_TYPE_KEY_TEXT, pro_type);
    }
    char key[DP_ENGINE_FILE_KEY_LEN];
    int found = 0;
    dp_engine_file_key_get(dev_id, pro_type, sizeof key, key, &found);
    if (found == 1) {
        PR_NOTICE("dp_engine trans_file already exist.id:%s file_key:%s ", dev_id, key);
    } else {
        bool request = !dp_engine_fail_key_check(key1);
        if (request && key2[0]) {
            request = !dp_engine_fail_key_check(key2);
            PR_DEBUG("dp_engine _check_if_failKey_exist file_key_1:%s request_flag TRUE. file_key_2:%s request_flag %s",
                     key1, key2, request ? "TRUE" : "FALSE");
        }
        if (request) {
            char name[64] = {0};
            int r = gw_matter_trans_file_cloud_get(dev_id, nullptr, name, sizeof name, pro_type);
            if (r == DP_ENGINE_FILE_NO_UPGRADE || r == DP_ENGINE_FILE_LOCAL_SKIP) {
                PR_NOTICE("dp_engine need not download again.");
            } else if (r != 0) {
                PR_ERR("dp_engine device join bind success, but get trans_file fail.");
                dp_engine_fail_key_add(key1);
                if (key2[0])
                    dp_engine_fail_key_add(key2);
                return r;
            }
            char *kp = nullptr, *ver = nullptr;
            int c = gw_matter_trans_file_name_check(name, &kp, &ver, pro_type);
            if (c != 0) {
                PR_ERR("dp_engine check trans_file format fail, %s", name);
                return c;
            }
            snprintf(key, sizeof key, "%s_%d", kp, pro_type);
            pal_free(kp);
            pal_free(ver);
        }
    }
    if (pro_type == TRANS_FILE_PRO_BRIDGE && s_bridge_cb.des_cb) {
        mt_des *des = nullptr;
        int r = kora_dp_eng_get_z3_des(key, &des);
        if (r != 0) {
            PR_ERR("kora_dp_eng_get_mt_des fail.%d", r);
            return 0;
        }
        PR_DEBUG("dp_engine bridge_dev_type:%d ,dev_id:%s", (int)tp, dev_id);
        snprintf(des->dev_id, sizeof des->dev_id, "%s", dev_id);
        s_bridge_cb.des_cb(des);
        kora_dp_eng_mt_des_free(des);
    }
    return 0;
}

int gw_zigbee_bridge_dev_file_bind(const char *dev_id)
{
    return dp_engine_dev_file_bind(dev_id, TRANS_FILE_PRO_BRIDGE);
}
