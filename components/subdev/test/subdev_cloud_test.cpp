// End to end against the local cloud: a user-type device bound through the public API reaches the
// cloud as a signed, encrypted "kora.device.sub.bind" whose decrypted body is the builder's form,
// and the cloud's answer binds the device with its schema.
#include "subdev_test_util.h"

#include "../../cloud_http/test/http_test_util.h"

#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "iot_httpc.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "pal_workq_service.h"
#include "subdev_bind.h"
#include "subdev_http.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "uni_utilities.h"

#include <chrono>
#include <thread>

using namespace sdt;

namespace {

const char *UUID = "uuidsubdev0001";
const char *AUTHKEY = "AuthKeySubdevTest0123456789abcde";
const char *PSK = "pskkeysubdev";
const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";

// The decrypted body of the last request of that API name, without its time member.
std::string last_body(htt::LocalCloud *cloud, const std::string &api)
{
    cJSON *s = cloud->state(40);
    cJSON *recs = s ? cJSON_GetObjectItem(s, "records") : nullptr;
    std::string out = "<none>";
    cJSON *r = nullptr;
    cJSON_ArrayForEach(r, recs) {
        char *t = cJSON_PrintUnformatted(r);
        bool match = t && strstr(t, ("\"" + api + "\"").c_str()) && cJSON_GetObjectItem(r, "body");
        cJSON_free(t);
        if (!match)
            continue;
        cJSON *b = cJSON_GetObjectItem(r, "body");
        cJSON *body = cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : cJSON_Duplicate(b, 1);
        cJSON_DeleteItemFromObject(body, "t");
        char *p = cJSON_PrintUnformatted(body);
        out = p ? p : "<bad>";
        cJSON_free(p);
        cJSON_Delete(body);
    }
    cJSON_Delete(s);
    return out;
}

TEST(SubdevCloud, UserDeviceBindReachesTheCloud)
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_NOTICE);
    uni_random_init();
    pal_workq_init();
    fx::TempRoot root(false);
    htt::LocalCloud cloud;
    ASSERT_TRUE(cloud.start());
    std::string dev_id, sec_key;
    ASSERT_TRUE(cloud.register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
    mkdir(root.at("/appconfigs").c_str(), 0755);
    std::string cfg = "{\"tls_root_ca\":\"" + cloud.str("ca") + "\",\"dns_static\":{\"" + cloud.host("api") +
                      "\":\"127.0.0.1\",\"" + cloud.host("dns") + "\":\"127.0.0.1\"}}";
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE), cfg));
    kora_cloud_cfg_reset();
    init_dns_cache();
    ASSERT_EQ(0, kora_tls_init(nullptr));
    fx::GatewayIdentity ident;
    ident.api_url = cloud.str("base_url");
    ident.sec_key = sec_key;
    ident.dev_id = dev_id;
    ident.tls_mode = 0;
    fx::set_gateway_identity(ident);

    cJSON *ans = cJSON_CreateObject();
    cJSON *api = cJSON_AddObjectToObject(ans, "api");
    cJSON *bind = cJSON_AddObjectToObject(api, "kora.device.sub.bind");
    cJSON_AddStringToObject(bind, "schemaId", "e2eschm1");
    cJSON_AddStringToObject(bind, "schema", kSchema);
    cJSON_AddStringToObject(bind, "devId", "vE2E0001");
    cJSON *list = cJSON_AddObjectToObject(api, "kora.device.sub.list");
    cJSON_AddItemToObject(list, "nodes", cJSON_CreateArray());
    char *t = cJSON_PrintUnformatted(ans);
    ASSERT_TRUE(cloud.set(t));
    cJSON_free(t);
    cJSON_Delete(ans);

    ASSERT_EQ(0, mkdir(root.at("/data").c_str(), 0755));
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    set_gw_active_stat(2);
    ASSERT_EQ(0, gw_subdev_init()); // with the gateway's real API sender
    subdev_list_sync_run();
    ASSERT_EQ(1, subdev_bind_is_list_synced());
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "e2e\"dev01", "keye2e0001", "1.2.0", nullptr, 0, 1, "fke2e"));
    int b = 0;
    for (int i = 0; i < 1000 && !(gw_subdev_get_bind_stat("e2e\"dev01", &b) == 0 && b == 1); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, b);
    EXPECT_EQ("{\"nodeId\":\"e2e\\\"dev01\",\"productKey\":\"keye2e0001\",\"softVer\":\"1.2.0\",\"type\":11,"
              "\"online\":true,\"devAttribute\":2048,\"productKeyStr\":\"fke2e\","
              "\"options\":\"{\\\"otaChannel\\\":11,\\\"isFK\\\":true}\"}",
              last_body(&cloud, "kora.device.sub.bind"));
    subdev_dev_if *r = kora_iot_get_dev_if("e2e\"dev01");
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("e2eschm1", r->s_id);
    EXPECT_STREQ("vE2E0001", r->v_id);
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "e2eschm1"));
    gw_subdev_deinit();
    subdev_sto_rcd_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

} // namespace
