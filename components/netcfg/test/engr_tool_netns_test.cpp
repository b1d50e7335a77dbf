// Engineering mode end to end over the LAN: the installer's tool (tools/lan_peer/engr_dp_tool.py,
// written from the frame descriptions) sends a DP command as LAN 7 with a "3.3" frame; the
// engineering start, the LAN agent, the engineering DP engine and its report pre-handle carry it
// to the application, and the plug's report back to the tool as LAN 8. The test's application
// callback plays the plug: it reports every commanded value.
#include "engr_smart_frame.h"
#include "gw_engineer.h"
#include "gw_engineer_lan.h"
#include "gw_engineer_files.h"
#include "lan_engr_cbs.h"
#include "ws_db_gw.h"
#include "gw_netcfg_upper.h"

#include "app_agent_engr.h"
#include "base_event.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_tls_rand.h"
#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "pal_log.h"
#include "smart_frame.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace {

const char *const kUuid = "uuid4f2a9c0d11e2";
const char *const kLocalKey = "0123456789abcdef";
const char *const kGwId = "gw6f1e2d3c4b5a69";
const char *const kPlug = "00124b0001a2b3c4";
const char *const kIp = "10.77.0.2";
const char *const kPid = "plugpid01";

DEV_CNTL_N_S *g_plug = nullptr;
// The sub-device manager's record as the upper table shows it.
struct PlugRec {
    char id[26];
    char pk[17];
    int32_t bind;
};
std::atomic<int> g_cmds{0};

// The plug: every commanded bool comes back as its report, from the device's own thread.
void plug_cmd(const void *p)
{
    const recv_obj_dp_cmd *c = (const recv_obj_dp_cmd *)p;
    if (g_cmds++ == 0) {
        // The LAN cluster's node change while the tool is connected: two gateways of 26-byte ids.
        char ids[2][26] = {};
        snprintf(ids[0], 26, "gwnode0000000001");
        snprintf(ids[1], 26, "gwnode0000000002");
        engr_lan_gw_node_report(ids, 2);
    }
    for (uint32_t i = 0; i < c->dps_cnt; i++) {
        if (c->dps[i].type != PROP_BOOL)
            continue;
        obj_dp_data d = c->dps[i];
        std::thread([d] {
            obj_dp_rept r = {kPlug, &d, 1, 0, 0, 0, 0};
            qx_dp_report(DP_REPT_OBJ, &r);
        }).join();
    }
}

TEST(EngineeringTool, DpCommandAndReportOverTheLan)
{
    FX_REQUIRE_NETNS();
    fx::TempRoot root;
    pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 2048, nullptr);
    uni_time_init();
    uni_time_set(1767225600, 0); // the wall clock as an NTP sync would set it
    ASSERT_EQ(0, qx_event_init());
    ASSERT_EQ(0, smart_frame_init());
    ASSERT_EQ(0, kora_tls_rand_init());
    mkdir(root.at("/data").c_str(), 0755);
    mkdir(root.at("/data/engineer").c_str(), 0755);
    static const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(0, kvs_init("/data/engineer/", key, 16));

    GW_CNTL_S *gw = get_gw_cntl();
    snprintf(gw->gw_base.uuid, sizeof gw->gw_base.uuid, "%s", kUuid);
    set_gw_dev_id(kGwId);
    gw->gw_wsm.stat = 0; // the user bind activates it locally
    set_gw_inited(1);
    ASSERT_EQ(0, gw_create_dev_cntl(kPlug, R"([{"id":1,"mode":"rw","type":"obj","property":{"type":"bool"}}])",
                                    &g_plug));
    kora_devos_set_dp_adapter_cb([](const char *dev) { return strcmp(dev, kPlug) == 0 ? g_plug : nullptr; });
    GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
    cbs.dev_obj_dp_cb = plug_cmd;
    kora_devos_set_gw_cbs(&cbs);

    gw_netcfg_upper_svc up = {};
    up.engr_mode_get = [] { return 1; };
    up.subdev_online = [](const char *, int *on) {
        *on = 1;
        return 0;
    };
    up.engr_subdev_cbs_init = [](NETCFG_PRODUCT_LOOKUP) { return 0; };
    up.rec_fields = [](void *p, const char **i, const char **pk, int32_t **bind) {
        PlugRec *r = (PlugRec *)p;
        if (i)
            *i = r->id;
        if (pk)
            *pk = r->pk;
        if (bind)
            *bind = &r->bind;
    };
    gw_netcfg_upper_svc_set(&up);
    sf_dev_ops ops = {};
    ops.for_each_dev = [](int (*cb)(DEV_CNTL_N_S *, void *), void *arg) { cb(g_plug, arg); };
    ops.dev_online = [](DEV_CNTL_N_S *) { return 1; };
    ops.retrans_interval = [](DEV_CNTL_N_S *) { return 1000u; };
    ops.dev_bound = [](const char *) { return 1; };
    ASSERT_EQ(0, engr_smart_frame_reg_dev_ops(&ops));

    // The engineering start as the device OS runs it, then the early init on "dev.init".
    ASSERT_EQ(0, gw_engineer_svc_init());
    ASSERT_EQ(0, gw_engineer_init_pre());
    // The sub-device manager's local activation: it writes the activation record with the local
    // key the tool shares.
    lan_engr_cbs local = {};
    local.gw_cntl_init_local = [] {
        snprintf(get_gw_cntl()->gw_actv.lckey, sizeof get_gw_cntl()->gw_actv.lckey, "%s", kLocalKey);
        // The sub-device manager binds the plug from its product object and tells the tools.
        static PlugRec rec = {};
        snprintf(rec.id, sizeof rec.id, "%s", kPlug);
        snprintf(rec.pk, sizeof rec.pk, "%s", kPid);
        rec.bind = 1;
        qx_publish_event(ENGR_EVT_DEV_BIND, &rec);
        return 0;
    };
    lan_engr_cbs_register(&local);

    std::string out;
    int rt = fx::sh(fx::python() + " " + fx::source_dir() + "/tools/lan_peer/engr_dp_tool.py run --host " + kIp +
                        " --local-key " + kLocalKey + " --cid " + kPlug + " --pid " + kPid + " 2>&1",
                    &out);
    EXPECT_EQ(0, rt) << out;
    for (const char *step : {"user_bind_answered_under_the_local_key", "sub_device_bound_as_lan_243",
                             "dp_command_accepted", "gateway_nodes_as_lan_64", "device_report_as_lan_8", "same_command_accepted",
                             "unchanged_value_answered_as_query", "report_numbers_follow",
                             "no_second_report_of_an_unchanged_value", "undecryptable_command_refused",
                             "cloud_config_delivered"})
        EXPECT_NE(std::string::npos, out.find(std::string("PASS ") + step)) << step << "\n" << out;
    EXPECT_EQ(2, g_cmds.load());
    // The user bind: the product list kept privately, the gateway activated locally and stored so.
    struct stat st;
    ASSERT_EQ(0, stat(root.at("/data/engineer/sub_dev.config").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    cJSON *product = nullptr;
    ASSERT_EQ(0, engr_gw_get_schema("PLUGPID01", &product));
    EXPECT_STREQ("s1", cJSON_GetObjectItem(product, "schemaId")->valuestring);
    cJSON_Delete(product);
    GW_WORK_STAT_MAG_S wsm = {};
    ASSERT_EQ(0, wd_gw_wsm_read(&wsm));
    EXPECT_EQ(2, wsm.stat);
    uint8_t *v = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, wd_common_read("engineer_stat", &v, &n)); // written by the cloud configuration (245)
    EXPECT_EQ(std::string("1\0", 2), std::string((const char *)v, n));
    wd_common_free(v);
    // The cloud configuration: kept in the engineering folder, "engineer_stat" 1, and the store
    // copied into the storage folder for the normal start.
    std::string cfg;
    ASSERT_TRUE(fx::read_file(root.at("/data/engineer/cloud.config"), &cfg));
    EXPECT_NE(std::string::npos, cfg.find("\"homeId\": 77"));
    EXPECT_EQ(0, stat(root.at("/data/kora_user.db").c_str(), &st));
    EXPECT_EQ(0, stat(root.at("/data/kora_enckey.db").c_str(), &st));
    engr_lan_pro_cntl_uninit();

    // The normal start over the copied store: the records converted ("2"), then, every
    // sub-device bound, the configuration uploaded ("3") and the engineer folder removed.
    ws_db_uninit();
    ASSERT_EQ(0, kvs_init("/data/", key, 16));
    gw_netcfg_upper_svc normal = {};
    normal.sto_read_all = [](NETCFG_SUBDEV_REC_CB, uintptr_t) { return 0; };
    normal.sto_set_with_backup = [](NETCFG_SUBDEV_SET_CB cb) { return cb(0); };
    normal.subdev_dev_num = [](uint32_t *bound, uint32_t *unbound) {
        *bound = 1;
        *unbound = 0;
        return 0;
    };
    gw_netcfg_upper_svc_set(&normal);
    EXPECT_EQ(0, gw_engineer_svc_normal_init("pidnormal0000001", 0));
    v = nullptr;
    ASSERT_EQ(0, wd_common_read("engineer_stat", &v, &n));
    EXPECT_EQ(std::string("2\0", 2), std::string((const char *)v, n));
    wd_common_free(v);
    static std::string uploaded;
    gw_engineer_set_cfg_upload([](const char *path) {
        char *text = nullptr;
        int rt = kora_iot_read_file((std::string(path) + "cloud.config").c_str(), &text);
        uploaded = text ? text : "";
        pal_free(text);
        return rt;
    });
    static fx::TempRoot *r = &root;
    EXPECT_EQ(0, gw_engineer_check("/data/engineer/", [](const char *path) {
        std::error_code ec;
        std::filesystem::remove_all(r->at(path), ec);
    }));
    EXPECT_EQ(cfg, uploaded);
    EXPECT_NE(0, stat(root.at("/data/engineer").c_str(), &st));
    gw_engineer_set_cfg_upload(nullptr);
    gw_netcfg_upper_svc_set(nullptr);
    ws_db_uninit();
}

} // namespace
