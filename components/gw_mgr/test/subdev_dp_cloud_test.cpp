// A bound sub-device end to end against the local cloud (tools/cloud): a user-type device bound
// through the public API gets its DP record from the cloud's schema, a protocol-5 command of the
// cloud's agent to its id reaches the command slot of its type through the DP engine, and its
// report arrives at the agent as protocol 4 with its "cid". The gateway manager's pre-init and the
// sub-device manager's start-up hand the DP engine the sub-device adapter, as in the product.
#include "../../cloud_http/test/http_test_util.h"
#include "../../cloud_link/test/mqtt_test_util.h"

#include "dev_cntl.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "gw_mgr.h"
#include "kora_cloud_cfg.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_dispatch.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "rcd_db.h"
#include "smart_frame.h"
#include "subdev_bind.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

const char *UUID = "uuidsubdp0001";
const char *AUTHKEY = "AuthKeySubdevDp0123456789abcdefg";
const char *PSK = "pskkeysubdp1";
const char *NODE = "usr\"node0001"; // a quote: ids are escaped on every path
const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                      "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";

std::mutex g_mu;
std::vector<std::string> g_cmds;

int user_obj(const recv_obj_dp_cmd *c)
{
    std::string s = c->cid ? c->cid : "-";
    for (uint32_t i = 0; i < c->dps_cnt; i++) {
        const obj_dp_data &d = c->dps[i];
        s += " " + std::to_string(d.dpid) + "=" +
             std::to_string(d.type == PROP_BOOL ? (int)d.value.dp_bool : (int)d.value.dp_value);
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_cmds.push_back(s);
    return 0;
}

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

// "data" objects of the gateway's protocol-4 publishes, oldest first.
std::vector<std::string> reports(htt::LocalCloud *cloud)
{
    std::vector<std::string> out;
    cJSON *s = cloud->state(200);
    cJSON *r = nullptr;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(s, "records"))
    {
        cJSON *dir = cJSON_GetObjectItem(r, "dir"), *kind = cJSON_GetObjectItem(r, "kind");
        cJSON *proto = cJSON_GetObjectItem(r, "protocol"), *b = cJSON_GetObjectItem(r, "body");
        if (!cJSON_IsString(dir) || strcmp(dir->valuestring, "in") || !cJSON_IsString(kind) ||
            strcmp(kind->valuestring, "mqtt") || !cJSON_IsNumber(proto) || proto->valueint != 4 || !cJSON_IsString(b))
            continue;
        cJSON *body = cJSON_Parse(b->valuestring);
        char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
        if (d)
            out.push_back(d);
        cJSON_free(d);
        cJSON_Delete(body);
    }
    cJSON_Delete(s);
    return out;
}

TEST(SubdevDpCloud, BoundUserDeviceTakesCommandsAndReportsThroughTheEngine)
{
    mqt::init_services();
    fx::TempRoot root(false);
    htt::LocalCloud cloud;
    ASSERT_TRUE(cloud.start());
    std::string dev_id, sec_key, local_key;
    ASSERT_TRUE(cloud.register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key, &local_key));
    ASSERT_FALSE(local_key.empty());
    mkdir(root.at("/appconfigs").c_str(), 0755);
    std::string cfg = "{\"tls_root_ca\":\"" + cloud.str("ca") + "\",\"dns_static\":{\"" + cloud.host("api") +
                      "\":\"127.0.0.1\",\"" + cloud.host("dns") + "\":\"127.0.0.1\",\"" + cloud.host("mqtt") +
                      "\":\"127.0.0.1\"},\"mqtt_port_tls\":" + std::to_string(cloud.port("mqtts")) +
                      ",\"mqtt_port\":" + std::to_string(cloud.port("mqtt")) + "}";
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE), cfg));
    kora_cloud_cfg_reset();
    fx::GatewayIdentity ident;
    ident.dev_id = dev_id;
    ident.pv = "2.3";
    ident.sec_key = sec_key;
    ident.local_key = local_key;
    ident.api_tls_url = cloud.str("base_url");
    ident.mqtt_tls_url = cloud.host("mqtt");
    ident.mqtt_url = cloud.host("mqtt");
    ident.tls_mode = 4;
    ident.active_stat = 2;
    ident.inited = 1;
    fx::set_gateway_identity(ident);
    DEV_CNTL_N_S *own = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(dev_id.c_str(), kSchema, &own));
    set_gw_dev_cntl(own);
    // The entity init's dispatch slot for object commands.
    GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
    cbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
    kora_devos_set_gw_cbs(&cbs);

    ASSERT_EQ(0, mkdir(root.at("/data").c_str(), 0755));
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));

    cJSON *ans = cJSON_CreateObject();
    cJSON *api = cJSON_AddObjectToObject(ans, "api");
    cJSON *bind = cJSON_AddObjectToObject(api, "kora.device.sub.bind");
    cJSON_AddStringToObject(bind, "schemaId", "udpschm1");
    cJSON_AddStringToObject(bind, "schema", kSchema);
    cJSON_AddStringToObject(bind, "devId", "vUDP0001");
    cJSON_AddItemToObject(cJSON_AddObjectToObject(api, "kora.device.sub.list"), "nodes", cJSON_CreateArray());
    char *t = cJSON_PrintUnformatted(ans);
    ASSERT_TRUE(cloud.set(t));
    cJSON_free(t);
    cJSON_Delete(ans);

    // The product's start-up order: gateway manager pre-init, DP engine, sub-device manager.
    ASSERT_EQ(0, gw_mgr_pre_init());
    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    ASSERT_EQ(0, mqc_app_init());
    ASSERT_EQ(0, smart_frame_init());
    ASSERT_EQ(nullptr, sf_get_dev_ops());
    set_gw_active_stat(2);
    ASSERT_EQ(0, gw_subdev_init());
    ASSERT_NE(nullptr, sf_get_dev_ops()); // the adapter's operations, handed over at start-up
    gw_protocol_dev_cbs user = {};
    user.obj_dp_cmd = user_obj;
    ASSERT_EQ(0, kora_gw_protocol_reg_user_dev(&user, 10));

    auto *pump = new mqt::ClockPump(3);
    ASSERT_EQ(0, mqc_app_start(nullptr));
    ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));

    subdev_list_sync_run();
    ASSERT_EQ(1, subdev_bind_is_list_synced());
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(10, 0, 0, NODE, "keyudp0001", "1.0.0", nullptr, 0, 0, nullptr));
    int b = 0;
    ASSERT_TRUE(mqt::wait_until([&] { return gw_subdev_get_bind_stat(NODE, &b) == 0 && b == 1; }));
    // The engine finds the bound device's record, built from the cloud's schema.
    DEV_CNTL_N_S *dev = get_dev_cntl(NODE);
    ASSERT_NE(nullptr, dev);
    EXPECT_STREQ(NODE, dev->id);
    EXPECT_EQ(2, dev->dp_num);
    EXPECT_EQ(1, sf_get_dev_ops()->dev_bound(NODE));

    // The agent's command reaches the user type's command slot.
    ASSERT_TRUE(cloud.send("5 '{\"cid\":\"usr\\\"node0001\",\"dps\":{\"1\":true,\"2\":42,\"9\":1}}'"));
    ASSERT_TRUE(mqt::wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_cmds.empty();
    }));
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_cmds[0], std::string(NODE) + " 1=1 2=42");
    }

    // The device's report comes back at the agent with its id.
    size_t before = reports(&cloud).size();
    obj_dp_data d = {};
    d.dpid = 2;
    d.type = PROP_VALUE;
    d.value.dp_value = 17;
    obj_dp_rept r = {NODE, &d, 1, 0, 0, 0, 0};
    ASSERT_EQ(0, qx_dp_report(DP_REPT_OBJ, &r));
    std::vector<std::string> got;
    ASSERT_TRUE(mqt::wait_until([&] { return (got = reports(&cloud)).size() > before; }));
    EXPECT_EQ(got[before], "{\"dps\":{\"2\":17},\"cid\":\"usr\\\"node0001\"}");
    EXPECT_TRUE(mqt::wait_until([&] { return get_dev_dp_cntl(NODE, 2)->pv_stat == 3; }));

    int quit = mqt::Log::count("quit mqtt while loop.");
    mqc_app_quit();
    mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > quit; }, 15000);
    delete pump;
    gw_subdev_deinit();
    subdev_sto_rcd_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

} // namespace
