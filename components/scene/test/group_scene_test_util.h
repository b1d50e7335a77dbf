// Helpers of the group-scene tests: a driven monotonic clock, the key-value store of a temporary
// root, device records with DP schemas, the application's DP query callback that records the
// queries, and event counts.
#pragma once

#include "base_event.h"
#include "dev_cntl.h"
#include "group_scene.h"
#include "group_scene_base.h"
#include "group_scene_query.h"
#include "group_scene_serve.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gst {

inline std::atomic<uint64_t> &clock_ms()
{
    static std::atomic<uint64_t> v{1000000};
    return v;
}
inline uint64_t read_clock() { return clock_ms().load(); }
inline void advance_ms(uint64_t ms) { clock_ms() += ms; }
// The serve thread's sleep on the driven clock.
inline void sleep_on_clock(uint32_t ms) { advance_ms(ms); }

// Devices known to the gateway, each with its DP records.
inline std::map<std::string, DEV_CNTL_N_S *> &devices()
{
    static std::map<std::string, DEV_CNTL_N_S *> d;
    return d;
}
inline DEV_CNTL_N_S *lookup(const char *id)
{
    auto it = devices().find(id);
    return it == devices().end() ? nullptr : it->second;
}
// A device whose DPs are read-write booleans, except those listed read-only.
inline void add_device(const std::string &id, std::vector<int> dps, std::vector<int> ro = {})
{
    std::string schema = "[";
    for (size_t i = 0; i < dps.size(); i++) {
        bool is_ro = false;
        for (int r : ro)
            is_ro |= r == dps[i];
        schema += (i ? "," : "") + std::string("{\"id\":") + std::to_string(dps[i]) + ",\"mode\":\"" +
                  (is_ro ? "ro" : "rw") + "\",\"property\":{\"type\":\"bool\"}}";
    }
    schema += "]";
    DEV_CNTL_N_S *d = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(id.c_str(), schema.c_str(), &d));
    devices()[id] = d;
}
inline void clear_devices()
{
    for (auto &d : devices())
        gw_free_dev_cntl(d.second);
    devices().clear();
}
// The device reports the DP now (the DP engine stamps the report time).
inline void report(const std::string &id, uint8_t dp)
{
    DP_CNTL_S *c = sf_get_dp_cntl(id.c_str(), dp);
    ASSERT_NE(nullptr, c);
    c->rept_time = (uint32_t)read_clock();
}

// Queries handed to the application: "dev:dp,dp".
inline std::mutex &q_mu()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::string> &queries()
{
    static std::vector<std::string> v;
    return v;
}
// The driven clock at each query.
inline std::vector<uint64_t> &query_times()
{
    static std::vector<uint64_t> v;
    return v;
}
inline void app_query(const void *q)
{
    const recv_dp_query *r = (const recv_dp_query *)q;
    std::string s = std::string(r->cid) + ":";
    for (uint32_t i = 0; i < r->cnt; i++)
        s += (i ? "," : "") + std::to_string(r->dpid[i]);
    std::lock_guard<std::mutex> g(q_mu());
    queries().push_back(s);
    query_times().push_back(read_clock());
}
inline std::vector<std::string> take_queries()
{
    std::lock_guard<std::mutex> g(q_mu());
    std::vector<std::string> v;
    v.swap(queries());
    query_times().clear();
    return v;
}

// Sub-device types of the test's devices (missing: not bound).
inline std::map<std::string, uint8_t> &dev_types()
{
    static std::map<std::string, uint8_t> t;
    return t;
}
inline int dev_tp(const char *id, uint8_t *tp)
{
    auto it = dev_types().find(id);
    if (it == dev_types().end())
        return -6;
    *tp = it->second;
    return 0;
}

inline std::atomic<int> &sto_events()
{
    static std::atomic<int> n{0};
    return n;
}

// Brings up the runtime once per process on the driven clock.
inline void runtime_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    uni_time_set_ms_clock(read_clock);
    qx_subscribe_event(GRP_SCE_EVT_STO, "grp_sce_test", [](void *) { sto_events()++; return 0; },
                       SUBSCRIBE_TYPE_NORMAL);
}

// The table files' folder "/data" in a temporary root with the key-value store open, the serve
// core started without its thread, known devices and the recording DP query callback.
class GrpSceEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_once();
        mkdir(root_.at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        set_gw_dev_id("gwself0001");
        set_gw_inited(1);
        get_gw_cntl()->get_subdev_cntl = lookup;
        get_gw_cntl()->cbs.dev_dp_query_cb = app_query;
        scene_linkage_subdev_svc svc = {};
        svc.gw_subdev_get_dev_tp = dev_tp;
        scene_linkage_subdev_svc_set(&svc);
        group_scene_serve_sleep_fn_set(sleep_on_clock);
        group_scene_serve_thread_enable(0);
        take_queries();
    }
    void TearDown() override
    {
        group_scene_serve_deinit();
        group_scene_query_deinit();
        group_scene_base_deinit();
        scene_linkage_subdev_svc_set(nullptr);
        get_gw_cntl()->cbs.dev_dp_query_cb = nullptr;
        clear_devices();
        dev_types().clear();
        ws_db_uninit();
    }
    void start() { ASSERT_EQ(0, group_scene_core_init("/data")); }
    // A restart of the process: the table is read back from the files.
    void restart()
    {
        group_scene_serve_deinit();
        start();
    }
    std::string file(const char *name)
    {
        std::string s;
        fx::read_file(root_.at(std::string("/data/") + name), &s);
        return s;
    }
    void put_file(const char *name, const std::string &data)
    {
        ASSERT_TRUE(fx::write_file(root_.at(std::string("/data/") + name), data));
    }
    static std::string table()
    {
        char *t = group_scene_serve_list_dup();
        std::string s = t ? t : "<none>";
        pal_free(t);
        return s;
    }
    fx::TempRoot root_;
};

} // namespace gst
