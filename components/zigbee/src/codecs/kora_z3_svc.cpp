// Services of the gateway core for the DP codecs, in the least form the codecs need: descriptor
// tests, the DP report path with its hooks, the DP-endpoint lookup, the DP group send and the
// scene-endpoint list. The built-in DP layout table, the XM model table and the private and
// standard-reliable frame encoders are not held here.
#include "kora_z3_svc.h"

#include "kora_iot_com_api.h"
#include "kora_z3_attr.h"
#include "kora_z3_msg.h"
#include "kora_z3_codec.h"
#include "kora_z3_grp_scene.h"
#include "kora_z3_sce_switch.h"
#include "kora_z3_uplink.h"
#include "kora_zigbee_api.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_hook_mu;
z3_app_report_hooks s_hooks = {nullptr, nullptr, nullptr};
std::atomic<uint32_t> s_xm_uddd{0};


z3_app_report_hooks hooks()
{
    std::lock_guard<std::mutex> g(s_hook_mu);
    return s_hooks;
}


// The uplink entry's codec slot: a frame of a registered device to the codecs by profile.
int codec_report(const z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *data, uint32_t len)
{
    z3_zcl_msg m = *msg;
    m.dp_id = 0;
    m.data = (uint8_t *)data;
    if (m.data_len > len)
        m.data_len = (uint16_t)len;
    kora_z3_data_report_by_profile(&m, dev_id, uddd, data, (uint16_t)len);
    return 0;
}

// The power-configuration slot: the battery DP of every device kind, decided before the type codecs.
int power_cfg_report(const z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *data)
{
    z3_zcl_msg m = *msg;
    m.dp_id = 0;
    m.data = (uint8_t *)data;
    kora_z3_zcl_query_type_get(&m, data, m.data_len);
    kora_z3_data_report_power_cfg(&m, dev_id, uddd, data);
    return 0;
}

} // namespace

// The engineering-mode bindings of composite switches go through the scene-switch codec.
static int composite_dp_send(uint32_t uddd, const recv_raw_dp_cmd *cmd, int kind, z3_zcl_msg *msg)
{
    void *p = (void *)cmd;
    return kora_z3_DevDataDown_SceneSwitch(uddd, &p, (uint8_t)kind, msg);
}

void kora_z3_svc_init(void)
{
    static const z3_sce_switch_ops sw = {composite_dp_send};
    kora_z3_sce_switch_set_ops(&sw);
    z3_uplink_ops up = kora_z3_uplink_get_ops();
    up.data_report_by_profile = codec_report;
    up.power_cfg_report = power_cfg_report;
    kora_z3_uplink_set_ops(&up);
}

int kora_z3_uddd2_ep_bcast(uint32_t uddd2) { return (uddd2 >> 30) & 1; }

int kora_z3_dp_is_private_range(uint32_t uddd, uint8_t dpid)
{
    uint8_t tp = (uint8_t)(uddd >> 8);
    if (((uddd >> 16) & 0xF) == 0 && (tp == 11 || tp == 12))
        return (dpid >= 81 && dpid <= 88) || (dpid >= 93 && dpid <= 199);
    return dpid >= 81 && dpid <= 199;
}

int kora_z3_uddd_is_xm_model(uint32_t uddd)
{
    uint32_t x = s_xm_uddd.load();
    return x && (x & 0xFFFFF) == (uddd & 0xFFFFF);
}
void kora_z3_xm_model_set_for_test(uint32_t uddd) { s_xm_uddd = uddd; }

void kora_z3_app_report_hooks_set(const z3_app_report_hooks *h)
{
    std::lock_guard<std::mutex> g(s_hook_mu);
    if (h)
        s_hooks = *h;
    else
        memset(&s_hooks, 0, sizeof s_hooks);
}

z3_app_report_hooks kora_z3_app_report_hooks_get(void) { return hooks(); }

int kora_z3_dev_dp_stat_report(const char *dev_id, const obj_dp_data *dp)
{
    if (!dev_id || !dp)
        return -2;
    z3_app_report_hooks h = hooks();
    if (h.stat)
        h.stat(dev_id, dp);
    return dev_report_dp_stat_sync_extend(dev_id, dp, 1, 3, 0);
}







int kora_z3_sce_obj_dp_save(const char *dev_id, const obj_dp_data *dp) { return dev_id && dp ? 0 : -2; }
int kora_z3_sce_raw_dp_save(const char *dev_id, const recv_raw_dp_cmd *cmd) { return dev_id && cmd ? 0 : -2; }

int kora_z3_std_dp15_data_down(uint32_t uddd2, uint8_t kind, void **cmd, uint8_t *buf, z3_zcl_msg *msg)
{
    if (kind != 0 || !kora_z3_uddd2_scene_e000_support(uddd2) || !cmd || !*cmd || !msg || !buf)
        return -4;
    const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
    if (raw->dpid != 15) {
        PR_DEBUG("don't support dp.");
        return -4;
    }
    PR_DEBUG("Standart DP15 Data Down Send.");
    if (raw->len > 128)
        return -1;
    memcpy(buf, raw->data, raw->len);
    msg->cluster_id = 0xE000;
    msg->cmd_type = 2;
    msg->cmd_id = 0xE1;
    msg->src_endpoint = 1;
    msg->dst_endpoint = 1;
    msg->data = buf;
    msg->data_len = (uint16_t)raw->len;
    return kora_z3_zcl_send(msg) == 0 ? 0 : -1;
}

uint32_t kora_z3_sce_list_get(const char *dev_id, uint8_t *eps)
{
    uint8_t all[Z3_SCE_EP_MAX];
    uint32_t n = 0;
    if (!dev_id || kora_z3_sce_cache_eps(dev_id, all, &n) != 0)
        return 0;
    if (eps)
        memcpy(eps, all, n);
    return n;
}
