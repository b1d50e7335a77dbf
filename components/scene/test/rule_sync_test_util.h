// Shared by the rule synchronisation tests against the local cloud: rule texts, the executor as
// the synchronisation sees it, the stored ids, and the gateway side brought up over the current
// root (runtime, stores, the loopback link and the cloud session, not started yet).
#pragma once

#include "scene_linkage_mq.h"
#include "scene_linkage_rule_sync.h"
#include "scene_linkage_storage.h"

#include "../../cloud_http/test/gw_svc_test_util.h"
#include "../../cloud_http/test/http_test_util.h"

#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_workq_service.h"
#include "rcd_db.h"
#include "uni_utilities.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace sls {

const std::string ACT = R"("actions":[{"actionExecutor":"dpIssue","nodeId":"light1","executorProperty":{"1":true}}])";
const std::string DOOR = R"("conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":"door1","expr":[["$dp1","==",true]]}])";

inline std::string rule(const std::string &id, long long gmt, const std::string &extra = "")
{
    return "{\"id\":\"" + id + "\",\"gmtModified\":" + std::to_string(gmt) + ",\"name\":\"r " + id +
           "\",\"matchType\":1," + DOOR + "," + ACT + extra + "}";
}

// The executor as the synchronisation sees it: the rules it holds per type.
struct Exe {
    std::mutex mu;
    std::map<std::string, int64_t> held[2];
    static Exe &get()
    {
        static Exe e;
        return e;
    }
    // The process ends (SIGKILL) when this many rules were handed over one by one; 0 never.
    int kill_at = 0, singles = 0;
    static int update_single(scene_linkage *r, uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t][r->rule_id] = r->gmt_modified;
        scene_linkage_rule_free(r);
        if (get().kill_at && ++get().singles == get().kill_at)
            raise(SIGKILL);
        return 0;
    }
    static int delete_single(const char *id, uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t].erase(id);
        return 0;
    }
    static int update_all(scene_linkage **rs, uint16_t n, uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t].clear();
        for (uint16_t i = 0; i < n; i++) {
            get().held[t][rs[i]->rule_id] = rs[i]->gmt_modified;
            scene_linkage_rule_free(rs[i]);
        }
        pal_free(rs);
        return 0;
    }
    static int delete_all(uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t].clear();
        return 0;
    }
    static void set_ops()
    {
        scene_linkage_rule_sync_exe_ops ops = {update_single, delete_single, update_all, delete_all};
        scene_linkage_rule_sync_exe_ops_set(&ops);
    }
    std::set<std::string> ids(uint8_t t)
    {
        std::lock_guard<std::mutex> g(mu);
        std::set<std::string> out;
        for (auto &e : held[t])
            out.insert(e.first);
        return out;
    }
};

inline std::set<std::string> stored_ids(uint8_t type)
{
    std::set<std::string> out;
    scene_linkage_storage_rule_walk(
        type,
        [](const char *id, const char *, void *u) {
            ((std::set<std::string> *)u)->insert(id);
            return 0;
        },
        &out);
    return out;
}

// n type-0 rules "<prefix><i>" at the cloud in place of its others, gmtModified base + i, put in
// parts (a command line holds a limited text).
inline bool put_many_cloud_rules(gst::AgentCloud &cloud, const std::string &uuid, const std::string &prefix, int n,
                                 long long base)
{
    const std::string dev = "{\"devices\":{\"" + uuid + "\":{\"linkage_rules\":";
    if (!cloud.set(dev + "null}}}"))
        return false;
    for (int at = 0; at < n; at += 100) {
        std::string part;
        for (int i = at; i < n && i < at + 100; i++) {
            std::string id = prefix + std::to_string(i);
            part += (part.empty() ? "\"" : ",\"") + id + "\":" + rule(id, base + i);
        }
        if (!cloud.set(dev + "{\"1\":{" + part + "}}}}}"))
            return false;
    }
    return true;
}

// The gateway side over the current root: the runtime, the key-value store and record databases
// under "/data", the rule storage, the loopback link and the cloud session (not started).
inline void gateway_up(const std::string &rooted_data)
{
    ASSERT_NO_FATAL_FAILURE(gst::cloud_runtime_up());
    set_gw_inited(1);
    mkdir(rooted_data.c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    ASSERT_EQ(0, scene_linkage_storage_init());
    static netmgr_link &lo = gst::loopback_link();
    netmgr_linkage_register(&lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&lo, 1);
    ASSERT_EQ(0, mqc_app_init());
}

// The file that marks a full update as unfinished (rooted; the record databases are open).
inline std::string mark_path(const fx::TempRoot &root)
{
    return root.at(std::string(rcd_file_get_path()) + "linkage_sync");
}

// One suite's gateway on the local cloud: a temporary root activated there, the driven clock
// pumped, the MQTT session up and the rule synchronisation started (it schedules no update of its
// own: the tests schedule theirs). before_session runs once the stores are up, before the session.
struct CloudRig {
    gst::AgentCloud *cloud = nullptr;
    fx::TempRoot *root = nullptr;
    std::atomic<bool> pump_on{true};
    std::thread *pump = nullptr;
    bool up = false;

    void start(const std::string &uuid, const std::string &authkey,
               const std::function<void()> &before_session = nullptr)
    {
        root = new fx::TempRoot(false);
        cloud = new gst::AgentCloud;
        ASSERT_TRUE(cloud->start(uuid, authkey));
        fx::activate_on_cloud(*root, cloud->gateway(), {"api.local-cloud.test"});
        ASSERT_NO_FATAL_FAILURE(gateway_up(root->at("/data")));
        if (before_session)
            before_session();
        pump = new std::thread([this] {
            while (pump_on) {
                htt::Clock::advance(20);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_EQ(0, mqc_app_start(nullptr));
        up = gst::wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
        Exe::set_ops();
        scene_linkage_set_init_sync_cloud(0);
        ASSERT_EQ(0, scene_linkage_rule_sync_init());
        ASSERT_EQ(0, scene_linkage_mq_init());
    }
    void stop()
    {
        scene_linkage_rule_sync_deinit();
        mqc_app_quit();
        gst::wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
        pump_on = false;
        if (pump)
            pump->join();
        delete pump;
        scene_linkage_storage_deinit();
        rcd_db_uninit();
        ws_db_uninit();
        delete cloud;
        delete root;
    }
};

} // namespace sls
