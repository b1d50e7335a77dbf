// Test bench of the scene executor: a hand-driven monotonic clock, the real DP engine with the
// gateway and a few user devices (door A, light B, sensor C...) whose DP commands are recorded at
// the gateway's object-command slot, the sub-device services table filled with a small device
// list, and the executor started on its pool thread. Helpers load rules, report DPs through the
// DP engine and wait until the clock's due timers, the pool thread and the command queue are idle.
#pragma once

#include "dev_cntl.h"
#include "gateway_identity_fixture.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_sta_cond.h"
#include "scene_linkage_scene_name.h"
#include "scene_linkage_svc.h"
#include "sched_test_util.h"
#include "smart_frame.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sxe {

inline std::atomic<uint64_t> g_now{0};
inline uint64_t fake_clock() { return g_now.load(); }

inline const char *kGwId = "gw0000000001";

// DP 1 bool, 2 value 0..1000, 3 string, 4 enum, 5 bitmap.
inline const char *kSchema = R"([
 {"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":1000}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":64}},
 {"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},
 {"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":8}}
])";

struct Bench {
    std::mutex mu;
    std::vector<std::string> cmds; // "src=3 cid=B 1:b1" per scene command at the command slot
    std::map<std::string, DEV_CNTL_N_S *> devs;
    std::set<std::string> offline;
    std::vector<std::string> sync_pushes; // "gw/dev/dp"
    uint16_t fence_id = 0;
};
inline Bench *g_bench;

inline std::string cmd_text(const recv_obj_dp_cmd *c)
{
    std::string s = "src=" + std::to_string(c->cmd_tp) + " cid=" + (c->cid ? c->cid : "-");
    for (uint32_t i = 0; i < c->dps_cnt; i++) {
        const obj_dp_data &d = c->dps[i];
        s += " " + std::to_string(d.dpid) + ":";
        switch (d.type) {
        case PROP_BOOL: s += "b" + std::to_string(d.value.dp_bool); break;
        case PROP_VALUE: s += "v" + std::to_string(d.value.dp_value); break;
        case PROP_STR: s += std::string("s") + d.value.dp_str; break;
        case PROP_ENUM: s += "e" + std::to_string(d.value.dp_enum); break;
        default: s += "?"; break;
        }
    }
    return s;
}

// The DP engine also resends unconfirmed commands (source 4); only the scene's own are kept.
inline void obj_cmd_slot(const void *cmd)
{
    const recv_obj_dp_cmd *c = (const recv_obj_dp_cmd *)cmd;
    if (c->cmd_tp != DP_CMD_SCENE_LINKAGE)
        return;
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->cmds.push_back(cmd_text(c));
}

inline DEV_CNTL_N_S *dev_cntl(const char *id)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    auto it = g_bench->devs.find(id);
    return it == g_bench->devs.end() ? nullptr : it->second;
}

inline int svc_is_bound(const char *id) { return dev_cntl(id) != nullptr; }
inline int svc_online(const char *id, int *online)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    *online = g_bench->devs.count(id) && !g_bench->offline.count(id);
    return 0;
}
inline int svc_sync_init() { return 0; }
inline int svc_push_dp(const char *gw, const char *dev, uint8_t dp)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->sync_pushes.push_back(std::string(gw ? gw : "") + "/" + dev + "/" + std::to_string(dp));
    return 0;
}
inline scene_linkage_dp_sync_cb g_sync_cb = nullptr;
inline int svc_cb_reg(scene_linkage_dp_sync_cb cb)
{
    g_sync_cb = cb;
    return 0;
}

inline void dev_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg)
{
    std::vector<DEV_CNTL_N_S *> all;
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        for (auto &d : g_bench->devs)
            all.push_back(d.second);
    }
    for (auto *d : all)
        cb(d, arg);
}
inline int dev_online(DEV_CNTL_N_S *) { return 1; }
inline uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
inline int bound(const char *id) { return svc_is_bound(id); }

inline int send_cmd(sf_dp_cmd_desc *desc) { return sf_send_gw_dev_cmd(desc); }

inline scene_linkage_subdev_svc full_svc()
{
    scene_linkage_subdev_svc svc = {};
    svc.dev_is_bound = svc_is_bound;
    svc.dev_online_get = svc_online;
    svc.dp_sync_init = svc_sync_init;
    svc.dp_sync_push_dp = svc_push_dp;
    svc.dp_sync_cond_cb_reg = svc_cb_reg;
    return svc;
}

inline void fence_cb(GW_UNI_MSG_S *msg) { kora_hal_semaphore_post((SEM_HANDLE)msg->data); }

// Waits until everything queued on the scene pool thread before the call has run.
inline void pool_fence()
{
    SEM_HANDLE sem = nullptr;
    ASSERT_EQ(0, kora_hal_semaphore_create_init(&sem, 0, 1));
    ASSERT_EQ(0, gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), g_bench->fence_id, sem, 0));
    ASSERT_EQ(0, kora_hal_semaphore_wait(sem, 20000));
    pal_semaphore_release(sem);
}

inline void drain_highpri() { sched_test::drain_queue(WORKQ_HIGHTPRI); }

inline TIMER_ID g_fence_tm = nullptr;
inline void timer_fence_cb(TIMER_ID, void *arg) { kora_hal_semaphore_post((SEM_HANDLE)arg); }

// Lets every software timer due by now fire (a timer due exactly now may come after the fence:
// tests move the clock past due times, never onto them), then runs the pool thread and the
// command queue dry.
inline void settle()
{
    SEM_HANDLE sem = nullptr;
    ASSERT_EQ(0, kora_hal_semaphore_create_init(&sem, 0, 1));
    if (g_fence_tm)
        pal_sw_timer_delete(g_fence_tm);
    ASSERT_EQ(0, pal_sw_timer_create(timer_fence_cb, sem, &g_fence_tm));
    ASSERT_EQ(0, sys_start_timer(g_fence_tm, 0, TIMER_ONCE));
    ASSERT_EQ(0, kora_hal_semaphore_wait(sem, 20000));
    pal_sw_timer_delete(g_fence_tm);
    g_fence_tm = nullptr;
    pal_semaphore_release(sem);
    for (int i = 0; i < 3; i++) {
        pool_fence();
        drain_highpri();
    }
}

inline void advance(uint64_t ms)
{
    g_now += ms;
    settle();
}

inline void add_dev(const char *id)
{
    DEV_CNTL_N_S *d = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(id, kSchema, &d));
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->devs[id] = d;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_now = pal_system_get_millisecond() + 1000000;
        uni_time_set_ms_clock(fake_clock);
        sched_test::LogCapture::get();
        uni_set_time_zone_seconds(0);
        g_bench = new Bench;
        fx::GatewayIdentity ident;
        ident.inited = 1;
        ident.dev_id = kGwId;
        ident.active_stat = 2;
        fx::set_gateway_identity(ident);
        DEV_CNTL_N_S *own = nullptr;
        ASSERT_EQ(0, gw_create_dev_cntl(kGwId, kSchema, &own));
        set_gw_dev_cntl(own);
        for (const char *id : {"A", "B", "C", "D", "E"})
            add_dev(id);
        kora_devos_set_dp_adapter_cb(dev_cntl);
        GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
        cbs.dev_obj_dp_cb = obj_cmd_slot;
        kora_devos_set_gw_cbs(&cbs);
        ASSERT_EQ(0, smart_frame_init());
        sf_dev_ops dops = {dev_each, dev_online, interval, bound};
        ASSERT_EQ(0, sf_reg_dev_ops(&dops));
        gw_dp_cmd_ops ops = {send_cmd, nullptr};
        gw_base_set_dp_cmd_ops(&ops);
        scene_linkage_subdev_svc svc = full_svc();
        scene_linkage_subdev_svc_set(&svc);
        ASSERT_EQ(0, scene_linkage_base_init());
        ASSERT_EQ(0, scene_linkage_name_init());
        ASSERT_EQ(0, scene_linkage_dp_detect_init());
        ASSERT_EQ(0, scene_linkage_rule_exe_init());
        ASSERT_EQ(0, scene_linkage_rule_sta_cond_init());
        ASSERT_EQ(0, gw_thread_pool_reg_msgcb(scene_linkage_base_get_hdl(), fence_cb, &g_bench->fence_id));
    }
};

// Parses the rule and hands it to the executor.
inline void load(const std::string &text, uint8_t type = 0)
{
    scene_linkage *rule = nullptr;
    char id[21] = {0};
    ASSERT_EQ(0, __scene_linkage_parse_and_add_2_mag(text.c_str(), type, 0, id, &rule, nullptr)) << text;
    ASSERT_NE(nullptr, rule) << text;
    ASSERT_EQ(0, scene_linkage_rule_update_single(rule, type));
    settle();
}

// Reports the DPs of a device through the DP engine, as its driver would.
inline void report(const char *dev, const std::vector<obj_dp_data> &dps)
{
    obj_dp_rept r = {};
    r.dev_id = dev;
    r.dps = dps.data();
    r.dps_cnt = (uint32_t)dps.size();
    r.force_send = 1;
    qx_dp_report(DP_REPT_OBJ, &r);
    settle();
}

inline obj_dp_data dp_bool(uint8_t id, bool v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_BOOL;
    d.value.dp_bool = v;
    return d;
}

inline obj_dp_data dp_value(uint8_t id, int v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_VALUE;
    d.value.dp_value = v;
    return d;
}

inline obj_dp_data dp_str(uint8_t id, const char *v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_STR;
    d.value.dp_str = (char *)v;
    return d;
}

inline std::vector<std::string> take_cmds()
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    std::vector<std::string> out;
    out.swap(g_bench->cmds);
    return out;
}

inline void clear_all_rules()
{
    scene_linkage_rule_delete_all(0);
    scene_linkage_rule_delete_all(1);
    settle();
    take_cmds();
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->sync_pushes.clear();
    g_bench->offline.clear();
}

// Rule texts.
inline std::string dp_cond(const char *dev, int dp, const char *op, const char *val, int trigger = 2)
{
    return std::string(R"({"condType":1,"entityType":1,"trigger":)") + std::to_string(trigger) + R"(,"nodeId":")" + dev +
           R"(","expr":[["$dp)" + std::to_string(dp) + R"(",")" + op + R"(",)" + val + "]]}";
}

inline std::string issue(const char *dev, const char *dps)
{
    return std::string(R"({"actionExecutor":"dpIssue","nodeId":")") + dev + R"(","executorProperty":)" + dps + "}";
}

inline std::string rule(const char *id, const std::string &conds, const std::string &acts, const std::string &extra = "",
                        int match = 2)
{
    std::string s = std::string(R"({"id":")") + id + "\"";
    if (!conds.empty())
        s += ",\"matchType\":" + std::to_string(match) + ",\"conditions\":[" + conds + "]";
    if (!extra.empty())
        s += "," + extra;
    return s + ",\"actions\":[" + acts + "]}";
}

} // namespace sxe
